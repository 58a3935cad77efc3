"""The connection limit behind a proxy: kestrano-host started with
--proxy-header plays the proxy (it hands the filter the request with the
header naming the peer), and two clients on their own loopback addresses
(127.0.0.2 and 127.0.0.3) download the same file at once. With the proxy
trusted they are limited separately; without it they are one client.

Needs kestrano-host's --proxy-header; the suite skips when the host's
--help does not list it."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

LIMITER = [";--threadblock=true", ";--threadprotecttype=.bin", ";--canlog=true"]
TRUSTED = [";--trustedproxy=127.0.0.0/8"]
# Far larger than what loopback socket buffers take in: a download held by a
# slow reader must still be in progress at the host, not already handed to
# the kernel whole (which ends the request and frees its slot).
LARGE_SIZE = 128 * 1024 * 1024
CLIENT_A = "127.0.0.2"
CLIENT_B = "127.0.0.3"


def host_has_proxy_header():
    e2e.require(e2e.HOST_EXE, "kestrano-host")
    done = subprocess.run([e2e.HOST_EXE, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    return b"--proxy-header" in done.stdout


class BehindAProxy(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        e2e.require(e2e.FILTER_LIB, "the filter library")
        if not host_has_proxy_header():
            raise unittest.SkipTest("kestrano-host has no --proxy-header")

    def start(self, options):
        base = tempfile.mkdtemp(prefix="kestrano-proxy-")
        registry, logdir = e2e.write_installation(base, options)
        root = os.path.join(base, "site")
        os.makedirs(os.path.join(root, "files"))
        with open(os.path.join(root, "files", "large.bin"), "wb") as f:
            f.truncate(LARGE_SIZE)
        host = e2e.HostProcess(["--root", root, "--listen", "127.0.0.1:0", "--threads", "4", "--registry", registry,
                                "--filter", e2e.FILTER_LIB, "--proxy-header", "X-Forwarded-For"])
        self.addCleanup(host.kill)
        host.wait_ready()
        return host, base, logdir

    def fetch(self, host, client):
        """One whole download from `client`: its status and size."""
        done = subprocess.run(["curl", "-s", "--interface", client, "-o", "/dev/null", "-w",
                               "%{http_code} %{size_download}", host.url + "files/large.bin"],
                              stdout=subprocess.PIPE, timeout=60)
        return done.stdout.decode()

    def run_two_clients(self, options):
        """Client A holds a slow download; then B and A again ask for the
        same file. Returns B's and A's second answers and the log."""
        host, base, logdir = self.start(options)
        out = os.path.join(base, "first.out")
        first = subprocess.Popen(["curl", "-s", "--interface", CLIENT_A, "--limit-rate", "256K", "-o", out,
                                  host.url + "files/large.bin"])
        try:
            e2e.wait_until(lambda: os.path.exists(out) and os.path.getsize(out) > 0, 20,
                           "the first download to start")
            other = self.fetch(host, CLIENT_B)
            again = self.fetch(host, CLIENT_A)
        finally:
            first.kill()
            first.wait()
        self.assertEqual(host.stop(), 0)
        return other, again, e2e.read_logs(logdir)

    def test_trusted_proxy_limits_each_client(self):
        other, again, log = self.run_two_clients(LIMITER + TRUSTED)
        self.assertEqual(other, "200 %d" % LARGE_SIZE)
        # The same client behind the proxy is still limited.
        self.assertTrue(again.startswith("400 "), again)
        self.assertIn(e2e.VERDICT_THREAD_LIMIT, log)
        # The refusal is logged with the client's address, not the proxy's.
        self.assertIn((" %s <a href=" % CLIENT_A).encode(), log)
        self.assertNotIn((" %s <a href=" % CLIENT_B).encode(), log)

    def test_without_the_option_the_proxy_is_one_client(self):
        other, again, log = self.run_two_clients(LIMITER)
        self.assertTrue(other.startswith("400 "), other)
        self.assertTrue(again.startswith("400 "), again)
        self.assertEqual(log.count(e2e.VERDICT_THREAD_LIMIT), 2)
        # Both refusals carry the proxy's address, neither client's.
        self.assertNotIn((" %s <a href=" % CLIENT_A).encode(), log)
        self.assertNotIn((" %s <a href=" % CLIENT_B).encode(), log)


if __name__ == "__main__":
    unittest.main()
