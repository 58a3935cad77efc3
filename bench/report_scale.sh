#!/usr/bin/env bash
# The report at scale: generates day files of 100 000 and of 1 000 000 log
# lines (two servers, ten days, each file in the filter's exact bytes, with
# repeating hosts, files and addresses as a real log has them) in a
# temporary directory, and times kestrano-report over each with its peak
# resident memory (/usr/bin/time -v). The report streams the files, so its
# memory follows the distinct values of the log, not its length.
#
# Not a test: the figures depend on the machine. Environment:
#   KESTRANO_BUILD          build directory with kestrano-report (build/plain)
#   KESTRANO_REPORT_SIZES   the sizes in lines ("100000 1000000")
#   KESTRANO_REPORT_KEEP=1  keep the working directory
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRANO_BUILD:-$root/build/plain}
sizes=${KESTRANO_REPORT_SIZES:-100000 1000000}

"$root/scripts/setup" time python3
"$root/scripts/fetch-hiredis" >/dev/null  # configuring only looks for it
report=$build/tools/kestrano-report/kestrano-report
if [ ! -x "$report" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DKESTRANO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --target kestrano-report
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrano-report-scale.XXXXXX")
cleanup() { [ "${KESTRANO_REPORT_KEEP:-}" = 1 ] && echo "kept: $work" || rm -rf "$work"; }
trap cleanup EXIT

printf '%-10s %12s %10s %14s\n' lines bytes seconds "peak RSS KiB"
for n in $sizes; do
  dir=$work/$n
  python3 - "$dir" "$n" "$root/src/log/log_format.h" <<'PY'
import os, random, re, sys
out, total, header = sys.argv[1], int(sys.argv[2]), open(sys.argv[3]).read()

def text(name):
    # A constant of log_format.h as its bytes: adjacent literals joined.
    body = re.search(r"inline constexpr char %s\[\] =(.*?);\n" % name, header, re.S).group(1)
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', body)
    return b"".join(bytes(p, "latin-1").decode("unicode_escape").encode("latin-1") for p in parts)

pre, banner = text("kPreamble"), text("kBanner")
first_start, first_mid = text("kFirstLinkStart"), text("kFirstLinkMiddle")
second_start, second_mid = text("kSecondLinkStart"), text("kSecondLinkMiddle")
verdicts = [text("kBlockVerdict")] * 8 + [text("kSuperblockVerdict"), text("kThreadLimitVerdict"), text("kPlainVerdict")]
rng = random.Random(7)
addrs = ["198.51.%d.%d" % (i // 250, i % 250) for i in range(5000)]
referers = ["http://site%d.test/page%d.html" % (i % 500, i) for i in range(2000)] + ["http://Referer(C_NULL)"]
files = ["/img/p%04d.jpg" % i for i in range(2000)]
servers, days = ["gallery.test", "photos.test"], ["2024_05_%02d" % d for d in range(1, 11)]
per_file = total // (len(servers) * len(days))
for server in servers:
    os.makedirs(os.path.join(out, server))
    for day in days:
        stamp = day.replace("_", "-")
        with open(os.path.join(out, server, "Kestrano%s.htm" % day), "wb") as f:
            f.write(pre + banner + b"# Record Create at " + stamp.encode() + b" 00:00:00\r\n</div><br>#Time IP URL Referer isStop<br>")
            lines = []
            for i in range(per_file):
                t = i * 86400 // per_file
                target = (server + rng.choice(files)).encode()
                ref = rng.choice(referers).encode()
                lines.append(b"%02d:%02d:%02d.000 %s%s%s%s%s%s%s%s%s%s" % (
                    t // 3600, t // 60 % 60, t % 60, rng.choice(addrs).encode(), first_start, target, first_mid,
                    target, second_start, ref, second_mid, ref, rng.choice(verdicts)))
            f.write(b"".join(lines))
PY
  bytes=$(du -cb "$dir" | tail -1 | cut -f1)
  /usr/bin/time -v "$report" --json "$dir/gallery.test" "$dir/photos.test" >"$work/report-$n.json" 2>"$work/time-$n.txt"
  seconds=$(grep 'Elapsed (wall clock)' "$work/time-$n.txt" | awk '{print $NF}')
  rss=$(grep 'Maximum resident set size' "$work/time-$n.txt" | awk '{print $NF}')
  got=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['refusals'])" "$work/report-$n.json")
  [ "$got" = "$n" ] || { echo "report_scale: the report counted $got lines of $n" >&2; exit 1; }
  printf '%-10s %12s %10s %14s\n' "$n" "$bytes" "$seconds" "$rss"
  rm -rf "$dir"
done
