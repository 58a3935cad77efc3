#!/usr/bin/env python3
"""Every command the README shows is either run by the test command or named
in the README's "What was not run here" section.

A command is a line of a fenced shell, batch or PowerShell block, or an
inline code span that begins with a program an administrator runs. Each must
match a row of COMMANDS: a row that says where the test command runs it names
a file of this tree that must hold the given text (the harness really calls
it); a row for a command that cannot run on this machine names the word that
the "What was not run here" section must say. A command that matches no row
fails, so a new command in the README needs a row, and with it a test or an
honest word."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# pattern, then ("run", file, text the file holds) or ("not run", word the README's section says).
COMMANDS = [
    (r"^scripts/demo\b", ("run", "tests/e2e/demo_test.py", "scripts/demo")),
    (r"^scripts/test\b", ("run", ".ci/run", "scripts/test")),
    (r"^cmake --preset win(64|32)\b", ("run", "scripts/test-windows", "--preset")),
    (r"^cmake --build --preset win(64|32)\b.*--target package", ("run", "scripts/test-windows", "package")),
    (r"^cmake --build --preset win(64|32)\b", ("run", "scripts/test-windows", "cmake --build")),
    (r"^cmake --preset plain", ("run", "scripts/test", "configure plain")),
    (r"^ctest\b", ("run", "scripts/test", "ctest")),
    (r"^curl\b", ("run", "tests/e2e/filter_test.py", "curl")),
    (r"^kestrano-try(\.exe)? check\b", ("run", "tools/kestrano-try/check_test.py", "check")),
    (r"^kestrano-try(\.exe)? sign\b", ("run", "tests/recipes/run_recipes.py", "sign")),
    (r"^kestrano-report(\.exe)?\b", ("run", "tools/kestrano-report/report_test.py", "kestrano")),
    (r"^reg import\b", ("run", "tests/windows/wine_support.py", "regedit")),
    (r"^(%windir%\\system32\\inetsrv\\)?appcmd\b", ("not run", "appcmd")),
    (r"^icacls\b", ("not run", "icacls")),
    (r"^Install-WindowsFeature\b", ("not run", "Install-WindowsFeature")),
    (r"^(\.\\)?(un)?install\.ps1\b|^powershell\b", ("not run", "PowerShell")),
]

PROGRAMS = re.compile(r"^(scripts/|cmake |ctest|curl |kestrano-(try|report|host)|reg |%windir%|appcmd|icacls|"
                      r"Install-WindowsFeature|powershell|\.\\|(un)?install\.ps1)")


def commands(text):
    found = []
    fence = None
    paragraph = []  # (line number, text) of the prose read since the last blank line

    def spans():
        # An inline command may wrap over lines: a paragraph is read joined.
        if paragraph:
            joined = " ".join(line.strip() for _, line in paragraph)
            for span in re.findall(r"`([^`]+)`", joined):
                if PROGRAMS.match(span) and (" " in span or span.startswith("scripts/")):
                    found.append((paragraph[0][0], span))
        paragraph.clear()

    for number, line in enumerate(text.split("\n"), 1):
        m = re.match(r"^```(\w*)", line)
        if m:
            spans()
            fence = None if fence is not None else m.group(1)
            continue
        if fence is not None:
            if fence in ("sh", "bash", "bat", "cmd", "powershell", "ps1"):
                command = line.strip()
                if command and not re.match(r"^(#|rem |::)", command):
                    found.append((number, re.sub(r"\s+#.*$", "", command)))
            continue
        if not line.strip() or line.startswith("|"):
            spans()
            if line.startswith("|"):
                paragraph.append((number, line))
                spans()
            continue
        if re.match(r"^\d+\. ", line):
            spans()  # each numbered step is read on its own
        paragraph.append((number, line))
    spans()
    return found


def main():
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    section = re.search(r"^## What was not run here\n(.*?)(?=^## )", readme, re.S | re.M)
    not_run = section.group(1) if section else ""
    failures = []
    if not section:
        failures.append('the README has no section "What was not run here"')
    for number, command in commands(readme):
        row = next((where for pattern, where in COMMANDS if re.search(pattern, command)), None)
        if row is None:
            failures.append("README:%d: %r is in no row of the table: say where it is run or that it is not" %
                            (number, command))
        elif row[0] == "run":
            path = os.path.join(ROOT, row[1])
            if not os.path.isfile(path) or row[2] not in open(path, encoding="utf-8").read():
                failures.append("README:%d: %r is said to be run by %s, which does not call %r" %
                                (number, command, row[1], row[2]))
        elif row[1] not in not_run:
            failures.append('README:%d: %r is not run here, and "What was not run here" does not say %s' %
                            (number, command, row[1]))
    for failure in failures:
        print("FAIL " + failure)
    print("%s README commands: %d" % ("ok" if not failures else "FAIL", len(commands(readme))))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
