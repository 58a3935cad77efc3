"""The connection limit shared through a real redis-server: two kestrano-host
processes with one option file count one client together; a killed, frozen
or restarted store is survived (the hosts decide by their own tables and
never wait longer than the timeout); a killed host's holder is gone within
one lease; a password works and never shows; kestrano-try runs share the
limit too. The store is started on a free loopback port without persistence
and stopped by the tests. Skipped where redis-server is missing."""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import e2e_support as e2e

REDIS_SERVER = shutil.which("redis-server")
REDIS_CLI = shutil.which("redis-cli")
# Far larger than what loopback socket buffers take in, so that a held
# download is still in progress at the host.
LARGE_SIZE = 128 * 1024 * 1024
PASSWORD = "Pw-7f3kQz9"
TIMEOUT_MS = 50
# The time a request may take beyond the store's timeout: the host's own
# work and a loaded test machine.
MARGIN_MS = 150


class Redis:
    """A redis-server on a free loopback port, without persistence."""

    def __init__(self, password=None, extra=()):
        self.port = e2e.free_port()
        self.password = password
        self.extra = list(extra)
        self.dir = tempfile.mkdtemp(prefix="kestrano-redis-")
        self.proc = None

    def start(self):
        args = [REDIS_SERVER, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                "--dir", self.dir, "--daemonize", "no"]
        if self.password:
            args += ["--requirepass", self.password]
        args += self.extra
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        e2e.wait_until(lambda: self.cli("PING") == "PONG", 10, "redis-server to answer")
        return self

    def cli(self, *args):
        cmd = [REDIS_CLI, "-h", "127.0.0.1", "-p", str(self.port)]
        env = dict(os.environ)
        if self.password:
            env["REDISCLI_AUTH"] = self.password
        done = subprocess.run(cmd + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10,
                              env=env)
        return done.stdout.decode().strip()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.kill()
            self.proc.wait()

    def freeze(self):
        self.proc.send_signal(signal.SIGSTOP)

    def thaw(self):
        self.proc.send_signal(signal.SIGCONT)

    def url(self, password=None):
        auth = ":%s@" % password if password else ""
        return "redis://%s127.0.0.1:%d" % (auth, self.port)


# The site as the store's key names it: kestrano-host numbers its one site
# (INSTANCE_ID 1), and the number stands for every Host it answers.
SITE = "#1"


def key_of(server, client, url_key, prefix="kestrano:"):
    return prefix + hashlib.md5(("%s\0%s\0%s" % (server, client, url_key)).encode()).hexdigest()


class Download:
    """A download held open: the request is sent, the head read, and then
    nothing more, so the host stays in the middle of the file."""

    def __init__(self, port, path="/files/large.bin", server="site.test", source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nReferer: http://%s/page.html\r\n"
                           "Connection: close\r\n\r\n" % (path, server, server)).encode())
        self.first = self.sock.recv(4096)

    def status(self):
        line = self.first.split(b"\r\n", 1)[0]
        parts = line.split(b" ")
        return int(parts[1]) if len(parts) > 1 else 0

    def close(self):
        self.sock.close()


def status_of(port, path="/files/large.bin", server="site.test", source="127.0.0.1"):
    """The status line's code of one request, and the time to it in ms; the
    connection is closed right after, which ends the download."""
    start = time.monotonic()
    d = Download(port, path, server, source)
    elapsed = (time.monotonic() - start) * 1000
    d.close()
    return d.status(), elapsed


@unittest.skipIf(REDIS_SERVER is None or REDIS_CLI is None, "redis-server is not installed")
class SharedLimit(unittest.TestCase):
    def setUp(self):
        e2e.require(e2e.FILTER_LIB, "the filter library")
        self.base = tempfile.mkdtemp(prefix="kestrano-store-")
        self.root = os.path.join(self.base, "site")
        os.makedirs(os.path.join(self.root, "files"))
        for name in ("large.bin", "other.bin"):
            with open(os.path.join(self.root, "files", name), "wb") as f:
                f.truncate(LARGE_SIZE)
        self.limit = e2e.LIMIT_HEAD + e2e.read_file(os.path.join(e2e.DEMO_DIR, "t.htm"))
        self.hosts = []

    def tearDown(self):
        # No output of any host carries a password.
        for host in self.hosts:
            out, err = host.output()
            self.assertNotIn(PASSWORD, out + err)
            self.assertNotIn("wrong-" + PASSWORD, out + err)

    def redis(self, password=None):
        r = Redis(password).start()
        self.addCleanup(r.kill)
        return r

    def options(self, store_url, extra=()):
        return [";--threadcount=1", ";--threadblock=true", ";--threadprotecttype=.bin",
                ";--threadstore=" + store_url, ";--threadstorelease=5"] + list(extra)

    def start_hosts(self, options, count=2, name="inst"):
        registry, _ = e2e.write_installation(os.path.join(self.base, name), options)
        started = []
        for _ in range(count):
            host = e2e.start_host(self.root, registry=registry, filter_lib=e2e.FILTER_LIB, test=self,
                                  extra_args=["--write-timeout", "120"])
            self.hosts.append(host)
            started.append(host)
        return started

    def wait_connected(self, r, hosts):
        """Until every host has connected (the pool's first connection each,
        and redis-cli's own); the pools grow as requests need."""
        e2e.wait_until(lambda: len(r.cli("CLIENT", "LIST").splitlines()) >= hosts + 1, 10,
                       "the hosts to connect to the store")

    def stderr_of(self, host):
        return host.output()[1]

    def wait_stderr(self, host, text, count, timeout):
        e2e.wait_until(lambda: self.stderr_of(host).count(text) >= count, timeout, "%r from the host" % text)

    def assertLimitPage(self, port, **kw):
        d = Download(port, **kw)
        try:
            data = d.first
            deadline = time.monotonic() + 5
            while len(data) < len(self.limit) and time.monotonic() < deadline:
                chunk = d.sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        finally:
            d.close()
        self.assertEqual(data, self.limit)

    def hold(self, port, **kw):
        d = Download(port, **kw)
        self.addCleanup(d.close)
        self.assertEqual(d.status(), 200)
        return d

    # ------------------------------------------------------------ sharing

    def test_two_hosts_share_one_count(self):
        r = self.redis()
        a, b = self.start_hosts(self.options(r.url()))
        self.wait_connected(r, 2)
        held = self.hold(a.port)
        self.assertLimitPage(b.port)
        # Another Host of the same site is the same count.
        self.assertEqual(status_of(b.port, server="other.test")[0], 400)
        held.close()
        e2e.wait_until(lambda: status_of(b.port)[0] == 200, 10, "the other host to serve the file")
        self.assertEqual(r.cli("ZCARD", key_of(SITE, "127.0.0.1", "/files/large.bin|")), "0")
        for host in (a, b):
            self.assertNotIn("threadstore down", self.stderr_of(host))

    def test_site_wide_count_across_urls(self):
        r = self.redis()
        a, b = self.start_hosts(self.options(r.url(), [";--threadsuperblock=true"]))
        self.wait_connected(r, 2)
        held = self.hold(a.port, path="/files/large.bin")
        self.assertLimitPage(b.port, path="/files/other.bin")
        self.assertEqual(r.cli("ZCARD", key_of(SITE, "127.0.0.1", "")), "1")
        held.close()
        e2e.wait_until(lambda: status_of(b.port, path="/files/other.bin")[0] == 200, 10,
                       "the other host to serve the other file")

    # ------------------------------------------------------------ faults

    def test_store_killed_and_restarted(self):
        r = self.redis()
        a, b = self.start_hosts(self.options(r.url()))
        self.wait_connected(r, 2)
        self.hold(a.port).close()  # both connected and the script loaded
        # The host frees the slot only when a write to the closed connection
        # fails; the store's holder goes after the local slot, so once it is
        # gone the next hold cannot meet the closed one.
        e2e.wait_until(lambda: r.cli("ZCARD", key_of(SITE, "127.0.0.1", "/files/large.bin|")) == "0", 10,
                       "the closed download to be released")
        r.kill()
        # Each host decides by its own table, within the timeout.
        held = self.hold(a.port)
        code, ms = status_of(b.port)
        self.assertEqual(code, 200)
        self.assertLess(ms, TIMEOUT_MS + MARGIN_MS)
        self.assertLimitPage(a.port)
        held.close()
        for host in (a, b):
            self.wait_stderr(host, "threadstore down\n", 1, 5)

        restarted = time.monotonic()
        r.start()
        for host in (a, b):
            self.wait_stderr(host, "threadstore back\n", 1, 5)
        # The limit holds across the hosts again.
        holding = None
        while time.monotonic() - restarted < 5:
            d = Download(a.port)
            if d.status() == 200:
                code, _ = status_of(b.port)
                if code == 400:
                    holding = time.monotonic() - restarted
                    d.close()
                    break
            d.close()
            time.sleep(0.05)
        self.assertIsNotNone(holding, "the limit did not hold again")
        print("\nstore restart to the limit holding across the hosts: %.0f ms" % (holding * 1000), file=sys.stderr)
        self.assertLess(holding, 2.0)
        for host in (a, b):
            err = self.stderr_of(host)
            self.assertEqual(err.count("threadstore down\n"), 1, err)
            self.assertEqual(err.count("threadstore back\n"), 1, err)

    def test_store_frozen(self):
        r = self.redis()
        a, b = self.start_hosts(self.options(r.url()))
        self.wait_connected(r, 2)
        self.hold(a.port).close()
        r.freeze()
        delays = []
        try:
            # Other client addresses, so that what the frozen store runs once
            # it is thawed cannot count against the checks after it, and one
            # each, so that no closed download still holds a local slot.
            for i, host in enumerate((a, b)):
                for j in range(3):
                    code, ms = status_of(host.port, source="127.0.1.%d" % (10 * i + j + 1))
                    self.assertEqual(code, 200)
                    delays.append(ms)
            held = self.hold(a.port, source="127.0.0.3")
            # Decided locally: the same host refuses, the other serves.
            self.assertLimitPage(a.port, source="127.0.0.3")
            held.close()
        finally:
            r.thaw()
        print("\ncovered requests while the store was frozen: max %.1f ms, mean %.1f ms (timeout %d ms)"
              % (max(delays), sum(delays) / len(delays), TIMEOUT_MS), file=sys.stderr)
        for ms in delays:
            self.assertLess(ms, TIMEOUT_MS + MARGIN_MS)

        def holds():
            d = Download(a.port)
            try:
                return d.status() == 200 and status_of(b.port)[0] == 400
            finally:
                d.close()
        e2e.wait_until(holds, 10, "the limit to hold again after the store was thawed")

    def test_killed_host_holder_goes_within_a_lease(self):
        r = self.redis()
        a, b = self.start_hosts(self.options(r.url()))
        self.wait_connected(r, 2)
        key = key_of(SITE, "127.0.0.1", "/files/large.bin|")
        held = self.hold(a.port)
        self.assertEqual(r.cli("ZCARD", key), "1")
        self.assertLimitPage(b.port)
        a.kill()
        killed = time.monotonic()
        held.close()
        e2e.wait_until(lambda: r.cli("ZCARD", key) == "0", 10, "the killed host's holder to go")
        gone = time.monotonic() - killed
        print("\na killed host's holder went after %.2f s (lease 5 s)" % gone, file=sys.stderr)
        self.assertLessEqual(gone, 5.5)
        self.assertEqual(status_of(b.port)[0], 200)

    def test_password(self):
        r = self.redis(PASSWORD)
        right = self.start_hosts(self.options(r.url(PASSWORD)), name="right")
        self.wait_connected(r, 2)
        wrong = self.start_hosts(self.options(r.url("wrong-" + PASSWORD)), count=1, name="wrong")[0]
        held = self.hold(right[0].port)
        self.assertLimitPage(right[1].port)
        # A refused password: down, and every request decided locally.
        self.wait_stderr(wrong, "threadstore down\n", 1, 5)
        self.assertEqual(status_of(wrong.port)[0], 200)
        held.close()
        for host in right:
            self.assertNotIn("threadstore down", self.stderr_of(host))
        # Nor does the check tool show it.
        if e2e.TRY_EXE and os.path.exists(e2e.TRY_EXE):
            ini = os.path.join(self.base, "wrong", "install", "kestrano.ini")
            done = subprocess.run([e2e.TRY_EXE, "check", "--ini", ini], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=30)
            self.assertNotIn(PASSWORD.encode(), done.stdout + done.stderr)
            bad = os.path.join(self.base, "bad.ini")
            e2e.write_file(bad, ";--threadblock=true\n;--threadprotecttype=.bin\n"
                                ";--threadstore=redis://:%s@127.0.0.1:0\n" % PASSWORD)
            done = subprocess.run([e2e.TRY_EXE, "check", "--ini", bad], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(done.returncode, 1, done.stdout)
            self.assertIn(b"threadstore", done.stdout)
            self.assertNotIn(PASSWORD.encode(), done.stdout + done.stderr)
        for directory, _, files in os.walk(self.base):
            for name in files:
                if name.endswith(".htm") and "log" in directory:
                    self.assertNotIn(PASSWORD.encode(), e2e.read_file(os.path.join(directory, name)))


class TryRun:
    """A kestrano-try run fed one request at a time."""

    def __init__(self, command, env=None, connected=None):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        # Loading never waits for the store: before the first request, wait
        # for the store client to connect.
        if connected is not None:
            connected()

    def request(self, fields):
        self.proc.stdin.write((json.dumps(fields) + "\n").encode())
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("kestrano-try ended: %s" % self.proc.stderr.read().decode(errors="replace"))
        return json.loads(line)

    def finish(self, timeout=60):
        """Ends the input (TerminateFilter follows) and waits for the run."""
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        self.proc.wait(timeout=timeout)
        out = self.proc.stdout.read()
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, out, err


def pools_connected(r, runs):
    """Until `runs` store clients have connected (one connection each at
    first, and redis-cli's own)."""
    return lambda: e2e.wait_until(lambda: len(r.cli("CLIENT", "LIST").splitlines()) >= runs + 1, 20,
                                  "the store client to connect")


def no_clients(r):
    """Until ended runs' connections are gone, so that the next run's own
    pool is what is counted: a run that decides alone proves nothing."""
    e2e.wait_until(lambda: len(r.cli("CLIENT", "LIST").splitlines()) == 1, 20, "ended runs' connections to close")


def try_runs_share_the_limit(test, command_of, env, registry, r):
    """A first run holds a download and keeps running while a second run is
    refused; after the first ends, a third is admitted. Returns the stderr
    texts of the runs."""
    request = {"url": "/files/large.bin", "host": "site.test", "port": "80", "addr": "192.0.2.7",
               "referer": "http://site.test/page.html", "conn": 1}
    no_clients(r)
    first = TryRun(command_of(registry), env, pools_connected(r, 1))
    try:
        held = first.request(dict(request, end=False))
        test.assertEqual(held["status"], "continue", held)
        second = TryRun(command_of(registry), env, pools_connected(r, 2))
        refused = second.request(request)
        code, _, second_err = second.finish()
        test.assertEqual(code, 0, second_err)
        test.assertEqual(refused["status"], "finished", refused)
        test.assertTrue(refused["response_length"] > 0)
    finally:
        code, _, first_err = first.finish()
    test.assertEqual(code, 0, first_err)
    no_clients(r)
    third = TryRun(command_of(registry), env, pools_connected(r, 1))
    admitted = third.request(request)
    code, _, third_err = third.finish()
    test.assertEqual(admitted["status"], "continue", admitted)
    return [first_err, second_err, third_err]


@unittest.skipIf(REDIS_SERVER is None or REDIS_CLI is None, "redis-server is not installed")
class TryShared(unittest.TestCase):
    def test_kestrano_try_runs_share_the_limit(self):
        e2e.require(e2e.TRY_EXE, "kestrano-try")
        r = Redis(PASSWORD).start()
        self.addCleanup(r.kill)
        base = tempfile.mkdtemp(prefix="kestrano-store-try-")
        registry, _ = e2e.write_installation(base, [
            ";--threadcount=1", ";--threadblock=true", ";--threadprotecttype=.bin",
            ";--threadstore=" + r.url(PASSWORD)])
        env = dict(os.environ)
        env.setdefault("KESTRANO_RUNTIME_DIR", tempfile.mkdtemp(prefix="kestrano-runtime-"))
        for name, command_of in (
                ("in process", lambda reg: [e2e.TRY_EXE, "--registry", reg]),
                ("the library", lambda reg: [e2e.TRY_EXE, "--filter", e2e.FILTER_LIB, "--registry", reg])):
            with self.subTest(name):
                errs = try_runs_share_the_limit(self, command_of, env, registry, r)
                for err in errs:
                    self.assertNotIn(PASSWORD.encode(), err)
                    self.assertNotIn(b"threadstore down", err)
                    # The run ends with what it decided without the store.
                    self.assertIn(b"threadstore: decided locally: store down 0, timeout 0, pool exhausted 0", err)


@unittest.skipIf(REDIS_SERVER is None or REDIS_CLI is None, "redis-server is not installed")
class CheckStore(unittest.TestCase):
    """kestrano-try check --store against real servers: every step on a good
    store, and the step that fails, with its reason, on a wrong password, a
    replica, a cluster node and where no server answers; the password never
    shown."""

    def check(self, url):
        ini = os.path.join(tempfile.mkdtemp(prefix="kestrano-check-store-"), "kestrano.ini")
        with open(ini, "w") as f:
            f.write(";--threadblock=true\n;--threadstore=%s\n" % url)
        done = subprocess.run([e2e.TRY_EXE, "check", "--store", "--ini", ini], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)
        out = done.stdout.decode()
        print("\n-- check --store, %s:\n%s" % (url.replace(PASSWORD, "<password>").replace("Wr0ng-7f3", "<wrong>"),
                                                 out), file=sys.stderr)
        self.assertNotIn(PASSWORD, out + done.stderr.decode())
        self.assertNotIn("Wr0ng-7f3", out + done.stderr.decode())
        return done.returncode, out

    def test_good_wrong_password_replica_cluster(self):
        e2e.require(e2e.TRY_EXE, "kestrano-try")
        primary = Redis(PASSWORD).start()
        self.addCleanup(primary.kill)
        replica = Redis(extra=["--replicaof", "127.0.0.1 %d" % primary.port, "--masterauth", PASSWORD]).start()
        self.addCleanup(replica.kill)
        node_dir = tempfile.mkdtemp(prefix="kestrano-cluster-")
        # The bus port given, as the port + 10000 default may pass 65535.
        cluster = Redis(extra=["--cluster-enabled", "yes", "--cluster-port", str(e2e.free_port()),
                               "--cluster-config-file", os.path.join(node_dir, "nodes.conf")]).start()
        self.addCleanup(cluster.kill)

        status, out = self.check(primary.url(PASSWORD) + "/2")
        self.assertEqual(status, 0, out)
        for step in ("resolve", "connect", "AUTH", "ROLE", "INFO cluster", "SELECT", "SCRIPT LOAD", "script run",
                     "probe removed"):
            self.assertIn("store: %s: ok" % step, out)
        self.assertTrue(out.endswith("store: every step passed\n"), out)
        self.assertEqual(primary.cli("-n", "2", "DBSIZE"), "0")  # the probe is gone

        status, out = self.check(primary.url("Wr0ng-7f3"))
        self.assertEqual(status, 1, out)
        self.assertIn("store: AUTH: failed: WRONGPASS", out)
        self.assertTrue(out.endswith("store: failed at AUTH\n"), out)

        status, out = self.check(replica.url())
        self.assertEqual(status, 1, out)
        self.assertIn("store: ROLE: failed: slave: READONLY, the server is a replica", out)

        status, out = self.check(cluster.url())
        self.assertEqual(status, 1, out)
        self.assertIn("store: INFO cluster: failed: cluster mode is not supported", out)
        self.assertTrue(out.endswith("store: failed at INFO cluster\n"), out)

    def test_no_server_there_says_why(self):
        """A port nothing listens on, and a listener whose queue is full (it
        drops the connection's first packet, as a server behind a silent
        firewall would): the failed connection says which it was, for the
        primary and for a sentinel alike."""
        e2e.require(e2e.TRY_EXE, "kestrano-try")
        closed = e2e.free_port()
        full = socket.socket()
        self.addCleanup(full.close)
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        silent = full.getsockname()[1]
        # Queue connections until one is not answered: the next one's is not either.
        waiting = []
        for _ in range(8):
            c = socket.socket()
            self.addCleanup(c.close)
            c.settimeout(0.3)
            waiting.append(c)
            try:
                c.connect(("127.0.0.1", silent))
            except socket.timeout:
                break
            except OSError as e:
                self.skipTest("this system answers a full listen queue (%s)" % e)
        else:
            self.skipTest("this system never fills a listen queue")
        refused = "refused: nothing listens on that port, or a firewall turns the connection away"
        unanswered = "no answer within a second"
        cases = [
            ("redis://127.0.0.1:%d" % closed, "store: connect: failed: 127.0.0.1:%d: %s" % (closed, refused),
             "connect"),
            ("redis://127.0.0.1:%d" % silent, "store: connect: failed: 127.0.0.1:%d: %s" % (silent, unanswered),
             "connect"),
            ("redis-sentinel://127.0.0.1:%d/files" % closed,
             "store: sentinel 127.0.0.1:%d: failed: no connection: %s" % (closed, refused),
             "sentinel 127.0.0.1:%d" % closed),
            ("redis-sentinel://127.0.0.1:%d/files" % silent,
             "store: sentinel 127.0.0.1:%d: failed: no connection: %s" % (silent, unanswered),
             "sentinel 127.0.0.1:%d" % silent),
        ]
        for url, line, step in cases:
            with self.subTest(url=url):
                started = time.monotonic()
                status, out = self.check(url)
                took = time.monotonic() - started
                self.assertEqual(status, 1, out)
                self.assertIn(line + "\n", out)
                self.assertTrue(out.endswith("store: failed at %s\n" % step), out)
                # Within the connection's second and a margin, whichever the cause.
                self.assertLess(took, 1 + 2, out)


if __name__ == "__main__":
    unittest.main()
