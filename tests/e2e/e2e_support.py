"""What the end-to-end tests share: starting and stopping kestrano-host on a
free loopback port, curl and raw-socket requests, a filter installation in
a temporary directory, and reading the daily log."""

import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

HOST_EXE = os.environ.get("KESTRANO_HOST", "")
FILTER_LIB = os.environ.get("KESTRANO_FILTER", "")
PROBE_LIB = os.environ.get("KESTRANO_PROBE", "")
TRY_EXE = os.environ.get("KESTRANO_TRY", "")
BUILD_DIR = os.environ.get("KESTRANO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("KESTRANO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
ARTEFACTS = os.environ.get("KESTRANO_ARTEFACTS", os.path.join(tempfile.gettempdir(), "kestrano-e2e"))
DEMO_DIR = os.path.join(SOURCE_DIR, "demo")

# The heads of the prepared refusals, byte for byte.
IMAGE_HEAD = (b"HTTP/1.1 200 OK\r\nServer: Kestrano by Voskline\r\n"
              b"Cache-control: private; expires=0\r\nContent-Type: image/gif\r\n\r\n")
LIMIT_HEAD = (b"HTTP/1.1 400 OK\r\nServer: Kestrano by Voskline\r\n"
              b"Cache-control: private; expires=0\r\nContent-Type: text/html\r\n\r\n")

# The verdicts as the log writes them (GB2312 for the thread limit).
VERDICT_THREAD_LIMIT = "</a> <font color=red>线程限制拦截</font><br>".encode("gb2312")
VERDICT_SUPERBLOCK = b"</a> <font color=red>superblock</font><br>"
VERDICT_BLOCK = b"</a> <font color=red>block</font><br>"

START_LINE = re.compile(r"listening on (http://([0-9.]+|\[[0-9a-f:]+\]):(\d+)/)")
SECURE_LINE = re.compile(r"secure listener on (https://([0-9.]+|\[[0-9a-f:]+\]):(\d+)/)")


def free_port():
    """A loopback port no one listens on now, for a server a test starts."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def require(path, what):
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("%s is not built (%s)" % (what, path or "unset"))


class HostProcess:
    """A kestrano-host process; stop() sends SIGTERM and waits for a clean
    exit (so that the filter's log is written), and fails on any other."""

    def __init__(self, args, env=None, workdir=None, preexec_fn=None):
        self.workdir = workdir or tempfile.mkdtemp(prefix="kestrano-host-")
        self.out_path = os.path.join(self.workdir, "host.out")
        self.err_path = os.path.join(self.workdir, "host.err")
        full_env = dict(os.environ)
        full_env.setdefault("KESTRANO_RUNTIME_DIR", tempfile.mkdtemp(prefix="kestrano-runtime-"))
        if env:
            full_env.update(env)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([HOST_EXE] + list(args), stdout=out, stderr=err, env=full_env,
                                         stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)
        self.url = None
        self.port = None
        self.secure_port = None
        self.returncode = None

    def output(self):
        with open(self.out_path, "r", errors="replace") as f:
            out = f.read()
        with open(self.err_path, "r", errors="replace") as f:
            err = f.read()
        return out, err

    def wait_ready(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out, _ = self.output()
            match = START_LINE.search(out)
            if match:
                self.url = match.group(1)
                self.port = int(match.group(3))
                secure = SECURE_LINE.search(out)
                if secure:
                    self.secure_port = int(secure.group(3))
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        out, err = self.output()
        raise AssertionError("kestrano-host did not start (exit %s)\nstdout: %s\nstderr: %s"
                             % (self.proc.poll(), out, err))

    def stop(self, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("kestrano-host did not stop on SIGTERM")
        self.returncode = self.proc.returncode
        if self.returncode != 0:
            # A sanitizer's report, or a crash, ends up here.
            out, err = self.output()
            raise AssertionError("kestrano-host exited with %d\nstdout: %s\nstderr: %s" % (self.returncode, out, err))
        return self.returncode

    def pid(self):
        return self.proc.pid

    def kill(self):
        """For cleanups: ends a host that a failed test left running."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def start_host(root, registry=None, no_filter=False, filter_lib=None, listen="127.0.0.1:0", threads=4,
               env=None, workdir=None, test=None, extra_args=(), preexec_fn=None):
    """Starts a host and waits for its start line; with `test`, the host is
    killed at the test's cleanup if it still runs. `extra_args` go on the
    command line; `preexec_fn` runs in the child before the host starts
    (resource limits, for instance)."""
    require(HOST_EXE, "kestrano-host")
    args = ["--root", root, "--listen", listen, "--threads", str(threads)]
    if no_filter:
        args.append("--no-filter")
    else:
        args += ["--registry", registry]
        if filter_lib:
            args += ["--filter", filter_lib]
    args += list(extra_args)
    host = HostProcess(args, env=env, workdir=workdir, preexec_fn=preexec_fn)
    if test is not None:
        test.addCleanup(host.kill)
    return host.wait_ready()


class Response:
    def __init__(self, raw):
        self.raw = raw
        head, sep, body = raw.partition(b"\r\n\r\n")
        self.head = head + sep
        self.body = body
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0] if lines else ""
        parts = self.status_line.split(" ", 2)
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()


def curl(url, *args, timeout=30):
    """One request; the response as received, head and body (curl -i writes
    the head lines as they came)."""
    cmd = ["curl", "-s", "-S", "-i", "--max-time", str(timeout)] + list(args) + [url]
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 10)
    if done.returncode != 0:
        raise AssertionError("curl %s failed (%d): %s" % (" ".join(cmd), done.returncode, done.stderr.decode()))
    return Response(done.stdout)


def raw_exchange(port, request, address="127.0.0.1", timeout=20):
    """Sends raw request bytes and reads until the server closes."""
    with socket.create_connection((address, port), timeout=timeout) as s:
        s.sendall(request)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def write_installation(base, option_lines, iis_version=5):
    """A filter installation below `base`: the registry file, kestrano.ini,
    the three bodies from demo/ and an empty log directory. Returns the
    registry file's path and the log directory."""
    inidir = os.path.join(base, "install")
    logdir = os.path.join(base, "log")
    os.makedirs(inidir, exist_ok=True)
    os.makedirs(logdir, exist_ok=True)
    for body in ("x.gif", "x.htm", "t.htm"):
        shutil.copy(os.path.join(DEMO_DIR, body), os.path.join(inidir, body))
    write_file(os.path.join(inidir, "kestrano.ini"), "\n".join(option_lines) + "\n")
    registry = os.path.join(base, "kestrano.reg")
    write_file(registry, registry_text(inidir, logdir, iis_version))
    return registry, logdir


def registry_text(inidir, logdir, iis_version=5):
    def quoted(path):
        return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return ("Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters]\r\n"
            '"MajorVersion"=dword:%08x\r\n\r\n'
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DRAVOMELKINS\\Kestrano]\r\n"
            '"inidir"=%s\r\n'
            '"logpath"=%s\r\n') % (iis_version, quoted(inidir.rstrip("/") + "/"), quoted(logdir.rstrip("/") + "/"))


def read_logs(logdir):
    """Every daily log file of the directory, concatenated in name order."""
    data = b""
    for path in sorted(glob.glob(os.path.join(logdir, "Kestrano*.htm"))):
        data += read_file(path)
    return data


def image_size(data):
    """(width, height) of a GIF, PNG, BMP or JPEG image, read from its header."""
    if data[:6] in (b"GIF87a", b"GIF89a"):
        return int.from_bytes(data[6:8], "little"), int.from_bytes(data[8:10], "little")
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    if data[:2] == b"BM":
        return int.from_bytes(data[18:22], "little"), abs(int.from_bytes(data[22:26], "little", signed=True))
    if data[:2] == b"\xff\xd8":
        i = 2
        while i + 9 < len(data):
            if data[i] != 0xFF:
                i += 1
                continue
            marker = data[i + 1]
            length = int.from_bytes(data[i + 2:i + 4], "big")
            if marker in (0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF):
                return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
            i += 2 + length
    raise ValueError("not a GIF, PNG, BMP or JPEG image")


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)
