#!/usr/bin/env python3
"""kestrano.dll's entries in the Windows event log, as Wine sees them.

    eventlog_test.py --build BUILD --arch x64|x86

Wine keeps no event log, but its advapi32 names every RegisterEventSourceA
and ReportEventA call (source, type, event identifier) on its fixme
channel and the entry's strings on its eventlog channel. The DLL is loaded
by kestrano-try.exe --filter, as IIS loads it, in installations that fail
to load (no option file), that load with a log folder that is missing, that
load with a threadstore nothing listens on, and that load cleanly; each must
report exactly its own entries. The DLL's message table, which the Event
Viewer reads the texts from, is checked for every identifier.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from wine_support import Wine, write_registry_file  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))

REGISTER = re.compile(r'RegisterEventSourceA \(\(null\),"([^"]*)"\)')
REPORT = re.compile(r"ReportEventA \([0-9A-Fa-f]+,0x([0-9a-f]{4}),0x[0-9a-f]{4},0x([0-9a-f]{8}),")
STRING = re.compile(r':eventlog:ReportEventW L"(.*)"\s*$')
ERROR, WARNING, INFORMATION = 1, 2, 4

# The identifiers of kestrano_events.mc: severity in the top bits, the
# number of platform::AdminEvent below.
LOAD_REFUSED = 0xC0000001
STORE_DOWN = 0x80000002
LOG_FILE_REFUSED = 0xC0000005
ALL_IDS = [0xC0000001, 0x80000002, 0x40000003, 0xC0000004, 0xC0000005]


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def unescape(text):
    return text.replace("\\\\", "\\")


def entries(stderr):
    """The entries a run reported: (source, type, identifier, text)."""
    found = []
    source = None
    pending = None
    for line in stderr.decode("utf-8", "replace").splitlines():
        m = REGISTER.search(line)
        if m:
            source = m.group(1)
            continue
        m = REPORT.search(line)
        if m:
            pending = (source, int(m.group(1), 16), int(m.group(2), 16))
            continue
        m = STRING.search(line)
        if m and pending:
            found.append(pending + (unescape(m.group(1)),))
            pending = None
    return found


class Run:
    def __init__(self, build, arch):
        self.wine = Wine(arch)
        self.tool = os.path.join(build, "tools", "kestrano-try", "kestrano-try.exe")
        self.dll = os.path.join(build, "src", "kestrano.dll")
        self.count = 0

    def install(self, name, ini_lines, logdir_exists=True):
        root = self.wine.scratch("eventlog", name)
        shutil.rmtree(root)
        os.makedirs(root)
        for body in ("x.gif", "x.htm", "t.htm"):
            shutil.copy(os.path.join(SOURCE_DIR, "demo", body), root)
        shutil.copy(self.dll, root)
        if ini_lines is not None:
            with open(os.path.join(root, "kestrano.ini"), "w", newline="") as f:
                f.write("".join(line + "\r\n" for line in ini_lines))
        logs = os.path.join(root, "logs")
        if logdir_exists:
            os.makedirs(logs)
        win = self.wine.windows_path(root)
        reg = os.path.join(root, "kestrano.reg")
        write_registry_file(reg, "Windows Registry Editor Version 5.00\n\n"
                                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters]\n"
                                 "\"MajorVersion\"=dword:00000005\n\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DRAVOMELKINS\\Kestrano]\n"
                                 "\"inidir\"=\"%s\"\n\"logpath\"=\"%s\\\\logs\\\\\"\n"
                                 % (win.replace("\\", "\\\\"), win.replace("\\", "\\\\")))
        self.wine.import_registry(reg)
        return root, win

    def load(self, root, hold_seconds=0.0):
        """Loads the installation's DLL; the entries it reported."""
        env = self.wine.environment()
        env["WINEDEBUG"] = "-all,+eventlog,fixme+advapi"
        cmd = self.wine.command(self.tool, ["--filter", self.wine.windows_path(os.path.join(root, "kestrano.dll")),
                                            "--registry", self.wine.windows_path(os.path.join(root, "kestrano.reg"))])
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        if hold_seconds:
            time.sleep(hold_seconds)  # the filter's threads run while the input stays open
        out, err = p.communicate(b"", timeout=120)
        return p.returncode, entries(err), err

    def passed(self, label):
        self.count += 1
        print("ok %s" % label, flush=True)


def run(build, arch):
    r = Run(build, arch)

    root, win = r.install("no-ini", None)
    status, found, err = r.load(root)
    expect(status == 1, "no option file: exit %d, expected the refusal (1)" % status)
    want = [("Kestrano", ERROR, LOAD_REFUSED, "NO ini (the option file cannot be opened): %s\\kestrano.ini" % win)]
    expect(found == want, "no option file: entries %r, expected %r\n%s" % (found, want, err[-2000:]))
    r.passed("a refused load is one error entry of source Kestrano, with the path")

    root, win = r.install("no-log-folder", [";--canlog=true"], logdir_exists=False)
    status, found, err = r.load(root)
    expect(status == 0, "missing log folder: exit %d" % status)
    expect(len(found) == 1 and found[0][:3] == ("Kestrano", ERROR, LOG_FILE_REFUSED) and
           found[0][3].startswith(win + "\\logs\\Kestrano"), "missing log folder: entries %r" % found)
    r.passed("a log file that cannot be opened is an error entry naming it")

    root, win = r.install("store-down", [";--threadblock=true", ";--threadprotecttype=.zip",
                                         ";--threadstore=redis://:Pw0rdSecret@127.0.0.1:1/0"])
    status, found, err = r.load(root, hold_seconds=2.0)
    expect(status == 0, "threadstore down: exit %d" % status)
    downs = [e for e in found if e[2] == STORE_DOWN]
    expect(len(downs) == 1 and downs[0][1] == WARNING and downs[0][3].startswith("127.0.0.1:1: "),
           "threadstore down: entries %r" % found)
    expect(all("Pw0rdSecret" not in e[3] for e in found), "an entry carries the store's password: %r" % found)
    r.passed("threadstore down is one warning entry with the server and why, no password")

    root, win = r.install("clean", [";--blocklink=true", ";--canlog=true"])
    status, found, err = r.load(root)
    expect(status == 0 and found == [], "a clean load: exit %d, entries %r" % (status, found))
    r.passed("a clean load reports nothing")

    # The message table the Event Viewer reads: every identifier has a text.
    sys.path.append("/usr/lib/python3/dist-packages")
    import pefile
    pe = pefile.PE(r.dll)
    tables = [e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id == pefile.RESOURCE_TYPE["RT_MESSAGETABLE"]]
    expect(tables, "kestrano.dll has no message table")
    data = b""
    for name in tables[0].directory.entries:
        for lang in name.directory.entries:
            d = lang.data.struct
            data += pe.get_data(d.OffsetToData, d.Size)
    blocks = int.from_bytes(data[0:4], "little")
    ids = set()
    for i in range(blocks):
        low, high, _ = (int.from_bytes(data[4 + 12 * i + k:8 + 12 * i + k], "little") for k in (0, 4, 8))
        ids.update(range(low, high + 1))
    expect(ids == set(ALL_IDS), "the message table holds %s, expected %s" % (sorted(map(hex, ids)),
                                                                          sorted(map(hex, ALL_IDS))))
    expect("The Kestrano filter refused to load".encode("utf-16-le") in data, "the message texts are not in the table")
    r.passed("kestrano.dll's message table holds a text for each of the %d events" % len(ALL_IDS))
    return r.count


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--arch", choices=["x64", "x86"], required=True)
    args = parser.parse_args()
    try:
        count = run(args.build, args.arch)
    except Failure as e:
        print("FAIL eventlog [%s]: %s" % (args.arch, e))
        return 1
    print("%d event log checks passed [%s]" % (count, args.arch))
    return 0


if __name__ == "__main__":
    sys.exit(main())
