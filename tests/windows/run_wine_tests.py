#!/usr/bin/env python3
"""The Windows filter under Wine: startup, the log file, two worker
processes sharing one day's file, and the request cases.

    run_wine_tests.py --source ROOT --build BUILD --arch x64|x86 [--quick]

BUILD is a cross-build of ROOT (scripts/test-windows makes both). Every run
of kestrano-try.exe goes through Wine in the prefix named by $WINEPREFIX,
in process (the filter object of the tool itself, on the Win32 backend and
the tool's settable clock) and with --filter (kestrano.dll loaded with
LoadLibrary, on the real clock). The installation lives on drive C: with
Windows paths, and its registry values are imported with regedit /s into the
view of the registry that the architecture's filter reads.

Suites:
  startup    every way loading can fail, and loading that succeeds, with the
             debugger texts of each (in --filter mode as Wine's debug
             channel saw them)
  log        the day's file under Windows paths: headings and records byte
             for byte, a restart, a roll-over at midnight, a log directory
             without its trailing backslash
  processes  two processes at once under MajorVersion 6 writing one day's
             file: every record exactly once and whole, the create heading
             once, the append heading only from the process holding the atom
  cases      the request cases of tests/cases, with the outputs the Linux
             run expects
  store      the connection limit shared through a redis-server of this
             machine: a run holding a download makes another run refuse
             it, a third is admitted once the first ends; a covered request
             while the store is frozen waits no longer than the timeout
             (skipped where redis-server is missing)
  urlmap     the URL-mapping notification on real files of the prefix: a
             short (8.3) name of a limited file meets the held download of
             its long name (the slot key), and a short name of a protected
             type that only its long form shows is refused
  report     kestrano-report.exe over day files that kestrano-try.exe wrote
             in process on the fixed clock of the Linux report test: the
             same text and JSON as there (line ends aside)
  harness    (first) the readers of Wine's output, on texts made here

--quick runs the startup suite, the first log scenario and the first
request case only (the x86 run).
"""

import argparse
import base64
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from wine_support import Wine, WineError, WineStyle, write_registry_file  # noqa: E402

IIS_KEY = r"HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\W3SVC\Parameters"
INSTALL_KEY = r"HKEY_LOCAL_MACHINE\SOFTWARE\DRAVOMELKINS\Kestrano"
LOG_ATOM = "kestrano8e51logfile"

# The options of the startup and log installations: threadcount sends its
# value and ">1" to the debugger, so every load shows that the option file
# was read.
BASE_INI = b";--threadcount=3\r\n;--canlog=true\r\n;--blocklink=true\r\n"
INI_TEXTS = [b"3", b">1"]


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


# ------------------------------------------------------------ the log's texts

PREAMBLE = ("<html><head><title>Kestrano日志</title><meta http-equiv=Content-Type content=text/html; charset=gb2312>"
            "<style type=text/css><!--body,link,td, a,br,td{  font-size:9pt}--></style></head><BODY text=#333333 "
            "vLink=#000066 aLink=#339900 link=#003399 bgColor=#ededed topMargin=10 marginwidth=10 marginheight=10>"
            ).encode("gb2312")
BANNER = "<br><br><div align=center>Kestrano防盗链软件日志，本日志会每20秒自动更新。".encode("gb2312")
HEADING_LINE = "# Record %s at %s\r\n</div><br>#Time IP URL Referer isStop<br>"
BLOCK = b"</a> <font color=red>block</font><br>"
assert len(PREAMBLE) == 304 and len(BANNER) == 74


def heading_line(kind, stamp):
    text = (HEADING_LINE % (kind, stamp)).encode("ascii")
    assert len(text) == 81, text
    return text


def create_heading(stamp):
    """The heading of a new file; `stamp` reads 2024-03-07 09:05:03."""
    return PREAMBLE + BANNER + heading_line("Create", stamp)


def append_heading(stamp):
    return BANNER + heading_line("Append", stamp)


def escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;"))


def record_tail(request, verdict=BLOCK):
    """A record without its time: the client address, the two links and
    the verdict."""
    port = request.get("port", "")
    port_text = "" if port in ("80", "") else ":" + escape(port)
    target = "http://" + escape(request["host"].lower()) + port_text + escape(request["url"])
    referer = escape(request.get("referer", "http://Referer(C_NULL)"))
    text = ' %s <a href="%s" target="_blank">%s</a> <a href="%s" target="_blank">%s' % (
        escape(request.get("addr", "")), target, target, referer, referer)
    return text.encode("ascii") + verdict


def record(clock, request, verdict=BLOCK):
    """A record made at `clock` (09:05:03, on the tool's clock, so its
    milliseconds are 000)."""
    return clock.encode("ascii") + b".000" + record_tail(request, verdict)


# ------------------------------------------------------------ installations

def reg_string(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Install:
    """An installation on drive C: with its registry imported: the
    installation directory with the option file and the bodies, and the log
    directory."""

    def __init__(self, wine, demo, name, ini=BASE_INI, major=5, omit=(), registry_changes=""):
        self.wine = wine
        self.root = wine.scratch(name)
        shutil.rmtree(self.root)
        os.makedirs(self.root)
        self.inidir = os.path.join(self.root, "inst")
        self.logdir = os.path.join(self.root, "logs")
        os.makedirs(self.inidir)
        os.makedirs(self.logdir)
        if ini is not None:
            with open(os.path.join(self.inidir, "kestrano.ini"), "wb") as f:
                f.write(ini)
        for body in ("x.gif", "x.htm", "t.htm"):
            if body not in omit:
                shutil.copyfile(os.path.join(demo, body), os.path.join(self.inidir, body))
        self.registry = os.path.join(self.root, "kestrano.reg")
        text = "\n".join([
            "Windows Registry Editor Version 5.00",
            "",
            "[%s]" % IIS_KEY,
            '"MajorVersion"=dword:%08x' % major,
            "",
            "[%s]" % INSTALL_KEY,
            '"inidir"=' + reg_string(self.windows(self.inidir) + "\\"),
            '"logpath"=' + reg_string(self.windows(self.logdir) + "\\"),
            "",
            registry_changes,
            "",
        ])
        write_registry_file(self.registry, text)
        wine.import_registry(self.registry)

    def windows(self, path):
        return self.wine.windows_path(path)

    def arguments(self, library=None, now=None):
        args = ["--registry", self.windows(self.registry)]
        if library:
            args += ["--filter", self.windows(library)]
        if now:
            args += ["--now", now]
        return args

    def log_files(self, directory=None):
        directory = directory or self.logdir
        out = {}
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    out[name] = f.read()
        return out


def requests_text(events):
    return "".join(json.dumps(e) + "\n" for e in events).encode("utf-8")


def output_lines(stdout):
    return [json.loads(line) for line in stdout.decode("utf-8").splitlines() if line.strip()]


# ------------------------------------------------------------ startup

# name, MajorVersion, registry changes after the good values, files left
# out, the option file, whether the filter loads, and its debugger texts
# (the last of a load that succeeds is the log open's "iis 5"/"iis 6").
STARTUP_CASES = [
    ("loads under IIS 5", 5, "", (), BASE_INI, True, INI_TEXTS + [b"iis 5\n"]),
    ("loads under IIS 6", 6, "", (), BASE_INI, True, INI_TEXTS + [b"iis 6\n"]),
    ("IIS 7 logs as IIS 6", 7, "", (), BASE_INI, True, INI_TEXTS + [b"iis 6\n"]),
    ("inidir without a trailing backslash", 5, "@INIDIR_BARE@", (), BASE_INI, True, INI_TEXTS + [b"iis 5\n"]),
    ("a missing log directory fails no step", 5, "@LOGDIR_MISSING@", (), BASE_INI, True, INI_TEXTS + [b"iis 5\n"]),
    ("no IIS key", 5, "[-%s]" % IIS_KEY, (), BASE_INI, False, []),
    ("no MajorVersion", 5, '[%s]\n"MajorVersion"=-' % IIS_KEY, (), BASE_INI, False, []),
    ("MajorVersion as text", 5, '[%s]\n"MajorVersion"="6"' % IIS_KEY, (), BASE_INI, False, []),
    ("MajorVersion as eight bytes", 5, '[%s]\n"MajorVersion"=hex(b):06,00,00,00,00,00,00,00' % IIS_KEY, (),
     BASE_INI, False, []),
    ("no installation key", 5, "[-%s]" % INSTALL_KEY, (), BASE_INI, False, []),
    ("no inidir", 5, '[%s]\n"inidir"=-' % INSTALL_KEY, (), BASE_INI, False, []),
    ("inidir of 1024 characters", 5, '[%s]\n"inidir"="C:\\\\%s"' % (INSTALL_KEY, "d" * 1021), (), BASE_INI, False,
     []),
    ("inidir not a string", 5, '[%s]\n"inidir"=dword:00000001' % INSTALL_KEY, (), BASE_INI, False, []),
    ("no logpath", 5, '[%s]\n"logpath"=-' % INSTALL_KEY, (), BASE_INI, False, []),
    ("no option file", 5, "", (), None, False, [b"NO ini\n"]),
    ("no x.gif", 5, "", ("x.gif",), BASE_INI, False, INI_TEXTS + [b"open gif error\n"]),
    ("blockback without x.htm", 5, "", ("x.htm",), BASE_INI + b";--blockback=htm\r\n", False,
     INI_TEXTS + [b"open gif error\n"]),
    ("no t.htm with the limiter off", 5, "", ("t.htm",), BASE_INI, False, INI_TEXTS + [b"open threadfile error\n"]),
]


def startup_changes(case_changes, install_root, wine):
    """Fills in the changes that name paths of the installation."""
    inst = wine.windows_path(os.path.join(install_root, "inst"))
    if case_changes == "@INIDIR_BARE@":
        return '[%s]\n"inidir"=%s' % (INSTALL_KEY, reg_string(inst))
    if case_changes == "@LOGDIR_MISSING@":
        missing = wine.windows_path(os.path.join(install_root, "no-such-dir")) + "\\"
        return '[%s]\n"logpath"=%s' % (INSTALL_KEY, reg_string(missing))
    return case_changes


def run_startup(ctx):
    for name, major, changes, omit, ini, loads, texts in STARTUP_CASES:
        slug = re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")
        root = ctx.wine.scratch("startup", slug)
        inst = Install(ctx.wine, ctx.demo, os.path.join("startup", slug), ini=ini, major=major, omit=omit,
                       registry_changes=startup_changes(changes, root, ctx.wine))
        for mode, library in (("in process", None), ("--filter", ctx.dll)):
            label = "%s (%s)" % (name, mode)
            status, stdout, stderr, seen = ctx.wine.run(ctx.tool, inst.arguments(library=library))
            lines = output_lines(stdout)
            if loads:
                expect(status == 0 and lines == [], "%s: exit %d, output %r, stderr %r" % (label, status, lines, stderr))
                # The tool shows the texts of the load on standard error.
                shown = b"".join(t if t.endswith(b"\n") else t + b"\n" for t in texts)
                expect(stderr == shown, "%s: stderr %r, expected %r" % (label, stderr, shown))
            else:
                want = {"load": "refused", "debug": [t.decode("ascii") for t in texts]}
                expect(status == 1 and lines == [want],
                       "%s: exit %d, output %r, expected %r (stderr %r)" % (label, status, lines, want, stderr))
            if library:
                expect(seen == texts, "%s: the debugger saw %r, expected %r" % (label, seen, texts))
            else:
                expect(seen == [], "%s: in process the texts reach the tool, yet the debugger saw %r" % (label, seen))
            ctx.passed(label)


# ------------------------------------------------------------ the log file

REFUSED_A = {"url": "/img/a.jpg", "host": "site.test", "port": "80", "addr": "192.0.2.7",
             "referer": "http://other.test/page.html"}
# Query and case kept, every inserted text escaped, the port shown.
REFUSED_B = {"url": "/img/B.JPG?x=1&y=<2>", "host": "Site.Test", "port": "8080", "addr": "192.0.2.8",
             "referer": 'http://other.test/"q"&<b>'}


def run_tool_checked(ctx, inst, events, label, now=None, library=None):
    status, stdout, stderr, seen = ctx.wine.run(ctx.tool, inst.arguments(library=library, now=now),
                                                requests_text(events))
    lines = output_lines(stdout)
    expect(status == 0 and len(lines) == len(events),
           "%s: exit %d, %d results for %d requests, stderr %r" % (label, status, len(lines), len(events), stderr))
    for event, line in zip(events, lines):
        expect(line["status"] == "finished", "%s: %s was not refused: %r" % (label, event["url"], line))
    return lines


def compare_files(label, got, want):
    expect(sorted(got) == sorted(want), "%s: log files %s, expected %s" % (label, sorted(got), sorted(want)))
    for name in want:
        if got[name] != want[name]:
            a, b = got[name], want[name]
            at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
            raise Failure("%s: %s differs at byte %d (%d bytes, expected %d):\n  got      %r\n  expected %r"
                          % (label, name, at, len(a), len(b), a[max(0, at - 60):at + 80], b[max(0, at - 60):at + 80]))


def log_create_then_append(ctx):
    label = "log: a new file, then a restart on the same day (IIS 5)"
    inst = Install(ctx.wine, ctx.demo, "log-restart")
    run_tool_checked(ctx, inst, [dict(REFUSED_A, now="2024-03-07T09:05:03"),
                                 dict(REFUSED_B, now="2024-03-07T09:05:30")], label, now="2024-03-07T09:05:03")
    first = (create_heading("2024-03-07 09:05:03") + record("09:05:03", REFUSED_A) + record("09:05:30", REFUSED_B))
    compare_files(label + ", first run", inst.log_files(), {"Kestrano2024_03_07.htm": first})

    run_tool_checked(ctx, inst, [dict(REFUSED_A, now="2024-03-07T10:00:00")], label, now="2024-03-07T10:00:00")
    second = first + append_heading("2024-03-07 10:00:00") + record("10:00:00", REFUSED_A)
    compare_files(label, inst.log_files(), {"Kestrano2024_03_07.htm": second})
    ctx.passed(label)


def log_roll_over(ctx):
    label = "log: the first record after midnight rolls the file over"
    inst = Install(ctx.wine, ctx.demo, "log-rollover")
    run_tool_checked(ctx, inst, [dict(REFUSED_A, now="2024-03-07T23:59:50"),
                                 dict(REFUSED_B, now="2024-03-08T00:00:30")], label, now="2024-03-07T23:59:50")
    compare_files(label, inst.log_files(), {
        "Kestrano2024_03_07.htm": create_heading("2024-03-07 23:59:50") + record("23:59:50", REFUSED_A),
        "Kestrano2024_03_08.htm": create_heading("2024-03-08 00:00:30") + record("00:00:30", REFUSED_B),
    })
    ctx.passed(label)


def log_path_without_separator(ctx):
    label = "log: logpath without its trailing backslash prefixes the file name"
    root = ctx.wine.scratch("log-bare")
    bare = ctx.wine.windows_path(os.path.join(root, "logs"))
    inst = Install(ctx.wine, ctx.demo, "log-bare", registry_changes='[%s]\n"logpath"=%s' % (INSTALL_KEY,
                                                                                           reg_string(bare)))
    run_tool_checked(ctx, inst, [dict(REFUSED_A, now="2024-03-07T09:05:03")], label, now="2024-03-07T09:05:03")
    compare_files(label, inst.log_files(), {})
    beside = {n: d for n, d in inst.log_files(inst.root).items() if n.startswith("logs")}
    compare_files(label, beside, {"logsKestrano2024_03_07.htm":
                                  create_heading("2024-03-07 09:05:03") + record("09:05:03", REFUSED_A)})
    ctx.passed(label)


def log_through_the_dll(ctx):
    label = "log: kestrano.dll writes the same file on the real clock"
    inst = Install(ctx.wine, ctx.demo, "log-dll")
    run_tool_checked(ctx, inst, [REFUSED_A, REFUSED_B], label, library=ctx.dll)
    files = inst.log_files()
    expect(len(files) == 1, "%s: log files %s" % (label, sorted(files)))
    (name, data), = files.items()
    expect(re.fullmatch(r"Kestrano\d{4}_\d{2}_\d{2}\.htm", name), "%s: file name %s" % (label, name))
    stamp = re.escape(("%s-%s-%s" % (name[8:12], name[13:15], name[16:18])).encode("ascii"))
    pattern = (re.escape(PREAMBLE + BANNER) + rb"# Record Create at " + stamp + rb" \d{2}:\d{2}:\d{2}\r\n"
               + re.escape(b"</div><br>#Time IP URL Referer isStop<br>")
               + rb"\d{2}:\d{2}:\d{2}\.\d{3}" + re.escape(record_tail(REFUSED_A))
               + rb"\d{2}:\d{2}:\d{2}\.\d{3}" + re.escape(record_tail(REFUSED_B)))
    expect(re.fullmatch(pattern, data, re.S), "%s: %s holds %r" % (label, name, data[:600]))
    ctx.passed(label)


def run_log(ctx):
    log_create_then_append(ctx)
    if ctx.quick:
        return
    log_roll_over(ctx)
    log_path_without_separator(ctx)
    log_through_the_dll(ctx)


# ------------------------------------------------------------ two processes

ASK_TIMEOUT = 60


class Process:
    """kestrano-try.exe kept running, fed one request at a time."""

    def __init__(self, ctx, inst, name, library=None, now=None):
        self.name = name
        self.proc = subprocess.Popen(ctx.wine.command(ctx.tool, inst.arguments(library=library, now=now)),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=ctx.wine.environment(debugstr=False))
        self.results = []

    def ask(self, event):
        """Sends one request and waits for its result: once it is back, the
        filter of this process has loaded and handled it."""
        self.proc.stdin.write(requests_text([event]))
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], ASK_TIMEOUT)
        if not ready:
            self.proc.kill()
            raise Failure("%s gave no result for %r within %d seconds; stderr %r"
                          % (self.name, event, ASK_TIMEOUT, self.proc.communicate()[1]))
        line = self.proc.stdout.readline()
        if not line:
            raise Failure("%s ended early: %r" % (self.name, self.proc.communicate()[1]))
        self.results.append(json.loads(line))

    def send_all(self, events):
        """Sends every request at once and ends the input."""
        self.proc.stdin.write(requests_text(events))
        self.proc.stdin.close()

    def finish(self):
        if self.proc.stdin and self.proc.stdin.closed:
            self.proc.stdin = None
        out, err = self.proc.communicate(timeout=300)
        self.results += output_lines(out)
        expect(self.proc.returncode == 0, "%s: exit %d, stderr %r" % (self.name, self.proc.returncode, err))
        for r in self.results:
            expect(r.get("status") == "finished", "%s: a request was not refused: %r" % (self.name, r))


TIME = rb"\d{2}:\d{2}:\d{2}\.\d{3}"


def split_records(label, data, tails):
    """Reads `data` as a run of whole records, each a time and one of
    `tails` (every tail exactly once). Returns the tails in file order."""
    left = {t: 0 for t in tails}
    order = []
    at = 0
    by_start = {}
    for t in tails:
        by_start.setdefault(t[:40], []).append(t)
    while at < len(data):
        m = re.compile(TIME).match(data, at)
        expect(m, "%s: no record begins at byte %d: %r" % (label, at, data[at:at + 120]))
        at = m.end()
        found = None
        for t in by_start.get(data[at:at + 40], []):
            if data.startswith(t, at):
                found = t
                break
        expect(found is not None, "%s: a record that was not sent, or a broken one, at byte %d: %r"
               % (label, at, data[at - 12:at + 160]))
        left[found] += 1
        expect(left[found] == 1, "%s: a record written twice: %r" % (label, found[:120]))
        order.append(found)
        at += len(found)
    missing = [t for t, n in left.items() if n == 0]
    expect(not missing, "%s: %d records never written, e.g. %r" % (label, len(missing), missing[:1]))
    return order


def shared_file_scenario(ctx, library):
    mode = "--filter" if library else "in process"
    label = "processes: two writers of one day's file under IIS 6 (%s)" % mode
    inst = Install(ctx.wine, ctx.demo, "processes-" + ("dll" if library else "inproc"), major=6)
    # On the real clock the buffer's size makes the flushes: long referers
    # pass 63000 bytes every 20 or so records. On the tool's clock, each
    # record 21 seconds after the one before flushes it.
    filler = "x" * 1500 if library else ""

    def request(who, k):
        return {"url": "/img/%s-%d.jpg" % (who, k), "host": "site.test", "port": "80",
                "addr": "192.0.2.%d" % (1 if who == "a" else 2), "referer": "http://other.test/%s%d/%s" % (who, k, filler)}

    def at(k):
        if library:
            return {}
        s = 21 * k
        return {"now": "2024-03-07T%02d:%02d:%02d" % (8 + s // 3600, (s % 3600) // 60, s % 60)}

    # Every earlier filter of the prefix has ended and deleted its atom.
    expect(not ctx.atom_exists(), "%s: the log atom is left over from an earlier process" % label)
    first_now = None if library else "2024-03-07T08:00:00"
    a = Process(ctx, inst, "first process", library, first_now)
    a.ask(dict(request("a", 0), **at(0)))  # a has loaded: it added the atom and created the file
    b = Process(ctx, inst, "second process", library, None if library else "2024-03-07T08:00:01")
    b.ask(dict(request("b", 0), **at(0)))  # b has loaded: it found the atom and the file
    expect(ctx.atom_exists(), "%s: no log atom while the first process runs" % label)
    alternating = 6
    for k in range(1, alternating + 1):
        a.ask(dict(request("a", k), **at(k)))
        b.ask(dict(request("b", k), **at(k)))
    burst = 60
    events_a = [dict(request("a", k), **at(k)) for k in range(alternating + 1, alternating + 1 + burst)]
    events_b = [dict(request("b", k), **at(k)) for k in range(alternating + 1, alternating + 1 + burst)]
    senders = [threading.Thread(target=p.send_all, args=(e,)) for p, e in ((a, events_a), (b, events_b))]
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    a.finish()
    b.finish()
    total = alternating + 1 + burst
    expect(not ctx.atom_exists(), "%s: the log atom outlived the process that added it" % label)

    # Both have ended; the first one deleted the atom, so the next process
    # to start adds it again and marks its opening of the file.
    c = Process(ctx, inst, "third process", library, None if library else "2024-03-07T12:00:00")
    c.ask(dict(request("c", 0), **({} if library else {"now": "2024-03-07T12:00:00"})))
    c.proc.stdin.close()
    c.finish()

    files = inst.log_files()
    expect(len(files) == 1, "%s: log files %s" % (label, sorted(files)))
    (name, data), = files.items()
    if not library:
        expect(name == "Kestrano2024_03_07.htm", "%s: file %s" % (label, name))
    create = re.compile(re.escape(PREAMBLE + BANNER) + rb"# Record Create at [-0-9]{10} [:0-9]{8}\r\n"
                        + re.escape(b"</div><br>#Time IP URL Referer isStop<br>"))
    m = create.match(data)
    expect(m, "%s: the file does not begin with the create heading: %r" % (label, data[:500]))
    if not library:
        expect(data.startswith(create_heading("2024-03-07 08:00:00")), "%s: create heading stamp" % label)
    expect(data.count(b"# Record Create at ") == 1, "%s: %d create headings" % (label, data.count(b"# Record Create")))
    expect(data.count(b"# Record Append at ") == 1,
           "%s: %d append headings, expected the third process's only" % (label, data.count(b"# Record Append")))
    append_at = data.index(BANNER + b"# Record Append at ")
    body = data[m.end():append_at]
    tails = [record_tail(request(w, k)) for w in ("a", "b") for k in range(total)]
    order = split_records(label, body, tails)
    for w in ("a", "b"):
        mine = [t for t in order if t in set(record_tail(request(w, k)) for k in range(total))]
        expect(mine == [record_tail(request(w, k)) for k in range(total)],
               "%s: the records of process %s are out of their order" % (label, w))
    if not library:
        # The alternating requests made the two processes flush by turns.
        expect(any(order[i][:20] != order[i + 1][:20] for i in range(len(order) - 1)),
               "%s: the two processes' records never alternate" % label)
    rest = data[append_at:]
    heading = re.compile(re.escape(BANNER) + rb"# Record Append at [-0-9]{10} [:0-9]{8}\r\n"
                         + re.escape(b"</div><br>#Time IP URL Referer isStop<br>"))
    h = heading.match(rest)
    expect(h, "%s: broken append heading %r" % (label, rest[:200]))
    if not library:
        expect(rest.startswith(append_heading("2024-03-07 12:00:00")), "%s: append heading stamp" % label)
    split_records(label, rest[h.end():], [record_tail(request("c", 0))])
    ctx.passed(label)


def run_processes(ctx):
    shared_file_scenario(ctx, None)
    shared_file_scenario(ctx, ctx.dll)


# ------------------------------------------------------------ request cases

def run_demo_installation(ctx, image_head):
    """demo/kestrano.reg, with Windows paths for its two directories,
    imported as it stands; the demo's option file and bodies; a request
    linked from another site is refused with the image in both modes, by a
    tool given no --registry, which reads the imported values."""
    root = ctx.wine.scratch("demo")
    shutil.rmtree(root)
    inst, logs = os.path.join(root, "kestrano"), os.path.join(root, "logs")
    os.makedirs(inst)
    os.makedirs(logs)
    for name in ("kestrano.ini", "x.gif", "x.htm", "t.htm"):
        shutil.copyfile(os.path.join(ctx.demo, name), os.path.join(inst, name))
    with open(os.path.join(ctx.demo, "kestrano.reg"), encoding="utf-8") as f:
        text = f.read()
    for value, path in (("inidir", inst), ("logpath", logs)):
        text, n = re.subn(r'^"%s"=".*"$' % value, lambda _: '"%s"=%s' % (value, reg_string(ctx.wine.windows_path(path) + "\\")),
                          text, flags=re.M)
        expect(n == 1, "demo/kestrano.reg has %d %s values" % (n, value))
    registry = os.path.join(root, "kestrano.reg")
    write_registry_file(registry, text)
    ctx.wine.import_registry(registry)
    with open(os.path.join(inst, "x.gif"), "rb") as f:
        refusal = image_head + f.read()
    for mode, library in (("in process", None), ("--filter", ctx.dll)):
        label = "demo installation (%s)" % mode
        # As on a server: the imported values are read from the registry
        # itself, so no --registry names them.
        args = ["--filter", ctx.wine.windows_path(library)] if library else []
        status, stdout, stderr, seen = ctx.wine.run(ctx.tool, args, requests_text([REFUSED_A]))
        lines = output_lines(stdout)
        expect(status == 0 and len(lines) == 1, "%s: exit %d, %r, stderr %r" % (label, status, lines, stderr))
        sent = base64.b64decode(lines[0]["response_base64"])
        expect(lines[0]["status"] == "finished" and sent == refusal,
               "%s: %s with %d bytes sent, expected the image" % (label, lines[0]["status"], len(sent)))
        if library:
            expect(seen and seen[-1] == b"iis 5\n", "%s: the debugger saw %r" % (label, seen))
        ctx.passed(label)


def run_request_cases(ctx):
    cases_dir = os.path.join(ctx.source, "tests", "cases")
    runner = os.path.join(cases_dir, "run_cases.py")
    if not os.path.exists(runner):
        print("skip cases: no request case runner in tests/cases")
        return
    sys.path.insert(0, cases_dir)
    import run_cases  # noqa: E402

    cases = sorted(os.path.join(cases_dir, d) for d in os.listdir(cases_dir)
                   if os.path.isfile(os.path.join(cases_dir, d, "requests.jsonl")))
    if not cases:
        print("skip cases: tests/cases holds no case yet")
        return
    if ctx.quick:
        cases = cases[:1]
    run_demo_installation(ctx, run_cases.HEADS["image"])
    style = WineStyle(ctx.wine, sys.executable)
    work = ctx.wine.scratch("cases")
    ran = 0
    for case in cases:
        name = os.path.basename(case)
        for mode in ("in-process", "library"):
            label = "case %s (%s)" % (name, mode)
            try:
                outcome = run_cases.run_case(case, ctx.tool, mode, ctx.demo, style=style, library=ctx.dll,
                                             work_root=work)
            except run_cases.CaseFailure as e:
                raise Failure("%s:\n%s" % (label, e))
            if outcome == run_cases.SKIP:
                continue
            ran += 1
            ctx.passed(label)
    expect(ran > 0, "no request case ran")


# ------------------------------------------------------------ store

STORE_TIMEOUT_MS = 50
# Beyond the timeout: Wine's pipes and the tool's own work.
STORE_MARGIN_MS = 250


def run_store(ctx):
    import socket
    import time
    server = shutil.which("redis-server")
    cli = shutil.which("redis-cli")
    if server is None or cli is None:
        print("skip store: redis-server is not installed")
        return
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    data = ctx.wine.scratch("redis")
    redis = subprocess.Popen([server, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                              "--dir", data], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ping():
        done = subprocess.run([cli, "-p", str(port), "PING"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return done.stdout.strip() == b"PONG"
    def clients():
        """The store's clients (redis-cli's own included), and of them those
        whose connection has loaded the script: a pooled connection is
        counted by the server before its AUTH, ROLE and SCRIPT LOAD are done,
        and a run whose only connection is still there decides alone."""
        done = subprocess.run([cli, "-p", str(port), "CLIENT", "LIST"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
        lines = done.stdout.decode(errors="replace").splitlines()
        ready = [l for l in lines if re.search(r"\bcmd=(script|evalsha|eval|zrem|zadd|ping)", l)]
        return len(lines), len(ready)

    def wait_clients(enough, what):
        """Until enough(all clients, ready clients) holds."""
        deadline = time.monotonic() + 30
        while True:
            if enough(*clients()):
                return
            expect(time.monotonic() < deadline, "store: timed out waiting for " + what)
            time.sleep(0.05)
    try:
        deadline = time.monotonic() + 10
        while not ping():
            expect(time.monotonic() < deadline, "store: redis-server did not answer")
            time.sleep(0.05)
        ini = (b";--threadcount=1\r\n;--threadblock=true\r\n;--threadprotecttype=.bin\r\n"
               b";--threadstore=redis://127.0.0.1:%d\r\n" % port)
        inst = Install(ctx.wine, ctx.demo, "store", ini=ini)
        request = {"url": "/files/large.bin", "host": "site.test", "port": "80", "addr": "192.0.2.7",
                   "referer": "http://site.test/page.html", "conn": 1}
        for mode, library in (("in process", None), ("kestrano.dll", ctx.dll)):
            def started(name, runs):
                # The connections of runs that ended go first, so that this
                # run's own pool is what is counted: a run that decides
                # alone proves nothing.
                if runs == 1:
                    wait_clients(lambda n, ready: n == 1, "%s: the ended runs' connections to close" % name)
                before = clients()[1]
                p = Process(ctx, inst, name, library=library)
                # Loading never waits for the store: a request that is not
                # about the limit, then until this run has a connection of
                # its own that is ready (its pool's first; it grows as
                # requests need) beside the `runs` - 1 others still running.
                p.ask({"url": "/index.html", "host": "site.test", "port": "80", "addr": "192.0.2.1"})
                wait_clients(lambda n, ready: ready >= before + 1, "%s: the pool to connect" % name)
                # One more round trip through the run, so that it has read
                # the replies the server has just been seen to answer.
                p.ask({"url": "/index.html", "host": "site.test", "port": "80", "addr": "192.0.2.1"})
                return p

            def ended(p):
                p.proc.stdin.close()
                p.proc.stdin = None
                out, err = p.proc.communicate(timeout=120)
                expect(p.proc.returncode == 0, "store: %s exit %d, stderr %r" % (p.name, p.proc.returncode, err))
                return out, err

            first = started("first run", 1)
            first.ask(dict(request, end=False))
            expect(first.results[-1]["status"] == "continue", "store (%s): the first run was not admitted: %r"
                   % (mode, first.results[-1]))
            second = started("second run", 2)
            second.ask(request)
            if second.results[-1]["status"] != "finished":
                seen = clients()
                out, err = ended(second)
                out1, err1 = ended(first)
                # What each run said of its store at unload tells which
                # one decided alone.
                raise Failure("store (%s): the second run was not refused: %r; the store's clients (all, ready) %r;"
                              " the second run's output %r, stderr %r; the first run's output %r, stderr %r"
                              % (mode, second.results[-1], seen, out, err, out1, err1))
            ended(second)
            ended(first)
            third = started("third run", 1)
            third.ask(request)
            expect(third.results[-1]["status"] == "continue", "store (%s): the third run was not admitted: %r"
                   % (mode, third.results[-1]))

            # What a covered request takes with the store answering, for the
            # figure below.
            answered = []
            for k in range(3):
                start = time.monotonic()
                third.ask(dict(request, addr="192.0.2.%d" % (10 + k), conn=10 + k, end=False))
                answered.append((time.monotonic() - start) * 1000)
            # Frozen: decided locally, within the timeout and a margin.
            redis.send_signal(signal.SIGSTOP)
            try:
                delays = []
                # The admission alone: each download ends after the thaw,
                # so that its release is not timed with it.
                for k in range(3):
                    start = time.monotonic()
                    third.ask(dict(request, addr="192.0.2.%d" % (20 + k), conn=20 + k, end=False))
                    delays.append((time.monotonic() - start) * 1000)
                    expect(third.results[-1]["status"] == "continue",
                           "store (%s): a request while the store was frozen: %r" % (mode, third.results[-1]))
            finally:
                redis.send_signal(signal.SIGCONT)
            third.proc.stdin.write(requests_text([{"conn": c, "end": True} for c in (10, 11, 12, 20, 21, 22)]))
            ended(third)
            print("     store (%s): requests while the store was frozen took %s ms (timeout %d ms; %s ms answered)"
                  % (mode, ", ".join("%.0f" % d for d in delays), STORE_TIMEOUT_MS,
                     ", ".join("%.0f" % d for d in answered)), flush=True)
            expect(max(delays) < STORE_TIMEOUT_MS + STORE_MARGIN_MS,
                   "store (%s): a request waited %.0f ms for a frozen store" % (mode, max(delays)))
            ctx.passed("store (%s): runs share the limit; a frozen store is waited for at most the timeout" % mode)
        # kestrano-try.exe check --store connects as the filter does, each
        # step a line; a store that is not there fails at the connection.
        ini_path = ctx.wine.windows_path(os.path.join(inst.inidir, "kestrano.ini"))
        status, stdout, stderr, _ = ctx.wine.run(ctx.tool, ["check", "--store", "--ini", ini_path], b"")
        out = stdout.decode("utf-8", "replace") if isinstance(stdout, bytes) else stdout
        expect(status == 0 and "store: ROLE: ok (master)" in out and "store: every step passed" in out,
               "store: check --store on a good store: exit %d, %r %r" % (status, out, stderr))
        print("     " + out.strip().replace("\n", "\n     "), flush=True)
        redis.kill()
        redis.wait()
        status, stdout, stderr, _ = ctx.wine.run(ctx.tool, ["check", "--store", "--ini", ini_path], b"")
        out = stdout.decode("utf-8", "replace") if isinstance(stdout, bytes) else stdout
        # The reason comes through Winsock's error, mapped by the client
        # library: a closed loopback port is refused at once under Wine.
        expect(status == 1 and re.search(r"store: connect: failed: 127\.0\.0\.1:\d+: refused: ", out) is not None
               and "store: failed at connect" in out,
               "store: check --store on no store: exit %d, %r %r" % (status, out, stderr))
        ctx.passed("store: check --store passes on the store and fails at the connection without it, refused")
    finally:
        redis.send_signal(signal.SIGCONT)
        redis.kill()
        redis.wait()


# ------------------------------------------------------------ the harness

def run_harness(ctx):
    """The readers of Wine's output, on texts made here, so that a fault in
    them cannot pass for a pass of the filter."""
    import wine_run
    from wine_support import split_debugstr

    # Wine's lines, and the texts and own standard error they stand for.
    splits = [
        (b'0124:warn:debugstr:OutputDebugStringA "iis 5\\n"\n', [b"iis 5\n"], b""),
        (b'3\n0124:warn:debugstr:OutputDebugStringA ">1"\nkestrano-try: x\n', [b">1"], b"3\nkestrano-try: x\n"),
        (b'00a8:warn:debugstr:OutputDebugStringA "a\\x01\\xc8\\xd5\\t\\r\\n\\\\\\"b"\n',
         [b'a\x01\xc8\xd5\t\r\n\\"b'], b""),
        (b'0124:warn:debugstr:OutputDebugStringA ""\n', [b""], b""),
        (b'0124:warn:debugstr:OutputDebugStringW "x"\n', [], b'0124:warn:debugstr:OutputDebugStringW "x"\n'),
    ]
    for stderr, texts, own in splits:
        got = split_debugstr(stderr)
        expect(got == (texts, own), "harness: %r read as %r, expected %r" % (stderr, got, (texts, own)))
    try:
        split_debugstr(b'0124:warn:debugstr:OutputDebugStringA "xxx"...\n')
        raise Failure("harness: a text that Wine cut short passed")
    except WineError:
        pass

    result = b'{"status": "finished", "debug": ["a"]}\n'
    # arguments, exit, stdout, own stderr, the debugger's texts, whether they agree
    checks = [
        (["--filter", "k.dll"], 0, result, b"2\n>1\niis 5\n", [b"2", b">1", b"iis 5\n", b"a"], True),
        (["--filter", "k.dll"], 0, result, b"2\n>1\niis 5\n", [b"2", b">1", b"iis 5\n"], False),
        (["--filter", "k.dll"], 0, result, b"2\n>1\niis 5\n", [b"2", b">1", b"iis 6\n", b"a"], False),
        (["--filter", "k.dll"], 0, result, b"iis 5\n", [b"a", b"a", b"iis 5\n"], False),
        (["--filter", "k.dll"], 0, result, b"iis 5\n", [b"a", b"iis 5\n"], True),  # sent at the unload
        (["--filter", "k.dll"], 1, b'{"load": "refused", "debug": ["NO ini\\n"]}\n',
         b"NO ini\nkestrano-try: refused\n", [b"NO ini\n"], True),
        (["--filter", "k.dll"], 1, b'{"load": "refused", "debug": ["NO ini\\n"]}\n',
         b"NO ini\nkestrano-try: refused\n", [], False),
        ([], 0, result, b"iis 5\n", [], True),
        ([], 0, result, b"iis 5\n", [b"iis 5\n"], False),
    ]
    for arguments, status, stdout, own, seen, agree in checks:
        problem = wine_run.check(arguments, status, stdout, own, seen)
        expect((problem is None) == agree, "harness: %r with %r: %s" % (seen, stdout, problem or "agreed"))
    ctx.passed("harness: Wine's debugger lines and the tool's reports are read right")

    # A run Wine ended before it began is started once more and noted; a
    # failure that says anything, another status, or a program that may end
    # silently is taken as it came. The stand-in counts its own starts.
    from wine_support import RERUN_LOG, run_to_end
    # what the stand-in does on its first start and on later ones, rerun, then
    # (status, stdout, starts, lines noted)
    reruns = [
        ("exit 1", "echo ok", True, (0, b"ok\n", 2, 1)),
        ("exit 1", "exit 1", True, (1, b"", 2, 1)),
        ("exit 1", "echo ok", False, (1, b"", 1, 0)),
        ("echo why >&2; exit 1", "echo ok", True, (1, b"", 1, 0)),
        ("echo partial; exit 1", "echo ok", True, (1, b"partial\n", 1, 0)),
        ("exit 2", "echo ok", True, (2, b"", 1, 0)),
    ]
    scratch = tempfile.mkdtemp(prefix="kestrano-rerun-")
    try:
        for first, later, rerun, want in reruns:
            starts = os.path.join(scratch, "starts")
            log = os.path.join(scratch, RERUN_LOG)
            for path in (starts, log):
                if os.path.exists(path):
                    os.remove(path)
            script = 'echo >> "%s"; if [ "$(wc -l < "%s")" -eq 1 ]; then %s; else %s; fi' % (starts, starts, first,
                                                                                            later)
            env = dict(os.environ, WINEPREFIX=scratch)
            r = run_to_end(["sh", "-c", script], env, rerun=rerun)
            with open(starts) as f:
                started = len(f.readlines())
            noted = 0
            if os.path.exists(log):
                with open(log) as f:
                    noted = len(f.readlines())
            got = (r.returncode, r.stdout, started, noted)
            expect(got == want, "harness: %r then %r (rerun %s) gave %r, expected %r" % (first, later, rerun, got,
                                                                                      want))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    ctx.passed("harness: only a run Wine ended before it began is started again, once, and noted")


# ------------------------------------------------------------ main

class Context:
    def __init__(self, args):
        self.source = os.path.abspath(args.source)
        self.build = os.path.abspath(args.build)
        self.quick = args.quick
        self.wine = Wine(args.arch)
        self.demo = os.path.join(self.source, "demo")
        self.tool = os.path.join(self.build, "tools", "kestrano-try", "kestrano-try.exe")
        self.report = os.path.join(self.build, "tools", "kestrano-report", "kestrano-report.exe")
        self.dll = os.path.join(self.build, "src", "kestrano.dll")
        self.atom_probe = os.path.join(self.build, "tests", "windows", "kestrano_win32_tests.exe")
        self.count = 0

    def atom_exists(self):
        """Whether the log atom is in the machine's global atom table, as
        another process sees it."""
        # Not found is status 1 with nothing written: never a run to repeat.
        status, _, _, _ = self.wine.run(self.atom_probe, ["--find-atom", LOG_ATOM], debugstr=False, rerun=False)
        if status not in (0, 1):
            raise WineError("the atom probe failed with %d" % status)
        return status == 0

    def passed(self, label):
        self.count += 1
        print("ok   %s [%s]" % (label, self.wine.arch), flush=True)


def run_report(ctx):
    """The report's own fixture, written here by the Windows filter and read
    by the Windows report: the texts must be those the Linux test expects."""
    report_dir = os.path.join(ctx.source, "tools", "kestrano-report")
    sys.path.insert(0, report_dir)
    import report_fixture
    logs = []
    for name, ini, runs in (
            ("report-gallery", report_fixture.GALLERY_INI,
             (report_fixture.gallery_day1_morning(), report_fixture.gallery_day1_afternoon_and_day2())),
            ("report-photos", report_fixture.PHOTOS_INI, (report_fixture.photos_day2(),))):
        inst = Install(ctx.wine, ctx.demo, name, ini=ini.replace("\n", "\r\n").encode())
        for requests in runs:
            status, _, err, _ = ctx.wine.run(ctx.tool, inst.arguments(now=requests[0]["now"]),
                                             stdin=requests_text(requests), debugstr=False, timeout=300)
            expect(status == 0, "report: kestrano-try.exe for %s exited %d: %r" % (name, status, err))
        logs.append(inst.logdir)
    cut = os.path.join(logs[0], "Kestrano2024_05_07.htm")
    expect(os.path.exists(cut), "report: no second-day file of the gallery in %r" % os.listdir(logs[0]))
    with open(cut, "r+b") as f:
        f.truncate(os.path.getsize(cut) - report_fixture.CUT_BYTES)
    for label, args, expected in (("text", [], "report.txt"), ("JSON", ["--json"], "report.json")):
        status, out, err, _ = ctx.wine.run(ctx.report, args + [ctx.wine.windows_path(d) for d in logs],
                                           debugstr=False)
        expect(status == 0, "report: kestrano-report.exe (%s) exited %d: %r" % (label, status, err))
        with open(os.path.join(report_dir, "testdata", expected), "rb") as f:
            want = f.read()
        got = out.replace(b"\r\n", b"\n")
        expect(got == want, "report: the %s report differs from %s:\n%s" % (label, expected, got.decode(errors="replace")))
        ctx.passed("report: kestrano-report.exe reads the day files kestrano-try.exe wrote (%s)" % label)


def run_check(ctx):
    """kestrano-try.exe check on option files, as on Linux: a misspelt option
    is an error with the nearest name and exit status 1, a published key an
    error, a good file one line that says it is clean."""
    root = ctx.wine.scratch("check")
    cases = [
        ("misspelt", ";--blocklink=true\r\n;--secureport=true\r\n;--protectype=.jpg\r\n", 1,
         ":3: error: ';--protectype=' is no option: the line is a comment; fix: write ;--protecttype="),
        ("clean", ";--blocklink=true\r\n;--secureport=true\r\n;--protecttype=.jpg|.png\r\n", 0, None),
        ("published key", ";--blocklink=true\r\n;--secureport=true\r\n;--superkey=demo-site-key-change-me\r\n", 1,
         ":3: error: ';--superkey=' is a key published with Kestrano"),
    ]
    for name, text, want_status, want_finding in cases:
        ini = os.path.join(root, name + ".ini")
        with open(ini, "w", newline="") as f:
            f.write(text)
        status, stdout, stderr, _ = ctx.wine.run(ctx.tool, ["check", "--ini", ctx.wine.windows_path(ini)], b"")
        out = stdout.decode("utf-8", "replace") if isinstance(stdout, bytes) else stdout
        label = "check %s option file" % name
        expect(status == want_status, "%s: exit %d, expected %d; %r %r" % (label, status, want_status, out, stderr))
        if want_finding is None:
            expect(out.strip().endswith(": clean: no findings, the filter loads and every option does what it says")
                   and len(out.strip().splitlines()) == 1, "%s: findings %r" % (label, out))
        else:
            expect(want_finding in out, "%s: %r lacks %r" % (label, out, want_finding))
        ctx.passed(label)


URLMAP_INI = b";--threadblock=true\r\n;--threadprotecttype=.bin\r\n;--protecttype=.jpeg\r\n;--blocklink=true\r\n"


def run_urlmap(ctx):
    """The file the server opens, named by its short form or through a
    folder spelt with a trailing dot: the filter reads the path as the
    system opens it and asks for the long form (GetLongPathNameW) before
    it decides."""
    inst = Install(ctx.wine, ctx.demo, "urlmap", ini=URLMAP_INI)
    site = os.path.join(inst.root, "site")
    for rel in (("files", "largefile.bin"), ("images", "lake-photograph.jpeg")):
        os.makedirs(os.path.join(site, rel[0]), exist_ok=True)
        with open(os.path.join(site, *rel), "wb") as f:
            f.write(b"content of " + rel[1].encode())
    long_bin = ctx.wine.windows_path(os.path.join(site, "files", "largefile.bin"))
    long_jpeg = ctx.wine.windows_path(os.path.join(site, "images", "lake-photograph.jpeg"))
    shorts = []
    for path in (long_bin, long_jpeg):
        status, out, err, _ = ctx.wine.run(ctx.atom_probe, ["--short-name", path], debugstr=False)
        expect(status == 0, "urlmap: no short name for %s (%d): %r" % (path, status, err))
        shorts.append(out.decode().strip())
    short_bin, short_jpeg = shorts
    short_bin_name = short_bin.rsplit("\\", 1)[-1]
    expect(short_bin_name.lower() != "largefile.bin" and short_jpeg.lower().endswith(".jpe"),
           "urlmap: the prefix gave no short names: %r %r" % (short_bin, short_jpeg))
    events = [
        {"url": "/files/largefile.bin", "host": "site.test", "port": "80", "addr": "192.0.2.7", "conn": 1,
         "end": False, "physical": long_bin},
        {"url": "/files/" + short_bin_name, "host": "site.test", "port": "80", "addr": "192.0.2.7", "conn": 2,
         "physical": short_bin},
        # A folder spelt as the system still opens it is the same folder.
        {"url": "/get/large", "host": "site.test", "port": "80", "addr": "192.0.2.7", "conn": 4,
         "physical": long_bin.replace("\\files\\", "\\files.\\")},
        {"url": "/get/photo", "host": "site.test", "port": "80", "addr": "192.0.2.7", "conn": 3,
         "referer": "http://other.test/", "physical": short_jpeg},
        {"url": "/get/photo", "host": "site.test", "port": "80", "addr": "192.0.2.7", "conn": 3,
         "referer": "http://site.test/", "physical": short_jpeg},
        {"conn": 1, "end": True},
        {"url": "/files/" + short_bin_name, "host": "site.test", "port": "80", "addr": "192.0.2.7", "conn": 2,
         "physical": short_bin},
    ]
    want = [("continue", 0), ("finished", b"HTTP/1.1 400 OK"), ("finished", b"HTTP/1.1 400 OK"),
            ("finished", b"HTTP/1.1 200 OK"), ("continue", 0), ("continue", 0)]
    for mode in ("in-process", "library"):
        status, out, err, _ = ctx.wine.run(ctx.tool, inst.arguments(library=ctx.dll if mode == "library" else None),
                                           stdin=requests_text(events), debugstr=False, timeout=300)
        expect(status == 0, "urlmap (%s): kestrano-try.exe exited %d: %r" % (mode, status, err))
        lines = output_lines(out)
        expect(len(lines) == len(want), "urlmap (%s): %d lines: %r" % (mode, len(lines), lines))
        for line, (state, head) in zip(lines, want):
            sent = base64.b64decode(line.get("response_base64", ""))
            expect(line["status"] == state and (head == 0 and not sent or head != 0 and sent.startswith(head)),
                   "urlmap (%s): %r, expected %s %r" % (mode, {k: line[k] for k in ("status", "url")}, state, head))
        ctx.passed("urlmap: a short name, or a folder spelt 'files.', meets the long name's slot; the long type "
                   "shows (%s)" % mode)


SUITES = {"harness": run_harness, "startup": run_startup, "log": run_log, "processes": run_processes, "cases": run_request_cases,
          "store": run_store, "check": run_check, "report": run_report, "urlmap": run_urlmap}
QUICK = ("harness", "startup", "log", "cases", "check", "urlmap")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--arch", choices=["x64", "x86"], required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("suites", nargs="*", help="suites to run (default: all)")
    args = parser.parse_args()
    ctx = Context(args)
    for path in (ctx.tool, ctx.dll, ctx.atom_probe, ctx.report):
        if not os.path.exists(path):
            print("FAIL missing %s" % path)
            return 1
    names = args.suites or (QUICK if args.quick else list(SUITES))
    failed = 0
    for name in names:
        try:
            SUITES[name](ctx)
        except (Failure, WineError, subprocess.TimeoutExpired) as e:
            failed += 1
            print("FAIL %s [%s]\n%s" % (name, args.arch, e), flush=True)
    print("%d checks passed, %d suites failed [%s]" % (ctx.count, failed, args.arch))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
