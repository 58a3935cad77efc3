"""kestrano-host itself: the calls it offers a filter (driven through a probe
filter that reports them), and its behaviour as a static file server."""

import email.utils
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

FLAG_NONSECURE = 0x2
FLAG_SECURE = 0x1
FLAG_END_OF_REQUEST = 0x80
FLAG_END_OF_SESSION = 0x100
FLAG_PREPROC = 0x4000
FLAG_HIGH = 0x80000
DEFAULT_FLAGS = FLAG_HIGH | FLAG_NONSECURE | FLAG_PREPROC | FLAG_END_OF_REQUEST | FLAG_END_OF_SESSION


def make_site(base):
    root = os.path.join(base, "root")
    e2e.write_file(os.path.join(root, "index.html"), "<p>home</p>\n")
    e2e.write_file(os.path.join(root, "a.txt"), "file a\n")
    e2e.write_file(os.path.join(root, "b.txt"), "file b\n")
    e2e.write_file(os.path.join(root, "with space.txt"), "spaced\n")
    e2e.write_file(os.path.join(root, "docs", "index.html"), "<p>docs</p>\n")
    e2e.write_file(os.path.join(root, "pic.PNG"), b"\x89PNG\r\n\x1a\nnot really")
    e2e.write_file(os.path.join(root, "style.css"), "p{}\n")
    e2e.write_file(os.path.join(root, "pack.zip"), b"PK\x05\x06" + b"\0" * 18)
    e2e.write_file(os.path.join(root, "blob.unknownext"), b"\0\1\2")
    outside = os.path.join(base, "outside")
    e2e.write_file(os.path.join(outside, "secret.txt"), "secret\n")
    e2e.write_file(os.path.join(base, "root-sibling", "secret.txt"), "sibling secret\n")
    os.symlink(os.path.join(outside, "secret.txt"), os.path.join(root, "link-out.txt"))
    os.symlink(outside, os.path.join(root, "dir-out"))
    os.symlink(os.path.join(root, "a.txt"), os.path.join(root, "link-in.txt"))
    e2e.write_file(os.path.join(root, "img", "a.jpg"), b"\xff\xd8 the a picture")
    e2e.write_file(os.path.join(root, "img", "photograph.jpeg"), b"\xff\xd8 the photograph")
    e2e.write_file(os.path.join(root, "img", "photography.jpeg"), b"\xff\xd8 the other one")
    os.makedirs(os.path.join(root, "trap"))
    os.symlink(os.path.join(outside, "secret.txt"), os.path.join(root, "trap", "index.html"))
    return root


# Spellings of one file as the server's mapping reads them: each must reach
# the file's bytes, so that a filter that classifies only the URL as sent
# shows up as walked around.
DISGUISED = [
    ("escaped letter", "/img/a.%6Apg", "a.jpg"),
    ("escaped dot", "/img/a%2Ejpg", "a.jpg"),
    ("trailing dot", "/img/a.jpg.", "a.jpg"),
    ("trailing escaped blank", "/img/a.jpg%20", "a.jpg"),
    ("trailing dots and blanks", "/img/a.jpg.%20.", "a.jpg"),
    ("data stream", "/img/a.jpg::$DATA", "a.jpg"),
    ("%u escape", "/img/a.jp%u0067", "a.jpg"),
    ("fullwidth %u escape", "/img/a.jp%uFF47", "a.jpg"),
    ("backslash", "/img\\a.jpg", "a.jpg"),
    ("escaped backslash", "/img%5ca.jpg", "a.jpg"),
    ("short name", "/img/PHOTOG~1.JPE", "photograph.jpeg"),
    ("short name, any case", "/img/photog~1.jpe", "photograph.jpeg"),
    ("second short name of a prefix", "/img/PHOTOG~2.JPE", "photography.jpeg"),  # in name order
    ("short name of a directory", "/IMG~1/a.jpg", None),  # "img" fits the short form: no ~ name
    ("short name out of range", "/img/PHOTOG~3.JPE", None),
    ("escaped dot-dot out", "/img/%u002e%u002e/%u002e%u002e/outside/secret.txt", None),
    ("dot-dot with trailing dots out", "/img/../...../outside/secret.txt", None),
    ("lone surrogate", "/img/a%uD800.jpg", 400),
    ("escaped NUL", "/img/a%u0000.jpg", 400),
]


def assert_disguised_spellings(test, port):
    files = {"a.jpg": b"\xff\xd8 the a picture", "photograph.jpeg": b"\xff\xd8 the photograph",
             "photography.jpeg": b"\xff\xd8 the other one"}
    for name, path, expected in DISGUISED:
        with test.subTest(name):
            raw = e2e.raw_exchange(port, ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                                          % path).encode("latin-1"))
            r = e2e.Response(raw)
            if isinstance(expected, str):
                test.assertEqual((r.status, r.body), (200, files[expected]), raw[:200])
            elif expected is None:
                test.assertEqual(r.status, 404, raw[:200])
            else:
                test.assertEqual(r.status, expected, raw[:200])
            test.assertNotIn(b"secret", r.body)


class StaticServing(unittest.TestCase):
    """The host without a filter, as a static server."""

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="kestrano-static-")
        cls.root = make_site(cls.base)
        cls.host = e2e.start_host(cls.root, no_filter=True)
        cls.addClassCleanup(cls.host.kill)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.host.port, path)

    def test_maps_paths_inside_the_root_only(self):
        cases = [
            # name, path as sent, status, body
            ("plain file", "/a.txt", 200, b"file a\n"),
            ("query dropped", "/a.txt?x=1&y=../../z", 200, b"file a\n"),
            ("percent-decoded", "/with%20space.txt", 200, b"spaced\n"),
            ("index of the root", "/", 200, b"<p>home</p>\n"),
            ("index of a directory", "/docs/", 200, b"<p>docs</p>\n"),
            ("dot-dot staying inside", "/docs/../a.txt", 200, b"file a\n"),
            ("link to a file inside", "/link-in.txt", 200, b"file a\n"),
            ("missing file", "/nothing.txt", 404, None),
            ("dot-dot out", "/../outside/secret.txt", 404, None),
            ("dot-dot deep out", "/docs/../../outside/secret.txt", 404, None),
            ("encoded dot-dot", "/%2e%2e/outside/secret.txt", 404, None),
            ("encoded dot-dot and slash", "/%2E%2E%2Foutside%2Fsecret.txt", 404, None),
            ("sibling named like the root", "/../root-sibling/secret.txt", 404, None),
            ("link to a file outside", "/link-out.txt", 404, None),
            ("link to a directory outside", "/dir-out/secret.txt", 404, None),
            ("index that links outside", "/trap/", 404, None),
            ("broken escape", "/a%zz.txt", 400, None),
            ("escaped NUL", "/a.txt%00.html", 400, None),
        ]
        for name, path, status, body in cases:
            with self.subTest(name):
                r = e2e.curl(self.url(path), "--path-as-is")
                self.assertEqual(r.status, status, r.raw[:200])
                if body is not None:
                    self.assertEqual(r.body, body)
                self.assertNotIn(b"secret", r.body)

    def test_urls_are_mapped_as_the_server_maps_them(self):
        assert_disguised_spellings(self, self.host.port)

    def test_directory_without_slash_redirects(self):
        r = e2e.curl(self.url("/docs?x=1"))
        self.assertEqual(r.status, 301)
        self.assertEqual(r.headers.get("location"), "/docs/?x=1")

    def test_content_type_by_extension(self):
        cases = [
            ("/a.txt", "text/plain; charset=utf-8"),
            ("/index.html", "text/html; charset=utf-8"),
            ("/pic.PNG", "image/png"),
            ("/style.css", "text/css; charset=utf-8"),
            ("/pack.zip", "application/zip"),
            ("/blob.unknownext", "application/octet-stream"),
        ]
        for path, expected in cases:
            with self.subTest(path):
                r = e2e.curl(self.url(path))
                self.assertEqual(r.status, 200)
                self.assertEqual(r.headers.get("content-type"), expected)
                self.assertEqual(int(r.headers.get("content-length", -1)), len(r.body))

    def test_only_get_and_head(self):
        for method in ("POST", "PUT", "DELETE", "OPTIONS"):
            with self.subTest(method):
                r = e2e.curl(self.url("/a.txt"), "-X", method, "--data-binary", "x=1")
                self.assertEqual(r.status, 405)
                self.assertEqual(r.headers.get("allow"), "GET, HEAD")

    def test_head_sends_the_head_of_get_without_a_body(self):
        # A HEAD and then a GET on one connection: if the HEAD carried body
        # bytes, they would stand where the GET's status line must be.
        request = (b"HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                   b"GET /b.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        raw = e2e.raw_exchange(self.host.port, request)
        head, _, rest = raw.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), raw)
        self.assertIn(b"Content-Length: 7", head)
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 OK"), rest[:40])
        self.assertTrue(rest.endswith(b"\r\n\r\nfile b\n"), rest)

    def test_last_modified_and_conditional_get(self):
        path = os.path.join(self.root, "a.txt")
        mtime = 1_600_000_000  # Sun, 13 Sep 2020 12:26:40 GMT
        os.utime(path, (mtime, mtime))
        stamp = email.utils.formatdate(mtime, usegmt=True)
        r = e2e.curl(self.url("/a.txt"))
        self.assertEqual(r.headers.get("last-modified"), stamp)
        cases = [
            ("same time", stamp, 304),
            ("later", email.utils.formatdate(mtime + 60, usegmt=True), 304),
            ("earlier", email.utils.formatdate(mtime - 1, usegmt=True), 200),
            ("not a date", "yesterday", 200),
        ]
        for name, since, status in cases:
            with self.subTest(name):
                r = e2e.curl(self.url("/a.txt"), "-H", "If-Modified-Since: " + since)
                self.assertEqual(r.status, status)
                self.assertEqual(r.body, b"" if status == 304 else b"file a\n")

    def test_keep_alive(self):
        done = subprocess.run(["curl", "-s", "-v", self.url("/a.txt"), self.url("/b.txt")],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(done.stdout, b"file a\nfile b\n")
        self.assertIn(b"Re-using existing connection", done.stderr)
        # HTTP/1.0 without keep-alive: the server closes after the response.
        raw = e2e.raw_exchange(self.host.port, b"GET /a.txt HTTP/1.0\r\n\r\n")
        self.assertTrue(raw.endswith(b"\r\n\r\nfile a\n"), raw)

    def test_large_file_is_streamed(self):
        size = 512 * 1024 * 1024
        path = os.path.join(self.root, "large.bin")
        with open(path, "wb") as f:
            f.truncate(size)  # sparse: costs no disk
        f = open(path, "rb+")
        f.seek(size - 4)
        f.write(b"tail")
        f.close()
        out = os.path.join(self.base, "large.out")
        done = subprocess.run(["curl", "-s", "-S", "-o", out, "-w", "%{http_code} %{size_download}",
                               self.url("/large.bin")], stdout=subprocess.PIPE, timeout=120)
        self.assertEqual(done.stdout.decode(), "200 %d" % size)
        with open(out, "rb") as f:
            f.seek(size - 4)
            self.assertEqual(f.read(), b"tail")
        os.remove(out)
        # A host that read the file whole would have held all of it at once.
        with open("/proc/%d/status" % self.host.pid()) as status:
            peak_kb = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
        self.assertLess(peak_kb * 1024, size // 4)


class ProbeHost(unittest.TestCase):
    """A host with the probe filter, started by each test."""

    def setUp(self):
        e2e.require(e2e.PROBE_LIB, "the probe filter")
        self.base = tempfile.mkdtemp(prefix="kestrano-probe-")
        self.root = make_site(self.base)
        self.log = os.path.join(self.base, "probe.log")
        self.registry = os.path.join(self.base, "any.reg")

    def start(self, flags=DEFAULT_FLAGS, extra_env=None, threads=4, extra_args=()):
        env = {"KESTRANO_PROBE_LOG": self.log, "KESTRANO_PROBE_FLAGS": "%x" % flags}
        env.update(extra_env or {})
        return e2e.start_host(self.root, registry=self.registry, filter_lib=e2e.PROBE_LIB, env=env, test=self,
                              threads=threads, extra_args=extra_args)

    def probe_log(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()



class FilterCalls(ProbeHost):
    """What a filter sees of the host, through the probe filter."""

    def test_fetches_follow_the_size_rule(self):
        host = self.start()
        target = "/a.txt?q=1"  # 10 characters
        cases = [
            # command, report after the command
            ("get Referer: 5", "ok 5 abcd"),
            ("get Referer: 4", "fail 5"),
            ("get Referer: 0", "fail 5"),
            ("get referer: 5", "ok 5 abcd"),
            ("get Referer 50", "fail 50"),
            ("get X-Missing: 50", "fail 50"),
            ("get X-Dup: 50", "ok 5 a, b"),
            ("get url 11", "ok 11 " + target),
            ("get url 10", "fail 11"),
            ("get method 4", "ok 4 GET"),
            ("get method 3", "fail 4"),
            ("get version 9", "ok 9 HTTP/1.1"),
            ("var SERVER_NAME 10", "ok 10 Site.Test"),
            ("var SERVER_NAME 9", "fail 10"),
            ("var SERVER_PORT 6", "ok %d %d" % (len(str(host.port)) + 1, host.port)),
            ("var REMOTE_ADDR 46", "ok 10 127.0.0.1"),
            ("var REMOTE_ADDR 9", "fail 10"),
            ("var NO_SUCH_VARIABLE 50", "fail 50"),
        ]
        probe = ";".join(command for command, _ in cases)
        r = e2e.curl("http://127.0.0.1:%d%s" % (host.port, target), "-H", "Referer: abcd",
                     "-H", "X-Dup: a", "-H", "X-Dup: b", "-H", "Host: Site.Test:%d" % host.port,
                     "-H", "X-Probe: " + probe)
        host.stop()
        self.assertEqual(r.status, 200, r.raw)
        lines = r.body.decode().splitlines()
        self.assertEqual(len(lines), len(cases), r.body)
        for (command, expected), line in zip(cases, lines):
            with self.subTest(command):
                self.assertEqual(line, command + " " + expected)

    def test_server_name_without_a_host_header_is_the_bound_address(self):
        host = self.start()
        raw = e2e.raw_exchange(host.port, b"GET /a.txt HTTP/1.0\r\nX-Probe: var SERVER_NAME 100\r\n\r\n")
        host.stop()
        self.assertTrue(raw.endswith(b"var SERVER_NAME 100 ok 10 127.0.0.1\n"), raw)

    def test_set_header_changes_what_is_mapped(self):
        host = self.start()
        base = "http://127.0.0.1:%d" % host.port
        cases = [
            ("url rewritten, host serves it", "set url /b.txt;continue", "/a.txt", 200, b"file b\n"),
            ("the filter reads the new url", "set url /b.txt;get url 100", "/a.txt", 200,
             b"set url /b.txt ok\nget url 100 ok 7 /b.txt\n"),
            ("rewritten to a missing file", "set url /none.txt;continue", "/a.txt", 404, None),
            ("other headers replaced", "set Referer: http://x.test/;get Referer: 100", "/a.txt", 200,
             b"set Referer: http://x.test/ ok\nget Referer: 100 ok 15 http://x.test/\n"),
        ]
        for name, probe, path, status, body in cases:
            with self.subTest(name):
                r = e2e.curl(base + path, "-H", "Referer: http://first.test/", "-H", "X-Probe: " + probe)
                self.assertEqual(r.status, status)
                if body is not None:
                    self.assertEqual(r.body, body)
        host.stop()

    def test_added_response_headers_go_on_the_hosts_response_of_that_request(self):
        host = self.start()
        base = "http://127.0.0.1:%d" % host.port
        add = r"X-Probe: add X-One: 1\r\n;add X-Two: two words\r\nX-Three: 3\r\n;continue"
        for path, status in (("/a.txt", 200), ("/none.txt", 404)):
            with self.subTest(path):
                r = e2e.curl(base + path, "-H", add)
                self.assertEqual(r.status, status)
                self.assertEqual((r.headers.get("x-one"), r.headers.get("x-two"), r.headers.get("x-three")),
                                 ("1", "two words", "3"))
        # Only whole "Name: value" lines, each ended by CR LF, are taken.
        r = e2e.curl(base + "/a.txt", "-H",
                     r"X-Probe: add X-Bad 1\r\n;add X-Cut: 1;add X-Split: 1\r\nInjected;add : 1\r\n;add X-Lf: 1\n")
        self.assertEqual(r.body, b"add X-Bad 1\\r\\n fail\nadd X-Cut: 1 fail\nadd X-Split: 1\\r\\nInjected fail\n"
                                 b"add : 1\\r\\n fail\nadd X-Lf: 1\\n fail\n")
        # The next request of the same connection starts without them.
        raw = e2e.raw_exchange(host.port, b"GET /a.txt HTTP/1.1\r\nHost: x\r\n"
                                          b"X-Probe: add X-One: 1\\r\\n;continue\r\n\r\n"
                                          b"GET /b.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        host.stop()
        first, _, second = raw.partition(b"file a\n")
        self.assertIn(b"\r\nX-One: 1\r\n", first)
        self.assertIn(b"file b\n", second)
        self.assertNotIn(b"X-One", second)

    def test_write_client_bytes_are_all_the_client_gets(self):
        host = self.start()
        raw = e2e.raw_exchange(host.port, b"GET /a.txt HTTP/1.1\r\nHost: x\r\n"
                                          b"X-Probe: raw one;raw two ;raw three\r\n\r\n")
        host.stop()
        # In call order, unchanged, nothing of the host's own, then closed.
        self.assertEqual(raw, b"onetwo three")

    def test_filter_context_lives_as_long_as_the_connection(self):
        host = self.start()
        url = "http://127.0.0.1:%d/a.txt" % host.port
        done = subprocess.run(["curl", "-s", "-v", "-H", "X-Probe: count;keep", url, url, url],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(done.stdout, b"count 1\ncount 2\ncount 3\n")
        self.assertIn(b"Re-using existing connection", done.stderr)
        # A new connection starts with a context of its own.
        self.assertEqual(e2e.curl(url, "-H", "X-Probe: count;keep").body, b"count 1\n")
        host.stop()

    def test_only_the_registered_notifications_arrive(self):
        cases = [
            # name, flags, served body, lines expected in the probe log, lines that must not be there
            ("all", DEFAULT_FLAGS, b"count 1\n", ["preproc /a.txt", "end /a.txt", "session"], []),
            ("no end of request", DEFAULT_FLAGS & ~FLAG_END_OF_REQUEST, b"count 1\n",
             ["preproc /a.txt", "session"], ["end /a.txt"]),
            ("no preprocessed headers", DEFAULT_FLAGS & ~FLAG_PREPROC, b"file a\n",
             ["end ?", "session"], ["preproc /a.txt"]),
            ("secure port only", (DEFAULT_FLAGS & ~FLAG_NONSECURE) | FLAG_SECURE, b"file a\n",
             [], ["preproc /a.txt", "end /a.txt", "end ?", "session"]),
            ("no port named: both", DEFAULT_FLAGS & ~FLAG_NONSECURE, b"count 1\n",
             ["preproc /a.txt", "end /a.txt", "session"], []),
        ]
        for name, flags, body, present, absent in cases:
            with self.subTest(name):
                if os.path.exists(self.log):
                    os.remove(self.log)
                host = self.start(flags)
                r = e2e.curl("http://127.0.0.1:%d/a.txt" % host.port, "-H", "X-Probe: count")
                self.assertEqual(host.stop(), 0)
                self.assertEqual(r.body, body)
                log = self.probe_log()
                versions = [line for line in log if line.startswith("version ")]
                self.assertEqual(versions, ["version registry=" + self.registry])
                self.assertEqual(log[-1], "terminate")
                for line in present:
                    self.assertIn(line, log)
                for line in absent:
                    self.assertNotIn(line, log)
                self.assertFalse([line for line in log if line.startswith("other")], log)

    def test_end_of_request_waits_for_the_whole_response(self):
        size = 64 * 1024 * 1024
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.truncate(size)
        host = self.start()
        url = "http://127.0.0.1:%d" % host.port
        out = os.path.join(self.base, "big.out")
        slow = subprocess.Popen(["curl", "-s", "--limit-rate", "256K", "-o", out, url + "/big.bin"])
        try:
            e2e.wait_until(lambda: os.path.exists(out) and os.path.getsize(out) > 0, 20, "the download to start")
            # A small request on another connection completes meanwhile.
            self.assertEqual(e2e.curl(url + "/a.txt").body, b"file a\n")
            e2e.wait_until(lambda: "end /a.txt" in self.probe_log(), 10, "the small request's end")
            log = self.probe_log()
            self.assertIn("preproc /big.bin", log)
            self.assertNotIn("end /big.bin", log)
        finally:
            slow.kill()
            slow.wait()
        # The client went away: the request ends as broken off.
        e2e.wait_until(lambda: "end /big.bin" in self.probe_log(), 20, "the end of the broken download")
        self.assertEqual(host.stop(), 0)

    def test_refusing_filter_stops_the_host(self):
        cases = [
            ("GetFilterVersion false", e2e.PROBE_LIB, {"KESTRANO_PROBE_REFUSE": "1"}, "refused to load"),
            ("no such library", os.path.join(self.base, "missing.so"), {}, "missing.so"),
        ]
        for name, library, env, message in cases:
            with self.subTest(name):
                full_env = dict(os.environ, KESTRANO_PROBE_LOG=self.log, **env)
                done = subprocess.run([e2e.HOST_EXE, "--registry", self.registry, "--root", self.root,
                                       "--listen", "127.0.0.1:0", "--filter", library],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env, timeout=30)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr.decode())
                self.assertNotIn(b"listening", done.stdout)


def probe_answer(port, probe, extra_headers=(), address="127.0.0.1"):
    """The probe's report for one request carrying `probe`."""
    head = "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: %s\r\n" % probe
    head += "".join("%s\r\n" % h for h in extra_headers)
    return e2e.Response(e2e.raw_exchange(port, (head + "\r\n").encode("latin-1"), address=address))


class Hardening(ProbeHost):
    """The host against clients and environments that do not play along."""

    def test_duplicate_host_is_refused_and_the_first_referer_is_shown(self):
        host = self.start()
        r = probe_answer(host.port, "get url 100", ["Host: other.test"])
        self.assertEqual(r.status, 400, r.raw[:200])
        self.assertNotIn("preproc /a.txt", self.probe_log())
        cases = [
            # name, extra headers, what GetHeader answers for Referer:
            ("one Referer", ["Referer: http://own.test/"], "ok 17 http://own.test/"),
            ("two Referers: the first", ["Referer: http://own.test/", "Referer: http://evil.test/"],
             "ok 17 http://own.test/"),
            ("the first even when empty", ["Referer: ", "Referer: http://evil.test/"], "ok 1 "),
        ]
        for name, headers, expected in cases:
            with self.subTest(name):
                r = probe_answer(host.port, "get Referer: 100", headers)
                self.assertEqual(r.body.decode(), "get Referer: 100 " + expected + "\n")
        # Other repeated headers are still joined as the server joins them.
        r = probe_answer(host.port, "get X-Other: 100", ["X-Other: a", "X-Other: b"])
        self.assertEqual(r.body, b"get X-Other: 100 ok 5 a, b\n")
        host.stop()

    def test_proxy_header_adds_the_peer(self):
        host = self.start(extra_args=["--proxy-header", "X-Forwarded-For"])
        cases = [
            ("no header yet", [], "127.0.0.1"),
            ("after an earlier hop", ["X-Forwarded-For: 203.0.113.9"], "203.0.113.9, 127.0.0.1"),
            ("after two, any case", ["x-forwarded-for: 203.0.113.9", "X-FORWARDED-FOR: 198.51.100.2"],
             "203.0.113.9, 198.51.100.2, 127.0.0.1"),
        ]
        for name, headers, expected in cases:
            with self.subTest(name):
                r = probe_answer(host.port, "get X-Forwarded-For: 100", headers)
                self.assertEqual(r.body.decode(), "get X-Forwarded-For: 100 ok %d %s\n"
                                 % (len(expected) + 1, expected))
        host.stop()
        # Without the flag the header is the client's own.
        plain = self.start()
        r = probe_answer(plain.port, "get X-Forwarded-For: 100")
        self.assertEqual(r.body, b"get X-Forwarded-For: 100 fail 100\n")
        plain.stop()

    def stuck_clients(self, host, count=2):
        """Clients that pipeline requests for large answers and never read."""
        request = b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: bulk 1048576\r\n\r\n"
        stuck = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", host.port), timeout=10)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(request * 40)
            stuck.append(s)
        self.addCleanup(lambda: [s.close() for s in stuck])
        time.sleep(0.5)
        return stuck

    def test_clients_that_do_not_read_hold_no_thread(self):
        host = self.start(threads=2)
        self.stuck_clients(host)
        started = time.monotonic()
        r = e2e.Response(e2e.raw_exchange(host.port, b"GET /a.txt HTTP/1.0\r\n\r\n", timeout=5))
        self.assertEqual((r.status, r.body), (200, b"file a\n"))
        self.assertLess(time.monotonic() - started, 2)
        # A host with clients stuck like this still stops on SIGTERM, at once.
        started = time.monotonic()
        host.stop(timeout=10)
        self.assertLess(time.monotonic() - started, 5)

    def test_a_client_past_the_write_deadline_is_closed(self):
        host = self.start(threads=2, extra_args=["--write-timeout", "2"])
        stuck = self.stuck_clients(host)
        time.sleep(3)
        for s in stuck:
            received = 0
            try:
                while True:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    received += len(chunk)
            except (ConnectionResetError, socket.timeout):
                pass
            # Had the host waited, all 40 answers would come now.
            self.assertLess(received, 40 * (1 << 20))
        host.stop()

    def test_out_of_descriptors_backs_off(self):
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (200, 200))
        host = e2e.start_host(self.root, no_filter=True, threads=2, test=self, preexec_fn=limit)
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for _ in range(400):
            idle.append(socket.create_connection(("127.0.0.1", host.port), timeout=10))
        time.sleep(0.5)
        # A client that comes now is served: idle connections made room.
        r = e2e.Response(e2e.raw_exchange(host.port, b"GET /a.txt HTTP/1.0\r\n\r\n", timeout=10))
        self.assertEqual((r.status, r.body), (200, b"file a\n"))
        # And the host does not spin on accept meanwhile.
        def cpu_ticks():
            with open("/proc/%d/stat" % host.pid()) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])
        before = cpu_ticks()
        time.sleep(2)
        used = (cpu_ticks() - before) / os.sysconf("SC_CLK_TCK")
        self.assertLess(used, 0.4, "%.2f s of CPU in 2 s" % used)
        host.stop()

    def test_file_size_limit_fails_the_log_write_instead_of_ending_the_host(self):
        e2e.require(e2e.FILTER_LIB, "the filter library")
        registry, logdir = e2e.write_installation(self.base, [";--protecttype=.jpg", ";--blocklink=true",
                                                              ";--canlog=true"])
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))
        host = e2e.start_host(self.root, registry=registry, filter_lib=e2e.FILTER_LIB, test=self, preexec_fn=limit)
        # About 300 bytes a line: some 60 kB of log, well past the limit.
        for i in range(200):
            raw = e2e.raw_exchange(host.port, b"GET /img/a.jpg HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                   b"Referer: http://elsewhere.test/%d\r\n\r\n" % i)
            self.assertTrue(raw.startswith(e2e.IMAGE_HEAD), raw[:200])
        self.assertIsNone(host.proc.poll())
        host.stop()  # the unload writes the log: a failed write, not a signal
        self.assertLessEqual(len(e2e.read_logs(logdir)), 16384)


class SecureListener(ProbeHost):
    """The TLS listener beside the plain one."""

    def setUp(self):
        super().setUp()
        self.cert = os.path.join(self.base, "cert.pem")
        self.key = os.path.join(self.base, "key.pem")
        done = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "1",
                               "-subj", "/CN=127.0.0.1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if done.returncode != 0:
            raise AssertionError("openssl failed: " + done.stderr.decode())

    def start_secure(self, flags=DEFAULT_FLAGS, extra_env=None):
        host = self.start(flags, extra_env, extra_args=["--tls-listen", "127.0.0.1:0", "--tls-cert", self.cert,
                                                        "--tls-key", self.key])
        self.assertIsNotNone(host.secure_port)
        return host

    def https(self, host, path, *args):
        return e2e.curl("https://127.0.0.1:%d%s" % (host.secure_port, path), "-k", *args)

    def test_serves_https_beside_http(self):
        host = self.start_secure()
        r = self.https(host, "/a.txt")
        self.assertEqual((r.status, r.body), (200, b"file a\n"))
        assert_disguised_spellings(self, host.port)
        # A filter's own answer, ended by closing the connection, arrives whole.
        secure = dict(extra_env={"KESTRANO_PROBE_SECURE": "1"})
        host.stop()
        host = self.start_secure(**secure)
        r = self.https(host, "/a.txt", "-H", "X-Probe: count;count")
        self.assertEqual(r.body, b"count 1\ncount 2\n")
        host.stop()

    def test_a_file_of_many_pieces_arrives_whole_over_https(self):
        # Sizes around the TLS record and the host's 64 KiB piece.
        host = self.start_secure()
        for size in (16383, 16385, 65536, 65537, 300000):
            with self.subTest(size=size):
                data = bytes((i * 7 + size) % 251 for i in range(size))
                e2e.write_file(os.path.join(self.root, "piece%d.bin" % size), data)
                r = self.https(host, "/piece%d.bin" % size)
                self.assertEqual((r.status, r.headers.get("content-length"), r.body), (200, str(size), data))
        host.stop()

    def test_the_filter_sees_the_ports_it_registered(self):
        base = FLAG_HIGH | FLAG_PREPROC | FLAG_END_OF_REQUEST | FLAG_END_OF_SESSION
        cases = [
            # name, flags, probe env, (plain shown, secure shown)
            ("non-secure port only", base | FLAG_NONSECURE, {}, (True, False)),
            ("both, as the probe asks", base | FLAG_NONSECURE, {"KESTRANO_PROBE_SECURE": "1"}, (True, True)),
            ("secure port only", base | FLAG_SECURE, {}, (False, True)),
            ("neither named: both", base, {}, (True, True)),
        ]
        for name, flags, env, (plain_shown, secure_shown) in cases:
            with self.subTest(name):
                host = self.start_secure(flags, env)
                plain = e2e.curl(host.url + "a.txt", "-H", "X-Probe: secure")
                self.assertEqual(plain.body, b"secure 0\n" if plain_shown else b"file a\n")
                secure = self.https(host, "/a.txt", "-H", "X-Probe: secure")
                self.assertEqual(secure.body, b"secure 1\n" if secure_shown else b"file a\n")
                host.stop()
                shown = [line for line in self.probe_log() if line.startswith("preproc")]
                self.assertEqual(len(shown), int(plain_shown) + int(secure_shown))
                os.remove(self.log) if os.path.exists(self.log) else None


if __name__ == "__main__":
    unittest.main()
