"""The file the server opens, end to end through kestrano-host and the
filter: a hotlinker's every spelling of a protected file (separators after
the name, streams that spell another listed type, lengths past the
fetches) gets the substitute or the limit page, never the file; one client
holding /files/large.bin cannot hold a second download of it through any
spelling, Host or short name, on one host and across two hosts sharing a
redis-server; 1500 connections from one address, each with its own Host,
leave another client admitted. What each spelling got is written to the
artefacts directory (mapped_file.json)."""

import json
import os
import resource
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

LAKE = e2e.read_file(os.path.join(e2e.DEMO_DIR, "site", "images", "lake.jpg"))
SUBSTITUTE = e2e.IMAGE_HEAD + e2e.read_file(os.path.join(e2e.DEMO_DIR, "x.gif"))
LIMIT = e2e.LIMIT_HEAD + e2e.read_file(os.path.join(e2e.DEMO_DIR, "t.htm"))
ZIP = b"PK\x05\x06" + b"\0" * 18 + b"the demo zip"
LARGE_SIZE = 128 * 1024 * 1024
FOREIGN = "http://hotlinker.test/page.html"

OPTIONS = [";--threadcount=1", ";--threadblock=true", ";--threadprotecttype=.bin",
           ";--protecttype=.jpg|.gif|.bmp", ";--superblock=true", ";--superprotecttype=.zip",
           ";--superkey=k", ";--blocklink=true", ";--canlog=true"]

# A hotlinker's spellings of the image and the signed zip, with a foreign
# Referer: each gets the substitute (or, for the host, a 404), never the file.
IMAGE_SPELLINGS = [
    "/images/lake.jpg", "/images/lake.jpg/", "/images/lake.jpg//", "/images/lake.jpg\\", "/images/lake.jpg%2f",
    "/images/lake.jpg%5c", "/images/lake.jpg%u002f", "/images/lake.jpg%uff0f", "/images/lake.jpg/%20",
    "/images/lake.jpg/:", "/images/lake.jpg:.bin", "/images/lake.jpg::$DATA",
    "/downloads/kestrano-demo.zip", "/downloads/kestrano-demo.zip/", "/downloads/kestrano-demo.zip:.bin",
    "/downloads/kestrano-demo.zip?" + "a" * 16400,
]

# Spellings and Hosts of the held download: each that the host maps to the
# file gets the limit page; a file name followed by a separator (a folder)
# and another case of the name (this file system tells cases apart) are not
# found (or, across hosts, meet the store's holder first).
NOT_FOUND = [("/files/large.bin/", "site.test"), ("/files/LARGE.BIN", "site.test"),
             ("/files/large.bin%2f", "site.test")]
LIMIT_SPELLINGS = [
    ("/files/large.bin", "site.test"), ("/files/./large.bin", "site.test"), ("/files//large.bin", "site.test"),
    ("/files/large.bin.", "site.test"), ("/files/large.bin::$DATA", "site.test"),
    ("/files/zzz/" + "./" * 700 + "../large.bin", "site.test"),
    ("/files/large.bin", "site.test."), ("/files/large.bin", "a"), ("/files/large.bin", "[::1]"),
    ("/files/large.bin", "127.0.0.1."), ("/files/large.bin", "SITE.TEST"),
]
SHORT_SPELLINGS = ["/files/LARGEF~1.BIN", "/files/largef~1.bin", "/files/LargeF~1.Bin"]


def exchange(port, path, host="site.test", referer=None):
    head = "GET %s HTTP/1.1\r\nHost: %s\r\n" % (path, host)
    if referer:
        head += "Referer: %s\r\n" % referer
    return e2e.raw_exchange(port, (head + "Connection: close\r\n\r\n").encode())


def body_of(raw):
    return raw.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in raw else b""


def what_got(raw, files):
    """A name for the bytes a response carried."""
    if raw == SUBSTITUTE:
        return "substitute"
    if raw == LIMIT:
        return "limit page"
    for name, data in files.items():
        if body_of(raw) == data or body_of(raw).startswith(data[:64]) and len(data) > 64:
            return "the file " + name
    return raw.split(b"\r\n", 1)[0].decode("latin-1")


class Held:
    """A download of the file held open: the head read, nothing more."""

    def __init__(self, port, path="/files/large.bin", host="site.test", source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode())
        self.first = self.sock.recv(4096)

    def admitted(self):
        return self.first.startswith(b"HTTP/1.1 200 ") and b"Kestrano" not in self.first.split(b"\r\n\r\n")[0]

    def close(self):
        self.sock.close()


def read_whole(sock, limit, timeout=5):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < limit and time.monotonic() < deadline:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class MappedFile(unittest.TestCase):
    def setUp(self):
        e2e.require(e2e.FILTER_LIB, "the filter library")
        self.base = tempfile.mkdtemp(prefix="kestrano-mapped-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.root = os.path.join(self.base, "site")
        e2e.write_file(os.path.join(self.root, "images", "lake.jpg"), LAKE)
        e2e.write_file(os.path.join(self.root, "downloads", "kestrano-demo.zip"), ZIP)
        os.makedirs(os.path.join(self.root, "files"))
        for name in ("large.bin", "largefile.bin"):
            with open(os.path.join(self.root, "files", name), "wb") as f:
                f.truncate(LARGE_SIZE)

    def start(self, extra=(), name="inst", count=1):
        options = [";--threadcount=%d" % count] + OPTIONS[1:] + list(extra)
        registry, _ = e2e.write_installation(os.path.join(self.base, name), options)
        return e2e.start_host(self.root, registry=registry, filter_lib=e2e.FILTER_LIB, test=self,
                              extra_args=["--write-timeout", "120"])

    def test_no_spelling_gets_a_hotlinker_the_file(self):
        host = self.start()
        files = {"lake.jpg": LAKE, "kestrano-demo.zip": ZIP}
        seen = {}
        for path in IMAGE_SPELLINGS:
            raw = exchange(host.port, path, referer=FOREIGN)
            got = what_got(raw, files)
            seen[path if len(path) < 80 else path[:40] + "...(%d bytes)" % len(path)] = [got, len(raw)]
            with self.subTest(path=path[:80]):
                self.assertFalse(got.startswith("the file"), got)
        # The site's own page still gets the image; a separator after its
        # name is a folder the host does not find.
        self.assertEqual(body_of(exchange(host.port, "/images/lake.jpg", referer="http://site.test/")), LAKE)
        self.assertIn(b" 404 ", exchange(host.port, "/images/lake.jpg/", referer="http://site.test/")[:20])
        os.makedirs(e2e.ARTEFACTS, exist_ok=True)
        with open(os.path.join(e2e.ARTEFACTS, "mapped_file.json"), "w") as f:
            json.dump(seen, f, indent=1)

    def assert_every_spelling_refused(self, port, held_port=None):
        for path, server in LIMIT_SPELLINGS:
            with self.subTest(path=path[:60], host=server):
                d = Held(port, path, server)
                try:
                    data = d.first + read_whole(d.sock, len(LIMIT))
                finally:
                    d.close()
                self.assertEqual(data, LIMIT)
        for path, server in NOT_FOUND:
            with self.subTest(path=path, host=server):
                d = Held(port, path, server)
                d.close()
                # Across hosts the store holds the headers' key, so the
                # limit page may come first.
                self.assertTrue(d.first.startswith(b"HTTP/1.1 404 ") or d.first.startswith(LIMIT[:60]),
                                d.first[:100])

    def test_one_client_holds_one_download_whatever_it_is_called(self):
        host = self.start()
        held = Held(host.port)
        self.addCleanup(held.close)
        self.assertTrue(held.admitted(), held.first[:200])
        self.assert_every_spelling_refused(host.port)
        # A short name is resolved by the host before it opens the file:
        # the slot meets the held one at the file's key.
        long_held = Held(host.port, "/files/largefile.bin")
        self.addCleanup(long_held.close)
        self.assertTrue(long_held.admitted())
        for path in SHORT_SPELLINGS:
            with self.subTest(path=path):
                d = Held(host.port, path)
                data = d.first + read_whole(d.sock, len(LIMIT))
                d.close()
                self.assertEqual(data, LIMIT)
        # Another client is admitted beside them.
        other = Held(host.port, source="127.0.0.2")
        self.addCleanup(other.close)
        self.assertTrue(other.admitted())

    @unittest.skipIf(shutil.which("redis-server") is None, "redis-server is not installed")
    def test_two_hosts_sharing_the_store_count_one_download(self):
        from store_test import Redis  # noqa: E402
        r = Redis().start()
        self.addCleanup(r.kill)
        store = [";--threadstore=" + r.url(), ";--threadstorelease=5"]
        first = self.start(store, "one")
        second = self.start(store, "two")
        # Each host's pool starts with one connection and grows as requests
        # wait; with this command's own, three clients.
        e2e.wait_until(lambda: len(r.cli("CLIENT", "LIST").splitlines()) >= 3, 10, "the hosts to connect")
        held = Held(first.port)
        self.addCleanup(held.close)
        self.assertTrue(held.admitted())
        self.assert_every_spelling_refused(second.port)

    def test_distinct_hosts_from_one_address_leave_room_for_others(self):
        # Both ends keep 1500 sockets open.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4096 <= hard or hard == resource.RLIM_INFINITY:
            resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))
        # A count per file above the table, so that only the cap per client
        # holds them back.
        host = self.start(count=2000)
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        admitted = 0
        for i in range(1500):
            d = Held(host.port, "/files/large.bin", "h%d.test" % i)
            socks.append(d.sock)
            admitted += d.admitted()
        self.assertEqual(admitted, 100)
        other = Held(host.port, source="127.0.0.2")
        socks.append(other.sock)
        self.assertTrue(other.admitted(), other.first[:200])


SPELLINGS_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Spellings</title></head><body>
<section id="hotlinked"></section>
<script>
const site = new URLSearchParams(location.search).get("site");
for (const name of ["lake.jpg/", "lake.jpg%2f"]) {
  const img = document.createElement("img");
  img.src = site + "/images/" + name;
  document.getElementById("hotlinked").append(img);
}
</script></body></html>
"""


class InChromium(unittest.TestCase):
    """A foreign page (127.0.0.2, no filter) hotlinks the demo's lake.jpg
    spelled with a separator after its name: Chromium shows the substitute."""

    def test_a_separator_after_the_name_shows_the_substitute(self):
        from browser_test import CHROMEDRIVER, CHROMIUM, WebDriver  # noqa: E402
        import demo_support  # noqa: E402
        for exe in (CHROMIUM, CHROMEDRIVER):
            if not os.path.exists(exe):
                self.skipTest(exe + " is not installed (scripts/setup installs it)")
        workdir = tempfile.mkdtemp(prefix="kestrano-spellings-")
        self.addCleanup(shutil.rmtree, workdir, True)
        demo = demo_support.start_demo(workdir)
        self.addCleanup(demo.kill)
        foreign_root = os.path.join(workdir, "foreign")
        e2e.write_file(os.path.join(foreign_root, "spellings.html"), SPELLINGS_PAGE)
        foreign = e2e.start_host(foreign_root, no_filter=True, listen="127.0.0.2:0", test=self)
        driver = WebDriver(workdir)
        self.addCleanup(driver.close)
        driver.navigate("%sspellings.html?site=%s" % (foreign.url, demo.site_url))
        images = driver.images("#hotlinked img")
        self.assertEqual(len(images), 2)
        substitute = e2e.read_file(os.path.join(e2e.DEMO_DIR, "x.gif"))
        for src, width, height in images:
            with self.subTest(src=src):
                self.assertEqual((width, height), e2e.image_size(substitute))
                self.assertEqual(driver.resource_bytes(src), substitute)
        os.makedirs(e2e.ARTEFACTS, exist_ok=True)
        driver.screenshot(os.path.join(e2e.ARTEFACTS, "separator-spellings.png"))


if __name__ == "__main__":
    unittest.main()
