#!/usr/bin/env python3
"""Computes the target ratios from one kestrano-bench JSON report.

    kestrano-bench --benchmark_format=json > run.json
    bench/check_ratios.py run.json        (or: ... | bench/check_ratios.py -)

Each ratio compares two figures of the same run. With repetitions, the
median of each benchmark's iterations is used. Exits 1 when a ratio misses
its target or a figure is absent (a benchmark skipped with an error has no
figures), 2 when the report cannot be read.
"""
import json
import re
import statistics
import sys


def load(path):
    try:
        if path == "-":
            return json.load(sys.stdin)
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        print(f"check_ratios: cannot read {path}: {e}", file=sys.stderr)
        sys.exit(2)


def figures(report):
    """name -> {field: median value} over the iteration entries."""
    runs = {}
    for b in report.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        for field in ("items_per_second", "bytes_per_second"):
            if field in b:
                runs.setdefault(name, {}).setdefault(field, []).append(float(b[field]))
    return {n: {f: statistics.median(v) for f, v in fs.items()} for n, fs in runs.items()}


# (label, numerator benchmark, denominator benchmark, field, comparison, bound)
# A ratio of rates: for time per request the order is reversed, so that
# "/1499 takes at most 3 times /0" reads as rate(/0) / rate(/1499) <= 3.
RATIOS = [
    ("DigestHex/64 throughput / OpenSSL MD5/64", "BM_DigestHex/64", "BM_OpenSslMd5/64", "bytes_per_second", ">=", 0.9),
    ("LimiterAdmitRelease time /1499 / time /0", "BM_LimiterAdmitRelease/0", "BM_LimiterAdmitRelease/1499",
     "items_per_second", "<=", 3.0),
    ("OwnSiteThreads rate 8 threads / 1 thread", "BM_OwnSiteThreads/real_time/threads:8",
     "BM_OwnSiteThreads/real_time/threads:1", "items_per_second", ">=", 6.0),
    ("RefusedLoggedThreads rate 8 threads / 1 thread", "BM_RefusedLoggedThreads/real_time/threads:8",
     "BM_RefusedLoggedThreads/real_time/threads:1", "items_per_second", ">=", 3.0),
    ("LimiterAdmitRelease/0 time / OwnSite time", "BM_OwnSite", "BM_LimiterAdmitRelease/0", "items_per_second",
     "<=", 4.0),
    ("LimiterThreads rate 8 threads / 1 thread", "BM_LimiterThreads/real_time/threads:8",
     "BM_LimiterThreads/real_time/threads:1", "items_per_second", ">=", 5.0),
    ("ExpiringCore time / OpenSSL SHA-256/64 time", "BM_OpenSslSha256/64", "BM_ExpiringCore", "items_per_second",
     "<=", 2.0),
]


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    figs = figures(load(argv[1]))
    failed = False
    for label, num, den, field, op, bound in RATIOS:
        a = figs.get(num, {}).get(field)
        b = figs.get(den, {}).get(field)
        if a is None or b is None or b == 0:
            missing = num if a is None else den
            print(f"MISSING {label}: no {field} for {missing}")
            failed = True
            continue
        ratio = a / b
        ok = ratio >= bound if op == ">=" else ratio <= bound
        failed |= not ok
        print(f"{'ok     ' if ok else 'FAILED '} {label}: {ratio:.2f} (target {op} {bound:g}; {a:.4g} / {b:.4g})")
    failed |= not check_core_count(figs)
    failed |= not check_store(figs)
    report_one_counter(figs)
    return 1 if failed else 0


# Not a target: how far the same local work scales at 8 threads with and
# without one shared counter (BM_OneCounterThreads/1 and /0), and what the
# counter's increment then costs each iteration, C. An admission draws its
# id from one such counter, so with W the limiter's one-thread time per
# request, 8 threads reach about 8 W / (W + C) times one thread: an estimate,
# since C is measured on other work, at another moment.
def report_one_counter(figs):
    label = "for reference, OneCounterThreads rate 8 threads / 1 thread"
    rates = {}
    for arg in ("1", "0"):
        a = figs.get(f"BM_OneCounterThreads/{arg}/real_time/threads:8", {}).get("items_per_second")
        b = figs.get(f"BM_OneCounterThreads/{arg}/real_time/threads:1", {}).get("items_per_second")
        if a is None or not b:
            print(f"skipped {label}: no figures for BM_OneCounterThreads/{arg}")
            return
        rates[arg] = (a, b)
    (a1, b1), (a0, b0) = rates["1"], rates["0"]
    cost_ns = (8 / a1 - 1 / b1) * 1e9
    print(f"info    {label}: {a1 / b1:.2f} with one shared counter, {a0 / b0:.2f} with nothing shared; "
          f"the shared increment costs {cost_ns:.0f} ns an iteration at 8 threads")
    w = figs.get("BM_LimiterThreads/real_time/threads:1", {}).get("items_per_second")
    if w:
        w_ns = 1e9 / w
        print(f"info    LimiterThreads 8 threads / 1 thread estimated with one id counter: "
              f"{8 * w_ns / (w_ns + cost_ns):.2f} (W = {w_ns:.0f} ns, C = {cost_ns:.0f} ns)")


# At the core count the limiter is not below its 8-thread rate. The core
# count is the largest thread count of the run past 8 (the benchmark adds it
# when the machine has more than 8 cores); a machine with 8 or fewer has
# none, and the check is skipped.
LIMITER_THREADS = re.compile(r"^BM_LimiterThreads/real_time/threads:(\d+)$")


def check_core_count(figs):
    label = "LimiterThreads rate at the core count / 8 threads"
    counts = sorted(int(m.group(1)) for m in map(LIMITER_THREADS.match, figs) if m)
    eight = figs.get("BM_LimiterThreads/real_time/threads:8", {}).get("items_per_second")
    if eight is None:
        print(f"MISSING {label}: no items_per_second for BM_LimiterThreads/real_time/threads:8")
        return False
    if not counts or counts[-1] <= 8:
        print(f"skipped {label}: no thread count above 8 in this run")
        return True
    cores = counts[-1]
    rate = figs[f"BM_LimiterThreads/real_time/threads:{cores}"].get("items_per_second")
    if rate is None:
        print(f"MISSING {label}: no items_per_second for threads:{cores}")
        return False
    ratio = rate / eight
    ok = ratio >= 1.0
    print(f"{'ok     ' if ok else 'FAILED '} {label} ({cores} threads): {ratio:.2f} (target >= 1; "
          f"{rate:.4g} / {eight:.4g})")
    return ok


# The shared store: an admission with its release against one PING round
# trip on the same kind of connection. The limiter's own path is preferred
# once it has a benchmark; the store's direct one stands in until then.
# Where redis-server is missing both benchmarks are skipped, and so is this.
STORE_ADMIT = ("BM_LimiterStoreAdmitRelease", "BM_LimiterStoreAdmitRelease/real_time",
               "BM_StoreAdmitRelease", "BM_StoreAdmitRelease/real_time")
STORE_PING = ("BM_StorePing", "BM_StorePing/real_time")
STORE_BOUND = 3.5


def first(figs, names):
    return next(((n, figs[n]["items_per_second"]) for n in names if "items_per_second" in figs.get(n, {})), None)


# The admission alone against one PING, and the end of the request as its
# thread sees it against a bound in microseconds.
STORE_ADMIT_ONLY = ("BM_LimiterStoreAdmit", "BM_LimiterStoreAdmit/real_time")
STORE_ADMIT_ONLY_BOUND = 1.3
STORE_RELEASE = ("BM_LimiterStoreRelease", "BM_LimiterStoreRelease/real_time")
STORE_RELEASE_BOUND_US = 5.0


def check_store(figs):
    ok = check_store_pair(figs)
    ping = first(figs, STORE_PING)
    admit = first(figs, STORE_ADMIT_ONLY)
    release = first(figs, STORE_RELEASE)
    label = "store admission time / PING time"
    if ping is None or admit is None or admit[1] == 0:
        print(f"skipped {label}: no store figures (redis-server not installed, or the store benchmarks did not run)")
    else:
        ratio = ping[1] / admit[1]
        good = ratio <= STORE_ADMIT_ONLY_BOUND
        ok &= good
        print(f"{'ok     ' if good else 'FAILED '} {label} ({admit[0]} / {ping[0]}): {ratio:.2f} "
              f"(target <= {STORE_ADMIT_ONLY_BOUND:g}; {1e6 / admit[1]:.1f} us / {1e6 / ping[1]:.1f} us)")
    label = "store release time at the end of a request"
    if release is None or release[1] == 0:
        print(f"skipped {label}: no store figures (redis-server not installed, or the store benchmarks did not run)")
    else:
        us = 1e6 / release[1]
        good = us <= STORE_RELEASE_BOUND_US
        ok &= good
        print(f"{'ok     ' if good else 'FAILED '} {label} ({release[0]}): {us:.2f} us "
              f"(target <= {STORE_RELEASE_BOUND_US:g} us)")
    return ok


def check_store_pair(figs):
    label = "store admission+release time / PING time"
    admit = next(((n, figs[n]["items_per_second"]) for n in STORE_ADMIT
                  if "items_per_second" in figs.get(n, {})), None)
    ping = next(((n, figs[n]["items_per_second"]) for n in STORE_PING
                 if "items_per_second" in figs.get(n, {})), None)
    if admit is None or ping is None or admit[1] == 0:
        print(f"skipped {label}: no store figures (redis-server not installed, or the store benchmarks did not run)")
        return True
    ratio = ping[1] / admit[1]
    ok = ratio <= STORE_BOUND
    print(f"{'ok     ' if ok else 'FAILED '} {label} ({admit[0]} / {ping[0]}): {ratio:.2f} "
          f"(target <= {STORE_BOUND:g}; {1e6 / admit[1]:.1f} us / {1e6 / ping[1]:.1f} us)")
    return ok


if __name__ == "__main__":
    sys.exit(main(sys.argv))
