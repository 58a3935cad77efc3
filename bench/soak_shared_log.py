#!/usr/bin/env python3
"""Soak of the shared day file: N kestrano-host processes under MajorVersion 6
share one log directory and runtime directory and are sent refused requests,
each with a unique marker in its URL. Meanwhile one process is killed with
SIGKILL and started again several times, and the log directory is deleted
once (and made again). At the end the survivors stop cleanly and the log is
counted against what the hosts answered:

- every record of a process that was not killed is found, once and whole;
- records of killed processes may be missing only as far as they were still
  gathered in memory at the kill; none is found twice;
- no byte is written twice and no record is cut.

The file deleted with the directory is kept by a hard link made just before
the deletion, so records written before it still count. While the directory
is gone, and for a write interval (20 s) after it is back, the clients slow
down to a few requests a second: a flush that failed is retried only after
that interval, and the filter keeps at most 128000 bytes of lines meanwhile
(more are dropped by design, and would be counted as missing here).

usage: bench/soak_shared_log.py BUILD_DIR [--processes N] [--seconds S]
       [--kills K] [--threads T]
Exits 0 when the checks hold and prints the figures as one JSON line.
"""

import argparse
import glob
import http.client
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import e2e_support as e2e  # noqa: E402

OPTIONS = [";--protecttype=.gif", ";--blocklink=true", ";--canlog=true"]
REFERER = "http://elsewhere.test/page.html"
CALM = threading.Event()  # set: each client sends one request per CALM_PAUSE
CALM_PAUSE = 0.2
RECORD = re.compile(
    rb"\d\d:\d\d:\d\d\.\d{3} 127\.0\.0\.1 <a href=\"http://[^\"]*/m/(p\d+g\d+s\d+)\.gif\" target=\"_blank\">"
    rb"http://[^<]*</a> <a href=\"[^\"]*\" target=\"_blank\">[^<]*</a> <font color=red>block</font><br>")
HEADING = re.compile(
    rb"(<html><head>.*?<BODY [^>]*>)?<br><br><div align=center>Kestrano[^#]*# Record (Create|Append) at "
    rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\r\n</div><br>#Time IP URL Referer isStop<br>", re.S)


class Worker:
    """One host process (one generation of a slot) and the clients that send
    it refusals. `answered` counts the markers whose refusal came back."""

    def __init__(self, slot, generation, root, registry, runtime, threads):
        self.slot = slot
        self.generation = generation
        self.answered = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        workdir = tempfile.mkdtemp(prefix="soak-host-")
        self.host = e2e.start_host(root, registry=registry, filter_lib=e2e.FILTER_LIB, threads=4,
                                   env={"KESTRANO_RUNTIME_DIR": runtime}, workdir=workdir)
        self.clients = [threading.Thread(target=self.send, args=(t,), daemon=True) for t in range(threads)]
        for c in self.clients:
            c.start()

    def send(self, thread):
        seq = 0
        conn = None
        while not self.stop.is_set():
            if CALM.is_set():
                time.sleep(CALM_PAUSE)
            marker = "p%dg%ds%d" % (self.slot, self.generation, thread * 10000000 + seq)
            seq += 1
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=10)
                conn.request("GET", "/m/%s.gif" % marker, headers={"Referer": REFERER})
                response = conn.getresponse()
                body = response.read()
                if response.status == 200 and body.startswith(b"GIF"):
                    with self.lock:
                        self.answered.append((marker, time.monotonic()))
            except (OSError, http.client.HTTPException):
                conn = None
                if self.host.proc.poll() is not None:
                    return
                time.sleep(0.01)

    def end(self, kill):
        if kill:
            os.kill(self.host.pid(), signal.SIGKILL)
            self.host.proc.wait()
        self.stop.set()
        for c in self.clients:
            c.join()
        if not kill:
            self.host.stop()


def scan(data):
    """The records of a log file's bytes: ([(marker, length)] in order, cut
    fragments, bytes that are neither heading nor record)."""
    markers = []
    cut = 0
    stray = 0
    at = 0
    while at < len(data):
        m = RECORD.match(data, at)
        if m:
            markers.append((m.group(1).decode(), m.end() - m.start()))
            at = m.end()
            continue
        h = HEADING.match(data, at)
        if h:
            at = h.end()
            continue
        # Neither: a cut record or stray bytes, up to the next line start.
        nxt = re.compile(rb"\d\d:\d\d:\d\d\.\d{3} |<br><br><div align=center>|<html>").search(data, at + 1)
        end = nxt.start() if nxt else len(data)
        cut += 1
        stray += end - at
        at = end
    return markers, cut, stray


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--processes", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=45)
    ap.add_argument("--kills", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2, help="client threads per process")
    args = ap.parse_args()
    e2e.HOST_EXE = os.path.join(args.build_dir, "tools", "kestrano-host", "kestrano-host")
    e2e.FILTER_LIB = os.path.join(args.build_dir, "src", "libkestrano.so")
    e2e.require(e2e.HOST_EXE, "kestrano-host")
    e2e.require(e2e.FILTER_LIB, "the filter library")

    base = tempfile.mkdtemp(prefix="kestrano-soak-")
    registry, logdir = e2e.write_installation(base, OPTIONS, iis_version=6)
    root = os.path.join(base, "site")
    os.makedirs(root)
    runtime = tempfile.mkdtemp(prefix="kestrano-runtime-")
    saved = os.path.join(base, "deleted")
    os.makedirs(saved)

    workers = [Worker(s, 0, root, registry, runtime, args.threads) for s in range(args.processes)]
    killed = []
    start = time.monotonic()
    events = []
    # The kills of slot 0 spread over the run, the deletion in its middle.
    kill_times = [args.seconds * (i + 1) / (args.kills + 2) for i in range(args.kills)]
    delete_time = args.seconds / 3 + 0.7
    deleted = False
    deleted_at = None
    calm_until = None
    while time.monotonic() - start < args.seconds:
        now = time.monotonic() - start
        if kill_times and now >= kill_times[0]:
            kill_times.pop(0)
            victim = workers[0]
            victim.end(kill=True)
            killed.append(victim)
            workers[0] = Worker(0, victim.generation + 1, root, registry, runtime, args.threads)
            events.append("%.1fs: killed p0g%d" % (now, victim.generation))
        if not deleted and now >= delete_time:
            deleted = True
            CALM.set()
            time.sleep(0.3)  # requests under way finish at the old rate
            # Keep the file's bytes by a second name, then delete the
            # directory; it comes back a moment later.
            for path in glob.glob(os.path.join(logdir, "Kestrano*.htm")):
                os.link(path, os.path.join(saved, os.path.basename(path)))
            shutil.rmtree(logdir)
            deleted_at = time.monotonic()
            events.append("%.1fs: log directory deleted" % now)
            time.sleep(1.5)
            os.makedirs(logdir)
            events.append("%.1fs: log directory made again" % (time.monotonic() - start))
            calm_until = time.monotonic() + 22
        if calm_until is not None and time.monotonic() >= calm_until:
            CALM.clear()
            calm_until = None
            events.append("%.1fs: full rate again" % (time.monotonic() - start))
        time.sleep(0.05)
    for w in workers:
        w.end(kill=False)
    elapsed = time.monotonic() - start

    found = []
    cut = 0
    stray = 0
    files = sorted(glob.glob(os.path.join(saved, "Kestrano*.htm"))) + sorted(
        glob.glob(os.path.join(logdir, "Kestrano*.htm")))
    per_file = {}
    for path in files:
        markers, c, s = scan(e2e.read_file(path))
        per_file[os.path.relpath(path, base)] = len(markers)
        found += markers
        cut += c
        stray += s
    counts = {}
    bytes_duplicated = 0
    for m, length in found:
        counts[m] = counts.get(m, 0) + 1
        if counts[m] > 1:
            bytes_duplicated += length
    duplicated_records = sum(n - 1 for n in counts.values() if n > 1)

    survivors = set(m for w in workers for m, _ in w.answered)
    victims = set(m for w in killed for m, _ in w.answered)
    # Records answered after the deletion (and after a flush under way then
    # could have ended) belong in the new file, never in the deleted one.
    late = set(m for w in workers + killed for m, t in w.answered
               if deleted_at is not None and t > deleted_at + 1.0)
    in_deleted = set()
    for path in glob.glob(os.path.join(saved, "Kestrano*.htm")):
        in_deleted |= set(m for m, _ in scan(e2e.read_file(path))[0])
    late_in_deleted = len(late & in_deleted)
    killed_prefixes = tuple("p%dg%ds" % (w.slot, w.generation) for w in killed)
    found_set = set(counts)
    survivors_missing = len(survivors - found_set)
    victims_lost = len(victims - found_set)
    # Found but never answered: only a request in flight at a kill may be.
    unanswered = found_set - survivors - victims
    unanswered_of_survivors = len([m for m in unanswered if not m.startswith(killed_prefixes)])
    figures = {
        "processes": args.processes,
        "seconds": round(elapsed, 1),
        "records_sent": len(survivors) + len(victims),
        "records_sent_by_survivors": len(survivors),
        "records_sent_by_killed": len(victims),
        "records_found": len(found),
        "records_found_in_deleted_file": sum(v for k, v in per_file.items() if k.startswith("deleted")),
        "processes_killed": len(killed),
        "survivor_records_missing": survivors_missing,
        "killed_records_lost_while_buffered": victims_lost,
        "found_in_flight_at_a_kill": len(unanswered) - unanswered_of_survivors,
        "found_never_sent": unanswered_of_survivors,
        "records_sent_after_deletion": len(late),
        "of_them_in_the_deleted_file": late_in_deleted,
        "records_duplicated": duplicated_records,
        "bytes_duplicated": bytes_duplicated,
        "records_cut": cut,
        "stray_bytes": stray,
        "events": events,
    }
    print(json.dumps(figures))
    ok = (survivors_missing == 0 and duplicated_records == 0 and cut == 0 and stray == 0
          and unanswered_of_survivors == 0 and len(found) > 0 and late_in_deleted == 0 and len(late) > 0)
    if ok:
        shutil.rmtree(base, ignore_errors=True)
        shutil.rmtree(runtime, ignore_errors=True)
    else:
        print("kept for a look: " + base, file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
