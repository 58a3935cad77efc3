#!/usr/bin/env python3
"""Every script under scripts/ answers --help and -h with its heading comment
and exit 0, and does nothing else: the programs it would run to install,
build, test or serve are stand-ins here that record being called, and none
may be."""
import os
import stat
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STAND_INS = ["apt-get", "dpkg-query", "cmake", "ctest", "ninja", "make", "wine", "wine64", "curl",
             "openssl", "clang", "clang++", "redis-server", "apt", "dpkg-source", "tar"]


def heading(path):
    """The comment block under the first line, without its '# '."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")[1:]
    out = []
    for line in lines:
        if not line.startswith("#"):
            break
        out.append(line[2:] if line.startswith("# ") else line[1:])
    return out


def main():
    failures = []
    with tempfile.TemporaryDirectory() as stubs:
        called = os.path.join(stubs, "called")
        for name in STAND_INS:
            stub = os.path.join(stubs, name)
            with open(stub, "w", encoding="utf-8") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s"\nexit 0\n' % (name, called))
            os.chmod(stub, stat.S_IRWXU)
        env = dict(os.environ, PATH=stubs + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        scripts = sorted(os.listdir(os.path.join(ROOT, "scripts")))
        for script in scripts:
            path = os.path.join(ROOT, "scripts", script)
            want = heading(path)
            if not want:
                failures.append("%s: no heading comment to print" % script)
                continue
            for flag in ("--help", "-h"):
                try:
                    r = subprocess.run(["bash", path, flag], env=env, cwd=stubs, capture_output=True,
                                       text=True, timeout=30)
                except subprocess.TimeoutExpired:
                    failures.append("%s %s: still running after 30 s" % (script, flag))
                    continue
                got = r.stdout.rstrip("\n").split("\n")
                if r.returncode != 0:
                    failures.append("%s %s: exit %d\n%s" % (script, flag, r.returncode, r.stderr))
                elif got != want:
                    failures.append("%s %s: printed %r, not its heading %r" % (script, flag, got[:3], want[:3]))
                if os.path.exists(called):
                    with open(called, encoding="utf-8") as f:
                        failures.append("%s %s: ran %s" % (script, flag, f.read().strip()))
                    os.remove(called)
        print("checked --help and -h of %s" % ", ".join(scripts))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
