#!/usr/bin/env python3
"""Request cases: whole installations driven through kestrano-try.

Each case is a directory:

  kestrano.ini      the option file (left out: the installation has none)
  requests.jsonl    the tool's input, one request a line
  expected.jsonl    the tool's output, one JSON object a line (see below)
  args              optional: more options for the tool, e.g. --now ...
  major             optional: the IIS MajorVersion of the registry (default 5)
  omit              optional: body files (x.gif, x.htm, t.htm) not installed
  bodies/           optional: the case's own body files, in place of demo/
  initial-log/      optional: files in the log directory before the run
  expected-log/     optional: every file of the log directory after the run,
                    byte for byte
  expected-stderr   optional: the tool's standard error, byte for byte
  exit              optional: the tool's exit status (default 0)

An expected line is compared with the tool's line as a JSON value. For a
request line, "debug" defaults to [] and "response" stands for the bytes
sent: "" (nothing, the default), or HEAD+BODY where HEAD is image, page or
limit (the three response heads) and BODY a body file of the installation,
e.g. "image+x.gif"; the runner turns it into response_length and
response_base64.

Clock. A case that sets the clock (--now in args, or "now" in a request) is
compared exactly, log times included. Such a case cannot run against a
loaded library, which keeps the real clock, so in library mode it is
skipped (exit 77). A case that does not set the clock runs in both modes,
and its log files are compared with the date in their names and every time
stamp in them masked.

The installation is written by Installation with a PathStyle, which says
how the tool is started, how paths are written for it and how the registry
reaches it. PosixStyle is the one here; a Windows run supplies its own.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77

HEADS = {
    "image": b"HTTP/1.1 200 OK\r\nServer: Kestrano by Voskline\r\nCache-control: private; expires=0\r\n"
             b"Content-Type: image/gif\r\n\r\n",
    "page": b"HTTP/1.1 200 OK\r\nServer: Kestrano by Voskline\r\nCache-control: private; expires=0\r\n"
            b"Content-Type: text/html\r\n\r\n",
    "limit": b"HTTP/1.1 400 OK\r\nServer: Kestrano by Voskline\r\nCache-control: private; expires=0\r\n"
             b"Content-Type: text/html\r\n\r\n",
}
BODY_FILES = ("x.gif", "x.htm", "t.htm")
DEFAULT_SALT = "k8e51Sa1tQ7z"


class CaseFailure(Exception):
    pass


# ------------------------------------------------------------ path styles

class PosixStyle:
    """Paths, the registry and the tool as on this machine."""

    name = "posix"
    separator = "/"
    compare_stderr = True

    def tool_path(self, path):
        """A path of this machine as the tool must be given it."""
        return path

    def directory(self, path):
        """A directory as the registry holds it: with a trailing separator."""
        return self.tool_path(path).rstrip(self.separator) + self.separator

    def install_registry(self, reg_path, text):
        """Makes `text` (registry export format) the registry the filter
        reads; returns the value for --registry."""
        with open(reg_path, "w", encoding="utf-8", newline="\r\n") as f:
            f.write(text)
        return self.tool_path(reg_path)

    def command(self, tool, arguments):
        return [tool] + arguments

    def environment(self, runtime_dir):
        env = dict(os.environ)
        env["TZ"] = "UTC"
        env["LC_ALL"] = "C"
        # Global atoms and named mutexes of this run only.
        env["KESTRANO_RUNTIME_DIR"] = runtime_dir
        env.pop("KESTRANO_REGISTRY", None)
        return env


def reg_string(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def registry_text(major, inidir, logpath):
    return "\n".join([
        "Windows Registry Editor Version 5.00",
        "",
        r"[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\W3SVC\Parameters]",
        '"MajorVersion"=dword:%08x' % major,
        "",
        r"[HKEY_LOCAL_MACHINE\SOFTWARE\DRAVOMELKINS\Kestrano]",
        '"inidir"=' + reg_string(inidir),
        '"logpath"=' + reg_string(logpath),
        "",
    ])


class Installation:
    """A temporary installation: the installation directory with the option
    file and the bodies, the log directory, the registry, and a runtime
    directory of its own."""

    def __init__(self, root, style, demo_dir, ini=None, major=5, omit=(), bodies_dir=None, initial_log=None):
        self.root = root
        self.style = style
        self.inidir = os.path.join(root, "inst")
        self.logdir = os.path.join(root, "log")
        self.runtime = os.path.join(root, "runtime")
        for d in (self.inidir, self.logdir, self.runtime):
            os.makedirs(d)
        if ini is not None:
            with open(os.path.join(self.inidir, "kestrano.ini"), "wb") as f:
                f.write(ini)
        for name in BODY_FILES:
            if name in omit:
                continue
            source = os.path.join(bodies_dir, name) if bodies_dir else None
            if not source or not os.path.exists(source):
                source = os.path.join(demo_dir, name)
            shutil.copyfile(source, os.path.join(self.inidir, name))
        if initial_log:
            for name in os.listdir(initial_log):
                shutil.copyfile(os.path.join(initial_log, name), os.path.join(self.logdir, name))
        text = registry_text(major, style.directory(self.inidir), style.directory(self.logdir))
        self.registry = style.install_registry(os.path.join(root, "kestrano.reg"), text)

    def body(self, name):
        with open(os.path.join(self.inidir, name), "rb") as f:
            return f.read()

    def log_files(self):
        out = {}
        for name in sorted(os.listdir(self.logdir)):
            with open(os.path.join(self.logdir, name), "rb") as f:
                out[name] = f.read()
        return out

    def run(self, tool, arguments, stdin_bytes, timeout=60):
        cmd = self.style.command(tool, ["--registry", self.registry] + arguments)
        return subprocess.run(cmd, input=stdin_bytes, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=self.style.environment(self.runtime), timeout=timeout)


# ------------------------------------------------------------ cases

def read_optional(path, binary=False):
    if not os.path.exists(path):
        return None
    with open(path, "rb" if binary else "r", encoding=None if binary else "utf-8") as f:
        return f.read()


def json_lines(text, what):
    out = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        try:
            out.append(json.loads(line))
        except json.JSONDecodeError as e:
            raise CaseFailure("%s line %d is not JSON: %s" % (what, number, e))
    return out


def expand_expected(line, installation):
    """The tool's line that an expected line stands for."""
    if "load" in line or line.get("status") == "unseen":
        return line
    want = dict(line)
    want.setdefault("debug", [])
    response = want.pop("response", "")
    if "response_base64" not in want:
        sent = b""
        if response:
            head, _, body = response.partition("+")
            if head not in HEADS or not body:
                raise CaseFailure("expected response %r is not HEAD+BODY" % response)
            sent = HEADS[head] + installation.body(body)
        want["response_length"] = len(sent)
        want["response_base64"] = base64.b64encode(sent).decode("ascii")
    return want


def describe_difference(number, want, got):
    lines = ["output line %d differs:" % number]
    for key in sorted(set(want) | set(got)):
        if want.get(key) != got.get(key):
            w, g = want.get(key), got.get(key)
            if key == "response_base64":
                w = base64.b64decode(w or "")[:160]
                g = base64.b64decode(g or "")[:160]
            lines.append("  %s: expected %r, got %r" % (key, w, g))
    return "\n".join(lines)


def sets_clock(arguments, requests):
    return "--now" in arguments or any(
        a.startswith("--now=") for a in arguments) or any("now" in r for r in requests)


# The date in a log file's name, and every time stamp of its headings and
# lines: what the real clock decides.
MASKS = [
    (re.compile(rb"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"), b"YYYY-MM-DD hh:mm:ss"),
    (re.compile(rb"(?<=<br>)\d{2}:\d{2}:\d{2}\.\d{3}"), b"hh:mm:ss.mmm"),
]
NAME_MASK = (re.compile(r"^Kestrano\d{4}_\d{2}_\d{2}\.htm$"), "KestranoYYYY_MM_DD.htm")


def mask_log(files):
    out = {}
    for name, data in files.items():
        name = NAME_MASK[0].sub(NAME_MASK[1], name)
        for pattern, replacement in MASKS:
            data = pattern.sub(replacement, data)
        out[name] = data
    return out


def first_difference(a, b):
    for i in range(min(len(a), len(b))):
        if a[i] != b[i]:
            return i
    return min(len(a), len(b))


def compare_logs(want, got, masked):
    if masked:
        want, got = mask_log(want), mask_log(got)
    problems = []
    if sorted(want) != sorted(got):
        problems.append("log files: expected %s, got %s" % (sorted(want), sorted(got)))
    for name in sorted(set(want) & set(got)):
        if want[name] != got[name]:
            at = first_difference(want[name], got[name])
            problems.append("log file %s differs at byte %d (expected %d bytes, got %d):\n  expected %r\n  got      %r"
                            % (name, at, len(want[name]), len(got[name]),
                               want[name][max(0, at - 40):at + 80], got[name][max(0, at - 40):at + 80]))
    return problems


def run_case(case_dir, tool, mode, demo_dir, style=None, library=None, work_root=None):
    """Runs one case; returns None when it passed, SKIP when it does not
    apply to the mode, and raises CaseFailure otherwise."""
    style = style or PosixStyle()
    arguments = (read_optional(os.path.join(case_dir, "args")) or "").split()
    requests_text = read_optional(os.path.join(case_dir, "requests.jsonl")) or ""
    requests = json_lines(requests_text, "requests.jsonl")
    clock = sets_clock(arguments, requests)
    if mode == "library":
        if clock:
            print("skipped: the case sets the clock, which a loaded library does not share")
            return SKIP
        arguments = ["--filter", style.tool_path(library)] + arguments

    expected = json_lines(read_optional(os.path.join(case_dir, "expected.jsonl")) or "", "expected.jsonl")
    major = int((read_optional(os.path.join(case_dir, "major")) or "5").strip())
    omit = (read_optional(os.path.join(case_dir, "omit")) or "").split()
    want_exit = int((read_optional(os.path.join(case_dir, "exit")) or "0").strip())
    want_stderr = read_optional(os.path.join(case_dir, "expected-stderr"), binary=True)
    bodies = os.path.join(case_dir, "bodies")
    initial_log = os.path.join(case_dir, "initial-log")
    expected_log_dir = os.path.join(case_dir, "expected-log")

    root = tempfile.mkdtemp(prefix="kestrano-case-", dir=work_root)
    try:
        installation = Installation(
            root, style, demo_dir, ini=read_optional(os.path.join(case_dir, "kestrano.ini"), binary=True),
            major=major, omit=omit, bodies_dir=bodies if os.path.isdir(bodies) else None,
            initial_log=initial_log if os.path.isdir(initial_log) else None)
        result = installation.run(tool, arguments, requests_text.encode("utf-8"))
        problems = []
        if result.returncode != want_exit:
            problems.append("exit status %d, expected %d" % (result.returncode, want_exit))
        try:
            got = json_lines(result.stdout.decode("utf-8"), "output")
        except (CaseFailure, UnicodeDecodeError) as e:
            raise CaseFailure("%s\nstdout: %r\nstderr: %r" % (e, result.stdout, result.stderr))
        want = [expand_expected(line, installation) for line in expected]
        for number, (w, g) in enumerate(zip(want, got), 1):
            if w != g:
                problems.append(describe_difference(number, w, g))
        if len(want) != len(got):
            problems.append("%d output lines, expected %d" % (len(got), len(want)))
        if want_stderr is not None and style.compare_stderr and result.stderr != want_stderr:
            problems.append("standard error: expected %r, got %r" % (want_stderr, result.stderr))
        if os.path.isdir(expected_log_dir):
            want_logs = {}
            for name in os.listdir(expected_log_dir):
                with open(os.path.join(expected_log_dir, name), "rb") as f:
                    want_logs[name] = f.read()
            problems += compare_logs(want_logs, installation.log_files(), masked=not clock)
        if problems:
            problems.append("stderr of the run: %r" % result.stderr.decode("utf-8", "replace"))
            raise CaseFailure("\n".join(problems))
        return None
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ------------------------------------------------------------ signed links

def reference_link(url, key, addr, salt, date):
    """The signed link, computed here from the scheme itself: the digest of
    the file name with its lower-cased extension and the query, then key,
    address, salt and date; the token goes before the extension's dot."""
    q = url.find("?", 1)
    path, query = (url, "") if q < 0 else (url[:q], url[q:])
    dot = path.rfind(".")
    start = path.rfind("/") + 1
    extension = "".join(c.lower() if "A" <= c <= "Z" else c for c in path[dot:])  # ASCII letters only
    text = path[start:dot] + extension + query + key + addr + salt + date
    token = hashlib.md5(text.encode("utf-8")).hexdigest()
    return path[:dot] + token + path[dot:] + query


SIGN_INI = b";--superblock=true\n;--superprotecttype=.pdf|.jpg\n;--superkey=Round Trip Key\n;--blocklink=true\n"


def run_sign_roundtrip(tool, mode, demo_dir, style=None, library=None, work_root=None):
    """A link made by `kestrano-try sign` is accepted on its day for its
    address, and refused the next day and from another address."""
    style = style or PosixStyle()
    url = "/media/Clip.PDF?part=2"
    addr = "192.0.2.44"
    sign = [tool, "sign", "--key", "Round Trip Key", "--addr", addr]
    if mode == "in-process":
        sign += ["--date", "2024-05-07"]
    signed = subprocess.run(style.command(tool, sign[1:] + [url]), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=style.environment(tempfile.gettempdir()), timeout=60)
    if signed.returncode != 0:
        raise CaseFailure("sign failed: %r" % signed.stderr)
    link = signed.stdout.decode("utf-8").rstrip("\n")
    if not re.fullmatch(r"/media/Clip[0-9a-f]{32}\.PDF\?part=2", link):
        raise CaseFailure("sign printed %r" % link)
    plain = "/media/Clip.pdf?part=2"
    refused = ["finished", link]

    request = {"url": link, "host": "site.test", "port": "80", "referer": "http://site.test/"}
    if mode == "in-process":
        events = [
            (dict(request, addr=addr, now="2024-05-07T00:00:00"), ["continue", plain]),
            (dict(request, addr=addr, now="2024-05-07T23:59:59"), ["continue", plain]),
            (dict(request, addr="192.0.2.45"), refused),
            (dict(request), refused),
            (dict(request, addr=addr, now="2024-05-08T00:00:00"), refused),
        ]
        arguments = []
    else:
        events = [
            (dict(request, addr=addr), ["continue", plain]),
            (dict(request, addr="192.0.2.45"), refused),
        ]
        arguments = ["--filter", style.tool_path(library)]

    root = tempfile.mkdtemp(prefix="kestrano-sign-", dir=work_root)
    try:
        installation = Installation(root, style, demo_dir, ini=SIGN_INI)
        stdin = "".join(json.dumps(e) + "\n" for e, _ in events).encode("utf-8")
        result = installation.run(tool, arguments, stdin)
        if result.returncode != 0:
            raise CaseFailure("the run failed: %r" % result.stderr)
        got = json_lines(result.stdout.decode("utf-8"), "output")
        if len(got) != len(events):
            raise CaseFailure("%d output lines for %d requests" % (len(got), len(events)))
        image = HEADS["image"] + installation.body("x.gif")
        for number, ((event, (status, mapped)), line) in enumerate(zip(events, got), 1):
            sent = base64.b64decode(line["response_base64"])
            want_sent = image if status == "finished" else b""
            if line["status"] != status or line["url"] != mapped or sent != want_sent:
                raise CaseFailure("request %d (%s): expected %s %s, got %s %s with %d bytes sent"
                                  % (number, event, status, mapped, line["status"], line["url"], len(sent)))
        return None
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ------------------------------------------------------------ the tool itself

def tool_checks(tool, demo_dir, library, style=None, work_root=None):
    """The tool's own contract: refusals with clear errors and exit codes,
    and links that match the scheme computed independently here."""
    style = style or PosixStyle()
    failures = []
    root = tempfile.mkdtemp(prefix="kestrano-tool-", dir=work_root)
    try:
        installation = Installation(root, style, demo_dir, ini=b";--blocklink=true\n")
        request = b'{"url": "/a.jpg", "host": "site.test", "referer": "http://other.test/"}\n'
        lib = ["--filter", style.tool_path(library)]
        # name, arguments after --registry, stdin, exit, text on stderr, stdout lines
        runs = [
            ("library with --now", lib + ["--now", "2024-05-07T10:00:00"], request, 2, "--now cannot be used", 0),
            ("now field with a library", lib, request + b'{"url": "/b.jpg", "now": "2024-05-07T10:00:00"}\n', 2,
             "input line 2: \"now\" cannot be used", 1),
            ("invalid JSON", [], request + b"\n{\"url\": /a.jpg}\n", 2, "input line 3: invalid JSON", 1),
            ("not an object", [], b"[1, 2]\n", 2, "input line 1: a line must hold one JSON object", 0),
            ("wrong type", [], b'{"url": "/a.jpg", "conn": "1"}\n', 2, "input line 1: \"conn\" must be an integer", 0),
            ("misspelt field", [], b'{"url": "/a.jpg", "referrer": "x"}\n', 2, "input line 1: unknown field \"referrer\"",
             0),
            ("bad now", [], b'{"url": "/a.jpg", "now": "2024-02-30T10:00:00"}\n', 2, "input line 1: \"2024-02-30", 0),
            ("end line with request fields", [], b'{"conn": 3, "end": true, "host": "site.test"}\n', 2,
             "input line 1: an end-of-request line", 0),
            ("bad --now", ["--now", "2024-05-07 10:00:00"], request, 2, "--now \"2024-05-07 10:00:00\" is not", 0),
            ("missing library", ["--filter", style.tool_path(os.path.join(root, "none.so"))], request, 2,
             "cannot load", 0),
            ("end line prints nothing", [], b'{"conn": 3, "end": true}\n\n' + request, 0, "", 1),
        ]
        for name, arguments, stdin, want_exit, want_text, want_lines in runs:
            r = installation.run(tool, arguments, stdin)
            err = r.stderr.decode("utf-8", "replace")
            lines = [l for l in r.stdout.decode("utf-8", "replace").splitlines() if l.strip()]
            if r.returncode != want_exit or want_text not in err or len(lines) != want_lines:
                failures.append("%s: exit %d (expected %d), %d output lines (expected %d), stderr %r"
                                % (name, r.returncode, want_exit, len(lines), want_lines, err))
        no_registry = subprocess.run(style.command(tool, []), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=style.environment(installation.runtime), timeout=60)
        if no_registry.returncode != 2 or b"--registry FILE is needed" not in no_registry.stderr:
            failures.append("no --registry: exit %d, stderr %r" % (no_registry.returncode, no_registry.stderr))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    # name, sign arguments, URL; the expected link is computed from the scheme
    signs = [
        ("query and upper-case extension", ["--key", "Site Key 7", "--addr", "192.0.2.7", "--date", "2024-05-07"],
         "/pics/cat.JPG?size=2"),
        ("empty key", ["--key", "", "--addr", "192.0.2.7", "--date", "2024-12-31"], "/a/b/c.gif"),
        ("own salt", ["--key", "k", "--addr", "2001:db8::7", "--salt", "another salt", "--date", "2025-01-02"],
         "/x.mp3"),
        ("dot in a directory", ["--key", "k", "--addr", "192.0.2.7", "--date", "2024-05-07"], "/v1.2/file.tar.GZ?"),
        ("name is only the extension", ["--key", "k", "--addr", "192.0.2.7", "--date", "2024-05-07"], "/pics/.gif"),
    ]
    for name, arguments, url in signs:
        r = subprocess.run(style.command(tool, ["sign"] + arguments + [url]), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        values = dict(zip(arguments[::2], arguments[1::2]))
        want = reference_link(url, values["--key"], values["--addr"], values.get("--salt", DEFAULT_SALT),
                              values["--date"])
        got = r.stdout.decode("utf-8").rstrip("\n")
        if r.returncode != 0 or got != want:
            failures.append("sign %s: exit %d, printed %r, expected %r (stderr %r)"
                            % (name, r.returncode, got, want, r.stderr))

    refusals = [
        ("no extension", ["--key", "k", "--addr", "a", "/pics/cat"], "has no file extension"),
        ("dot only in a directory", ["--key", "k", "--addr", "a", "/v1.2/readme"], "has no file extension"),
        ("trailing slash", ["--key", "k", "--addr", "a", "/pics.jpg/"], "has no file extension"),
        ("key too long", ["--key", "k" * 64, "--addr", "a", "/a.jpg"], "the key has 64 bytes"),
        ("no address", ["--key", "k", "--addr", "", "/a.jpg"], "refuses every signed link without one"),
        ("address too long", ["--key", "k", "--addr", "1" * 46, "/a.jpg"], "the address has 46 characters"),
        ("link too long", ["--key", "k", "--addr", "a", "/" + "d" * 986 + ".jpg"], "the filter inspects at most 1022"),
        ("bad date", ["--key", "k", "--addr", "a", "--date", "2024-13-01", "/a.jpg"], "is not a date"),
        ("no key", ["--addr", "a", "/a.jpg"], "sign needs --key, --addr and a URL"),
    ]
    for name, arguments, want_text in refusals:
        r = subprocess.run(style.command(tool, ["sign"] + arguments), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        if r.returncode != 2 or want_text not in r.stderr.decode("utf-8", "replace") or r.stdout:
            failures.append("sign refusal %s: exit %d, stdout %r, stderr %r" % (name, r.returncode, r.stdout, r.stderr))
    # The longest link the filter inspects is still signed.
    longest = "/" + "d" * 985 + ".jpg"
    r = subprocess.run(style.command(tool, ["sign", "--key", "k", "--addr", "a", longest]), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    if r.returncode != 0 or len(r.stdout.decode().rstrip("\n")) != 1022:
        failures.append("sign of a 1022-character link: exit %d, %r" % (r.returncode, r.stderr))
    if failures:
        raise CaseFailure("\n".join(failures))
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the kestrano-try program")
    parser.add_argument("--demo", required=True, help="the directory of the demo bodies")
    parser.add_argument("--mode", choices=["in-process", "library"], default="in-process")
    parser.add_argument("--library", help="the filter library, for --mode library and the tool checks")
    parser.add_argument("--sign-roundtrip", action="store_true", help="run the signed-link round trip")
    parser.add_argument("--tool-checks", action="store_true", help="run the checks of the tool's own contract")
    parser.add_argument("cases", nargs="*", help="case directories")
    args = parser.parse_args()
    if args.mode == "library" and not args.library:
        parser.error("--mode library needs --library")

    jobs = []
    if args.sign_roundtrip:
        jobs.append(("sign round trip", lambda: run_sign_roundtrip(args.tool, args.mode, args.demo,
                                                                     library=args.library)))
    if args.tool_checks:
        jobs.append(("tool checks", lambda: tool_checks(args.tool, args.demo, args.library)))
    for case in args.cases:
        jobs.append((os.path.basename(os.path.normpath(case)),
                     lambda c=case: run_case(c, args.tool, args.mode, args.demo, library=args.library)))

    passed = failed = skipped = 0
    for name, job in jobs:
        try:
            outcome = job()
        except CaseFailure as e:
            failed += 1
            print("FAIL %s (%s)\n%s" % (name, args.mode, e))
            continue
        if outcome == SKIP:
            skipped += 1
            print("SKIP %s (%s)" % (name, args.mode))
        else:
            passed += 1
            print("ok   %s (%s)" % (name, args.mode))
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    if failed:
        return 1
    if skipped and not passed:
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
