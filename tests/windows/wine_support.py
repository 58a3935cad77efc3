"""Running the Windows programs under Wine for the tests.

Wine keeps a whole Windows machine in its prefix ($WINEPREFIX): drive C: is
the directory drive_c of the prefix, every other path of this machine is
reachable as Z:, and the registry, the global atom table and named mutexes
live in the prefix's wineserver, shared by every program started in it, as
on one Windows machine.

Debugger output. Started with WINEDEBUG=+debugstr, Wine writes every text a
program sends with OutputDebugStringA to standard error as one line:

    0124:warn:debugstr:OutputDebugStringA "iis 5\\n"

with the text escaped (\\n, \\r, \\t, \\", \\\\ and \\xNN). These lines are
what a debugger attached to the web server would see, so the tests read the
filter's debugger texts from them.
"""

import os
import re
import subprocess

DEBUGSTR = re.compile(rb'^[0-9a-f]{4,}:warn:debugstr:OutputDebugStringA "(.*)"(\.\.\.)?\r?$')
ESCAPES = {ord("n"): b"\n", ord("r"): b"\r", ord("t"): b"\t", ord('"'): b'"', ord("\\"): b"\\",
           ord("a"): b"\a", ord("b"): b"\b", ord("f"): b"\f", ord("v"): b"\v", ord("0"): b"\0"}


class WineError(Exception):
    pass


def unescape(text):
    """The bytes of a text as Wine's debug channel escaped them."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != ord("\\") or i + 1 >= len(text):
            out.append(c)
            i += 1
            continue
        nxt = text[i + 1]
        if nxt == ord("x") and i + 4 <= len(text):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif nxt in ESCAPES:
            out += ESCAPES[nxt]
            i += 2
        else:
            out.append(nxt)
            i += 2
    return bytes(out)


def split_debugstr(stderr):
    """Splits a program's standard error into the debugger texts Wine
    reported (in order, as bytes) and the program's own standard error."""
    texts = []
    own = bytearray()
    for line in stderr.splitlines(keepends=True):
        m = DEBUGSTR.match(line.rstrip(b"\n"))
        if m is None:
            own += line
            continue
        if m.group(2):
            raise WineError("a debugger text longer than Wine shows was cut: %r" % line)
        texts.append(unescape(m.group(1)))
    return texts, bytes(own)


# Rarely, Wine ends a program it was asked to start with status 1 before
# the program has written a byte: no output, no error, not even the
# filter's first debugger text. kestrano-try.exe has done it once in a whole
# test run, and regedit twice in a few thousand starts on a loaded machine.
# None of the programs run through here ends that way by itself (each says
# why it failed; the atom probe, which may, asks for no rerun), so such a
# run is started once more and noted in RERUN_LOG, which the run's script
# prints at its end: a rerun is never silent.
RERUN_LOG = "kestrano-reruns.log"


def run_to_end(cmd, env, stdin=b"", timeout=120, rerun=True):
    """subprocess.run of a Wine program with its output captured. With
    `rerun`, a run that Wine ended at once with status 1 and nothing
    written is started again, once."""
    def start():
        return subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                              timeout=timeout)
    r = start()
    if rerun and r.returncode == 1 and not r.stdout and not r.stderr:
        prefix = env.get("WINEPREFIX")
        if prefix:
            with open(os.path.join(prefix, RERUN_LOG), "a") as log:
                log.write("ended with status 1 before writing anything, started again: %s\n" % " ".join(cmd))
        r = start()
    return r


def launcher(env):
    """How to start a program of the architecture that `env` is made for.

    A program of the other architecture than the loader's is started by Wine
    through start.exe, which then shares the program's standard input: a
    request written into that pipe can go to start.exe instead of the
    program. Each program is therefore started by the loader of its own
    architecture: the 64-bit loader (named by WINELOADER) for x64, `wine`
    for x86."""
    loader = env.get("WINELOADER")
    return [loader] if loader else ["wine"]


class Wine:
    """The prefix of this run, for programs of one architecture (x64 or x86)."""

    def __init__(self, arch):
        if "WINEPREFIX" not in os.environ:
            raise WineError("WINEPREFIX is not set: scripts/test-windows prepares the prefix")
        self.arch = arch
        self.prefix = os.path.abspath(os.environ["WINEPREFIX"])
        self.drive_c = os.path.join(self.prefix, "drive_c")
        # Debian's `wine` runs 32-bit programs (regedit among them) with the
        # 32-bit loader once wine32 is installed, and a 32-bit regedit writes
        # the 32-bit view of SOFTWARE. The x64 filter reads the 64-bit view,
        # so its registry goes in through the 64-bit loader.
        loader64 = "/usr/lib/wine/wine64"
        self.loader64 = loader64 if os.access(loader64, os.X_OK) else None

    def windows_path(self, path):
        """The path of this machine as a Windows program names it."""
        path = os.path.abspath(path)
        if path == self.drive_c or path.startswith(self.drive_c + os.sep):
            rest = path[len(self.drive_c):]
            return "C:" + (rest.replace("/", "\\") or "\\")
        return "Z:" + path.replace("/", "\\")

    def scratch(self, *parts):
        """A directory on drive C: for this architecture's tests."""
        path = os.path.join(self.drive_c, "kestrano-tests", self.arch, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def environment(self, debugstr=False):
        env = dict(os.environ)
        env["TZ"] = "UTC"
        env["LC_ALL"] = "C"
        env["WINEDEBUG"] = "-all,+debugstr" if debugstr else "-all"
        env.pop("KESTRANO_REGISTRY", None)
        env.pop("WINELOADER", None)
        if self.arch == "x64" and self.loader64:
            env["WINELOADER"] = self.loader64
        return env

    def command(self, program, arguments):
        return launcher(self.environment()) + [self.windows_path(program)] + list(arguments)

    def import_registry(self, reg_path):
        """Imports a file in the registry export format with regedit /s into
        the view of the registry that this architecture's filter reads."""
        env = self.environment()
        if self.arch == "x64":
            cmd = launcher(env) + ["regedit", "/s", self.windows_path(reg_path)]
        else:
            cmd = ["wine", r"C:\windows\syswow64\regedit.exe", "/s", self.windows_path(reg_path)]
        r = run_to_end(cmd, env)
        if r.returncode != 0:
            raise WineError("regedit /s %s failed (%d): %r" % (reg_path, r.returncode, r.stderr))

    def run(self, program, arguments, stdin=b"", debugstr=True, timeout=120, rerun=True):
        """Runs a program to its end. Returns (exit status, standard output,
        the program's own standard error, the debugger texts). A program
        that may end with status 1 and write nothing passes rerun=False
        (see run_to_end)."""
        r = run_to_end(self.command(program, arguments), self.environment(debugstr), stdin, timeout, rerun)
        texts, own = split_debugstr(r.stderr)
        return r.returncode, r.stdout, own, texts


def write_registry_file(path, text):
    """Registry export files are read with CR LF line ends."""
    with open(path, "w", encoding="utf-8", newline="\r\n") as f:
        f.write(text)


class WineStyle:
    """The path style of the request-case runner (tests/cases/run_cases.py)
    for a run under Wine: Windows paths on drive C:, the registry imported
    into the prefix with regedit, and the tool started through
    wine_run.py, which checks its debugger texts against Wine's."""

    separator = "\\"
    compare_stderr = True

    def __init__(self, wine, python):
        self.wine = wine
        self.name = "wine-" + wine.arch
        self.python = python
        self.wrapper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine_run.py")

    def tool_path(self, path):
        return self.wine.windows_path(path)

    def directory(self, path):
        return self.tool_path(path).rstrip("\\") + "\\"

    def install_registry(self, reg_path, text):
        write_registry_file(reg_path, text)
        self.wine.import_registry(reg_path)
        return self.tool_path(reg_path)

    def command(self, tool, arguments):
        return [self.python, self.wrapper, tool] + list(arguments)

    def environment(self, runtime_dir):
        return self.wine.environment(debugstr=True)
