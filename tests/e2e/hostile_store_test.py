"""The shared limit against a store that misbehaves: kestrano-host with
`threadstore` pointing at fake_store.py, which answers as the case says (a
huge array or bulk string announced, errors, READONLY, NOSCRIPT, slow,
silent, dripping, garbage, RESP3 types, replies not asked for, deep
nesting, ...). For every case, 2500 covered requests: none waits longer
than the timeout and a margin, the host's resident memory afterwards is
within a few MB of before, the client does not storm the server with
connections (a dropped one is made again a second later), and the host
stops on SIGTERM within about one timeout. The figures are printed as a
table."""

import http.client
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import e2e_support as e2e

FAKE_STORE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_store.py")
TIMEOUT_MS = 50
# What a request may take beyond the store's timeout: the host's own work
# and a loaded test machine.
MARGIN_MS = 150
REQUESTS = 2500
WARM_UP = 100
# Between requests, so that a case lasts a few reconnection periods.
PAUSE_S = 0.001
# Resident memory may move this much over the requests (allocator arenas,
# the host's own buffers); the faults measured grew it by hundreds of MB.
MEMORY_SLACK_KB = 4 * 1024
# SIGTERM to exit: the store's part is one timeout; the rest is the host's
# own shutdown on a loaded machine.
STOP_LIMIT_MS = TIMEOUT_MS + 450

# (case, the behaviour, whether the store counts as reached: the case's
# handshake succeeds, so covered requests do talk to it.)
CASES = [
    ("normal", True),
    ("huge-array", True),
    ("huge-bulk", True),
    ("error", True),
    ("readonly", True),
    ("noscript", True),
    ("slow", True),
    ("silent", True),
    ("drip", True),
    ("drip-endless", True),
    ("garbage", True),
    ("resp3", True),
    ("extra", True),
    ("deep", True),
    ("long-error", True),
    ("long-status", True),
    ("bad-integer", True),
    ("integer-overflow", True),
    ("close", True),
    ("connect-silent", False),
    ("connect-huge-array", False),
    ("connect-bad-sha", False),
]


def sanitized_build():
    """The sanitizers the build was made with ('' for none)."""
    cache = os.path.join(e2e.BUILD_DIR, "CMakeCache.txt") if e2e.BUILD_DIR else ""
    if not cache or not os.path.exists(cache):
        return ""
    with open(cache, errors="replace") as f:
        for line in f:
            if line.startswith("KESTRANO_SANITIZE:"):
                return line.split("=", 1)[1].strip()
    return ""


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class FakeStore:
    def __init__(self, behaviour, workdir):
        self.port = e2e.free_port()
        self.log = os.path.join(workdir, "fake-store-%s.log" % behaviour)
        open(self.log, "w").close()
        self.proc = subprocess.Popen([sys.executable, FAKE_STORE, "--port", str(self.port), "--behaviour", behaviour,
                                      "--log", self.log], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        if self.proc.stdout.readline().strip() != b"ready":
            raise AssertionError("the fake store did not start")

    def connections(self):
        with open(self.log) as f:
            return sum(1 for _ in f)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class Client:
    """Covered requests on one kept-alive connection to the host."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def get(self):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        start = time.monotonic()
        try:
            self.conn.request("GET", "/files/small.bin",
                              headers={"Host": "site.test", "Referer": "http://site.test/page.html"})
            response = self.conn.getresponse()
            response.read()
            status = response.status
            if response.getheader("Connection", "").lower() == "close":
                self.close()
        except (OSError, http.client.HTTPException):
            self.close()
            raise
        return status, (time.monotonic() - start) * 1000

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class HostileStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rows = []

    @classmethod
    def tearDownClass(cls):
        if not cls.rows:
            return
        print("\n%-20s %8s %8s %9s %8s %6s" % ("case", "worst ms", "mean ms", "RSS +KB", "stop ms", "conns"),
              file=sys.stderr)
        for row in cls.rows:
            print("%-20s %8.1f %8.2f %9d %8.0f %6d" % row, file=sys.stderr)

    def setUp(self):
        e2e.require(e2e.FILTER_LIB, "the filter library")
        self.base = tempfile.mkdtemp(prefix="kestrano-hostile-")
        self.root = os.path.join(self.base, "site")
        os.makedirs(os.path.join(self.root, "files"))
        with open(os.path.join(self.root, "files", "small.bin"), "wb") as f:
            f.write(b"k" * 1024)
        self.sanitizers = sanitized_build()

    def run_case(self, behaviour, reached):
        store = FakeStore(behaviour, self.base)
        self.addCleanup(store.stop)
        registry, _ = e2e.write_installation(os.path.join(self.base, behaviour), [
            ";--threadcount=1", ";--threadblock=true", ";--threadprotecttype=.bin",
            ";--threadstore=redis://:pw@127.0.0.1:%d" % store.port,
            ";--threadstoretimeout=%d" % TIMEOUT_MS])
        env = {}
        if "address" in self.sanitizers:
            # Freed memory is kept in quarantine otherwise, and resident
            # memory would grow by what each request frees.
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"
        host = e2e.start_host(self.root, registry=registry, filter_lib=e2e.FILTER_LIB, test=self, env=env)
        if reached:
            e2e.wait_until(lambda: store.connections() >= 1, 10, "the host to connect to the fake store")
            time.sleep(0.3)  # the pool's handshakes
        client = Client(host.port)
        self.addCleanup(client.close)
        started = time.monotonic()
        delays = []
        before = resident_kb(host.pid())
        for i in range(WARM_UP + REQUESTS):
            if i == WARM_UP:
                before = resident_kb(host.pid())
            status, ms = client.get()
            self.assertEqual(status, 200, "request %d" % i)
            delays.append(ms)
            if ms > TIMEOUT_MS + MARGIN_MS:
                break  # failed already: the rest would only take longer
            time.sleep(PAUSE_S)
        after = resident_kb(host.pid())
        seconds = time.monotonic() - started
        connections = store.connections()
        client.close()

        stop_start = time.monotonic()
        host.stop(timeout=30)
        stop_ms = (time.monotonic() - stop_start) * 1000
        worst = max(delays)
        mean = sum(delays) / len(delays)
        self.rows.append((behaviour, worst, mean, after - before, stop_ms, connections))

        self.assertLessEqual(worst, TIMEOUT_MS + MARGIN_MS, "the worst request of %s" % behaviour)
        if not self.sanitizers:
            self.assertLessEqual(after - before, MEMORY_SLACK_KB, "resident memory of %s" % behaviour)
        self.assertLessEqual(stop_ms, STOP_LIMIT_MS if not self.sanitizers else 2 * STOP_LIMIT_MS,
                             "SIGTERM to exit with %s" % behaviour)
        # The pool of 8, and again at most once a second after that.
        self.assertLessEqual(connections, 8 * (seconds + 2), "connections made to %s" % behaviour)
        _, err = host.output()
        return err

    def test_cases(self):
        for behaviour, reached in CASES:
            with self.subTest(behaviour):
                err = self.run_case(behaviour, reached)
                if behaviour == "normal":
                    self.assertNotIn("threadstore down", err)
                if not reached:
                    self.assertIn("threadstore down", err)


if __name__ == "__main__":
    unittest.main()
