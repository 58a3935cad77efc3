#!/usr/bin/env python3
"""Runs kestrano-try.exe under Wine in place of the tool itself, for the
request-case runner, and holds its debugger texts against Wine's.

    wine_run.py TOOL ARGUMENTS...

Standard input and output pass through unchanged; standard error passes
without Wine's debugger lines, so it can be compared with the tool's
standard error on Linux. Before that, the debugger texts are checked:

- with --filter, the DLL's texts reach the debugger: every text that Wine
  saw sent with OutputDebugStringA must be one the tool reported (in a
  result line's "debug", in the "debug" of a refused load, or on standard
  error for the load and the unload), in the same order, and the other way
  round;
- in process, the texts reach the tool's own sink and none may reach the
  debugger.

A mismatch ends the run with exit status 99 and says what differed.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_support import launcher, run_to_end, split_debugstr  # noqa: E402

MISMATCH = 99
TOOL_PREFIX = b"kestrano-try: "


def printed(texts):
    """The texts as the tool prints debugger texts on standard error."""
    return b"".join(t if t.endswith(b"\n") else t + b"\n" for t in texts)


def reported(stdout):
    """The debugger texts of the result lines, in order, and those of a
    refused load."""
    requests, load = [], None
    for line in stdout.splitlines():
        if not line.strip():
            continue
        try:
            value = json.loads(line)
        except ValueError:
            continue
        texts = [t.encode("utf-8") for t in value.get("debug", [])]
        if "load" in value:
            load = texts
        else:
            requests += texts
    return requests, load


def check(arguments, status, stdout, own_stderr, seen):
    """None when the texts agree, otherwise what differed."""
    if "--filter" not in arguments:
        return None if not seen else "in process, texts reached the debugger: %r" % seen
    if status not in (0, 1):
        return None  # the tool stopped before or without the filter
    requests, load = reported(stdout)
    rest = b"".join(l for l in own_stderr.splitlines(keepends=True) if not l.startswith(TOOL_PREFIX))
    n = len(requests)
    for i in range(len(seen) - n + 1):
        if seen[i:i + n] != requests:
            continue
        outside = seen[:i] + seen[i + n:]
        if printed(outside) != rest:
            continue
        if load is not None and seen[:len(load)] != load:
            continue
        return None
    return ("the debugger saw %r; the tool reported %r in its results, %r for a refused load and %r on "
            "standard error" % (seen, requests, load, rest))


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("usage: wine_run.py TOOL ARGUMENTS...\n")
        return 2
    tool, arguments = sys.argv[1], sys.argv[2:]
    stdin = sys.stdin.buffer.read()
    r = run_to_end(launcher(os.environ) + [tool] + arguments, dict(os.environ), stdin, timeout=None)
    seen, own = split_debugstr(r.stderr)
    problem = check(arguments, r.returncode, r.stdout, own, seen)
    sys.stdout.buffer.write(r.stdout)
    sys.stdout.buffer.flush()
    sys.stderr.buffer.write(own)
    if problem is not None:
        sys.stderr.write("wine_run: %s\n" % problem)
        return MISMATCH
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
