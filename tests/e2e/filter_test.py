"""The filter library loaded by kestrano-host, driven with curl: the referer
check, signed links made with kestrano-try, the connection limit with two
slow downloads, and the daily log once the host has stopped."""

import datetime
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

KEY = "e2e-site-key"
SALT = "e2e-salt-123"
OPTIONS = [
    ";--protecttype=.jpg|.gif|.png",
    ";--blocklink=true",
    ";--canlog=true",
    ";--superblock=true",
    ";--superprotecttype=.zip",
    ";--superkey=" + KEY,
    ";--supersalt=" + SALT,
    ";--threadblock=true",
    ";--threadprotecttype=.bin",
]
LARGE_SIZE = 64 * 1024 * 1024


def sign(url, addr="127.0.0.1", date=None):
    e2e.require(e2e.TRY_EXE, "kestrano-try")
    cmd = [e2e.TRY_EXE, "sign", "--key", KEY, "--addr", addr, "--salt", SALT]
    if date is not None:
        cmd += ["--date", date.isoformat()]
    done = subprocess.run(cmd + [url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    if done.returncode != 0:
        raise AssertionError("kestrano-try sign failed: " + done.stderr.decode())
    return done.stdout.decode().strip()


class Filter(unittest.TestCase):
    """One host for the class; its tests run in name order and the last one
    stops the host and checks the log against the refusals the others saw."""

    @classmethod
    def setUpClass(cls):
        e2e.require(e2e.FILTER_LIB, "the filter library")
        cls.base = tempfile.mkdtemp(prefix="kestrano-filter-")
        cls.registry, cls.logdir = e2e.write_installation(cls.base, OPTIONS)
        cls.root = os.path.join(cls.base, "site")
        images = os.path.join(e2e.DEMO_DIR, "site", "images")
        cls.files = {
            "/index.html": b"<p>home</p>\n",
            "/images/night.gif": e2e.read_file(os.path.join(images, "night.gif")),
            "/images/forest.png": e2e.read_file(os.path.join(images, "forest.png")),
            "/images/lake.jpg": e2e.read_file(os.path.join(images, "lake.jpg")),
            "/downloads/pack.zip": b"PK\x05\x06" + b"\0" * 18,
        }
        for path, data in cls.files.items():
            e2e.write_file(cls.root + path, data)
        os.makedirs(os.path.join(cls.root, "files"))
        with open(os.path.join(cls.root, "files", "large.bin"), "wb") as f:
            f.truncate(LARGE_SIZE)
        cls.block = e2e.IMAGE_HEAD + e2e.read_file(os.path.join(e2e.DEMO_DIR, "x.gif"))
        cls.limit = e2e.LIMIT_HEAD + e2e.read_file(os.path.join(e2e.DEMO_DIR, "t.htm"))
        cls.host = e2e.start_host(cls.root, registry=cls.registry, filter_lib=e2e.FILTER_LIB)
        cls.addClassCleanup(cls.host.kill)
        cls.site = "http://127.0.0.1:%d" % cls.host.port
        # What each test expects the log to hold, by verdict.
        cls.refusals = {e2e.VERDICT_BLOCK: [], e2e.VERDICT_SUPERBLOCK: [], e2e.VERDICT_THREAD_LIMIT: []}
        cls.log_checked = False

    def get(self, path, *args):
        return e2e.curl(self.site + path, *args)

    def assertServed(self, response, path):
        self.assertEqual(response.status_line, "HTTP/1.1 200 OK", response.raw[:300])
        self.assertEqual(response.headers.get("server"), "kestrano-host")
        self.assertEqual(response.body, self.files[path])

    def test_1_referer_check(self):
        own = self.site + "/gallery/index.html"
        cases = [
            # name, path, referer (None: no header), refused
            ("own site", "/images/night.gif", own, False),
            ("own site, other case and port", "/images/forest.png", "HTTP://127.0.0.1:1/page.html", False),
            ("no referer", "/images/lake.jpg", None, False),
            ("own site over https", "/images/lake.jpg", "https://127.0.0.1/page.html", False),
            ("no scheme at all", "/images/lake.jpg", "other.test/page.html", False),
            ("unprotected type", "/index.html", "http://other.test/page.html", False),
            ("foreign site", "/images/night.gif", "http://other.test/page.html", True),
            ("foreign loopback site", "/images/forest.png", "http://127.0.0.2:8081/", True),
            ("foreign site over https", "/images/night.gif", "https://other.test/page.html", True),
            ("foreign, upper-case extension", "/images/LAKE.JPG", "http://other.test/", True),
            ("too short to be a referer", "/images/lake.jpg", "abc", True),
        ]
        for name, path, referer, refused in cases:
            with self.subTest(name):
                args = ["-H", "Referer: " + referer] if referer is not None else []
                r = self.get(path, *args)
                if refused:
                    # Exactly the prepared response, nothing of the host's.
                    self.assertEqual(r.raw, self.block)
                    self.refusals[e2e.VERDICT_BLOCK].append(path)
                else:
                    self.assertServed(r, path)

    def test_2_signed_links(self):
        today = datetime.date.today()
        path = "/downloads/pack.zip"
        link = sign(path)
        token = link[len("/downloads/pack"):-len(".zip")]
        # The token is the digest the pages and the filter agree on.
        expected = hashlib.md5(("pack.zip" + KEY + "127.0.0.1" + SALT + today.isoformat()).encode()).hexdigest()
        self.assertEqual(token, expected)
        self.assertEqual(link, "/downloads/pack" + expected + ".zip")
        wrong = token[:-1] + ("0" if token[-1] != "0" else "1")
        with_query = sign(path + "?v=2")
        cases = [
            # name, link, curl arguments, served
            ("valid", link, [], True),
            ("valid under another directory", link.replace("/downloads/", "/elsewhere/../downloads/"),
             ["--path-as-is"], True),
            ("valid with its query", with_query, [], True),
            ("upper-case extension", link[:-4] + ".ZIP", [], True),
            ("wrong token", "/downloads/pack" + wrong + ".zip", [], False),
            ("upper-case token", "/downloads/pack" + token.upper() + ".zip", [], False),
            ("query not signed", link + "?v=2", [], False),
            ("no token", path, [], False),
            ("another day", sign(path, date=today - datetime.timedelta(days=1)), [], False),
            ("signed for another address", sign(path, addr="127.0.0.9"), [], False),
            ("requested from another address", link, ["--interface", "127.0.0.2"], False),
            ("signed for and requested from that address", sign(path, addr="127.0.0.2"),
             ["--interface", "127.0.0.2"], True),
        ]
        for name, url, args, served in cases:
            with self.subTest(name):
                r = self.get(url, *args)
                if served:
                    self.assertServed(r, path)
                    self.assertEqual(r.headers.get("content-type"), "application/zip")
                else:
                    self.assertEqual(r.raw, self.block)
                    self.refusals[e2e.VERDICT_SUPERBLOCK].append(url)

    def test_3_connection_limit(self):
        out = os.path.join(self.base, "first.out")
        first = subprocess.Popen(["curl", "-s", "--limit-rate", "256K", "-o", out, self.site + "/files/large.bin"])
        try:
            e2e.wait_until(lambda: os.path.exists(out) and os.path.getsize(out) > 0, 20,
                           "the first download to start")
            second = e2e.curl(self.site + "/files/large.bin", "--limit-rate", "256K")
            self.assertEqual(second.status_line, "HTTP/1.1 400 OK")
            self.assertEqual(second.raw, self.limit)
            self.refusals[e2e.VERDICT_THREAD_LIMIT].append("/files/large.bin")
            # Another client address is not limited by the first one's download.
            other = subprocess.run(["curl", "-s", "--interface", "127.0.0.2", "-o", "/dev/null",
                                    "-w", "%{http_code} %{size_download}", self.site + "/files/large.bin"],
                                   stdout=subprocess.PIPE, timeout=60)
            self.assertEqual(other.stdout.decode(), "200 %d" % LARGE_SIZE)
        finally:
            first.kill()
            first.wait()

        # The first client went away; its slot is released when the host
        # notices, and the same client may download again.
        def admitted():
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", self.site + "/files/large.bin"],
                               stdout=subprocess.PIPE, timeout=60)
            if r.stdout == b"400":
                self.refusals[e2e.VERDICT_THREAD_LIMIT].append("/files/large.bin")
            return r.stdout == b"200"
        e2e.wait_until(admitted, 20, "the first download's slot to be released")

    def test_4_log_holds_one_line_per_refusal(self):
        self.assertEqual(self.host.stop(), 0)
        out, err = self.host.output()
        self.assertIn("stopped", out)
        log = e2e.read_logs(self.logdir)
        self.assertTrue(log.startswith(b"<html><head><title>Kestrano"), log[:100])
        total = sum(len(urls) for urls in self.refusals.values())
        self.assertGreater(total, 0)
        for verdict, urls in self.refusals.items():
            with self.subTest(verdict.decode("gb2312")):
                self.assertEqual(log.count(verdict), len(urls))
                for url in urls:
                    self.assertIn((':%d%s"' % (self.host.port, url)).encode(), log)
        # Nothing else was recorded: no line let through with the plain verdict.
        self.assertEqual(log.count(b"<font color=red>"), total)
        self.assertEqual(log.count(b"</a><br>"), 0)


if __name__ == "__main__":
    unittest.main()
