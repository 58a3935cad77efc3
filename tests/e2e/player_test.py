"""Scoped links with a real player: a short HLS stream (one-second segments of
a test pattern, made with ffmpeg) served through kestrano-host with .m3u8 and
.ts super-protected, played by hls.js in headless Chromium from a page of the
site. With a scoped link, or the cookie form, every segment loads and is the
file itself; with an expired link, or none, the playlist is refused; a
foreign page at another address, given the visitor's cookie (SameSite=Lax),
loads nothing. hls.js comes from npm into the build tree."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test  # noqa: E402
import e2e_support as e2e  # noqa: E402

KEY = "player test key"
SCOPE = "/video/show1/"
SEGMENTS = 4
VERDICT_EXPIRED = b"</a> <font color=red>expired</font><br>"

PLAYER_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>player</title><script src="/hls/hls.min.js"></script></head>
<body><video id="v" muted playsinline></video>
<script>
  // What the player did, for the test to read: the fragments it loaded with
  // their sizes, and every error hls.js reported.
  window.report = {manifest: false, loaded: [], errors: [], ended: false};
  const src = new URLSearchParams(location.search).get("src");
  const hls = new Hls({
    // A hotlinker's page would ask for the visitor's cookies too.
    xhrSetup: (xhr) => { xhr.withCredentials = true; },
    manifestLoadingMaxRetry: 0, fragLoadingMaxRetry: 0, levelLoadingMaxRetry: 0,
  });
  hls.on(Hls.Events.MANIFEST_PARSED, () => { report.manifest = true; });
  hls.on(Hls.Events.FRAG_LOADED, (e, d) => { report.loaded.push([d.frag.url, d.frag.stats.loaded]); });
  hls.on(Hls.Events.ERROR, (e, d) => {
    report.errors.push(d.details + (d.fatal ? " (fatal)" : ""));
    if (d.fatal) report.ended = true;
  });
  hls.loadSource(src);
  hls.attachMedia(document.getElementById("v"));
</script></body></html>
"""


def hls_js():
    """hls.js in the build tree, installed from npm when it is not there."""
    prefix = os.path.join(e2e.BUILD_DIR, "npm")
    path = os.path.join(prefix, "node_modules", "hls.js", "dist", "hls.min.js")
    if not os.path.exists(path):
        os.makedirs(prefix, exist_ok=True)
        done = subprocess.run(["npm", "install", "--prefix", prefix, "--no-audit", "--no-fund", "hls.js@1"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        if done.returncode != 0:
            raise AssertionError("npm install hls.js failed:\n" + done.stdout.decode(errors="replace"))
    return path


def make_stream(folder):
    """A few one-second segments of a test pattern and their playlist."""
    os.makedirs(folder)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=160x120:rate=10", "-t", str(SEGMENTS), "-c:v", "libx264", "-profile:v",
                    "baseline", "-pix_fmt", "yuv420p", "-g", "10", "-f", "hls", "-hls_time", "1",
                    "-hls_list_size", "0", "-hls_segment_filename", os.path.join(folder, "seg%03d.ts"),
                    os.path.join(folder, "index.m3u8")], check=True, timeout=120)
    return sorted(n for n in os.listdir(folder) if n.endswith(".ts"))


def sign(*args):
    done = subprocess.run([e2e.TRY_EXE, "sign", "--scope", SCOPE, "--tokenkey", KEY] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if done.returncode != 0:
        raise AssertionError("kestrano-try sign: " + done.stderr.decode())
    return done.stdout.decode().splitlines()


class Player(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for exe in ("ffmpeg", "npm"):
            if shutil.which(exe) is None:
                raise unittest.SkipTest(exe + " is not installed (scripts/setup installs it)")
        for exe in (browser_test.CHROMIUM, browser_test.CHROMEDRIVER):
            if not os.path.exists(exe):
                raise unittest.SkipTest(exe + " is not installed (scripts/setup installs it)")
        e2e.require(e2e.TRY_EXE, "kestrano-try")
        cls.workdir = tempfile.mkdtemp(prefix="kestrano-player-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        script = hls_js()
        cls.site = os.path.join(cls.workdir, "site")
        cls.segments = make_stream(os.path.join(cls.site, "video", "show1"))
        cls.sizes = {n: os.path.getsize(os.path.join(cls.site, "video", "show1", n)) for n in cls.segments}
        foreign = os.path.join(cls.workdir, "foreign")
        for root in (cls.site, foreign):
            e2e.write_file(os.path.join(root, "hls", "hls.min.js"), e2e.read_file(script))
            e2e.write_file(os.path.join(root, "player.html"), PLAYER_PAGE)
        cls.foreign = e2e.start_host(foreign, no_filter=True, listen="127.0.0.2:0")
        cls.addClassCleanup(cls.foreign.kill)
        cls.driver = browser_test.WebDriver(cls.workdir)
        cls.addClassCleanup(cls.driver.close)

    def setUp(self):
        # A host of its own for each test, so that its log, written when it
        # stops, holds that test's requests only.
        registry, self.logdir = e2e.write_installation(tempfile.mkdtemp(dir=self.workdir), [
            ";--superblock=true", ";--superprotecttype=.m3u8|.ts", ";--tokenkey=" + KEY, ";--tokencookie=kt",
            ";--blocklink=true", ";--canlog=true"])
        self.host = e2e.start_host(self.site, registry, test=self)
        self.driver.cdp("Network.enable")
        self.driver.cdp("Network.clearBrowserCookies")

    def stopped_log(self):
        self.host.stop()
        return e2e.read_logs(self.logdir)

    def give_cookie(self):
        """The visitor's cookie, as the site's page would set it (the filter
        sets none): SameSite=Lax, HttpOnly, the scope's path."""
        cookie = sign("--ttl", "600", "--addr", "127.0.0.1", "--cookie", "kt")[0]
        self.assertIn("; Path=%s;" % SCOPE, cookie)
        self.assertIn("SameSite=Lax", cookie)
        name, _, rest = cookie.partition("=")
        self.driver.cdp("Network.setCookie", {"name": name, "value": rest.split(";")[0], "url": self.host.url,
                                              "path": SCOPE, "httpOnly": True, "sameSite": "Lax"})

    def play(self, page_base, src, wait_for_all):
        """Plays `src` from the player page at `page_base`; what it reported,
        once every segment loaded or the player gave up."""
        self.driver.navigate(page_base + "player.html?src=" + src)

        def done():
            r = self.driver.script("return window.report;")
            return r is not None and (r["ended"] or (wait_for_all and len(r["loaded"]) >= len(self.segments)))
        e2e.wait_until(done, 60, "the player to load the stream or give up")
        return self.driver.script("return window.report;")

    def assert_every_segment_loaded(self, report, prefix):
        self.assertTrue(report["manifest"], report)
        self.assertGreaterEqual(len(self.segments), 3)
        loaded = dict(report["loaded"])
        self.assertEqual(sorted(loaded), [prefix + n for n in self.segments], report)
        # The bytes of each file, not the substitute image.
        for name in self.segments:
            self.assertEqual(loaded[prefix + name], self.sizes[name], name)

    def test_scoped_link_plays_every_segment(self):
        segment, link = sign("--ttl", "600", "--addr", "127.0.0.1", "index.m3u8")
        self.assertEqual(link, SCOPE + segment + "/index.m3u8")
        report = self.play(self.host.url, link, True)
        self.assert_every_segment_loaded(report, self.host.url.rstrip("/") + SCOPE + segment + "/")
        # No record at all: neither a refusal nor a request only logged.
        log = self.stopped_log()
        self.assertIn(b"Record Create", log)
        self.assertNotIn(b"</a>", log)

    def test_cookie_form_plays_every_segment(self):
        self.give_cookie()
        report = self.play(self.host.url, SCOPE + "index.m3u8", True)
        self.assert_every_segment_loaded(report, self.host.url.rstrip("/") + SCOPE)
        # No record at all: neither a refusal nor a request only logged.
        log = self.stopped_log()
        self.assertIn(b"Record Create", log)
        self.assertNotIn(b"</a>", log)

    def test_expired_link_and_no_link_are_refused(self):
        _, expired = sign("--expires", "2024-05-07T13:00:00Z", "--addr", "127.0.0.1", "index.m3u8")
        for src in (expired, SCOPE + "index.m3u8"):
            with self.subTest(src):
                report = self.play(self.host.url, src, False)
                self.assertFalse(report["manifest"], report)
                self.assertEqual(report["loaded"], [], report)
        log = self.stopped_log()
        self.assertEqual(log.count(VERDICT_EXPIRED), 1, log)
        self.assertEqual(log.count(e2e.VERDICT_SUPERBLOCK), 1, log)
        self.assertNotIn(b".ts", log)

    def test_foreign_page_with_the_visitors_cookie_loads_nothing(self):
        self.give_cookie()
        report = self.play(self.foreign.url, self.host.url.rstrip("/") + SCOPE + "index.m3u8", False)
        self.assertFalse(report["manifest"], report)
        self.assertEqual(report["loaded"], [], report)
        # The request came, from the foreign page, without the cookie.
        log = self.stopped_log()
        self.assertEqual(log.count(e2e.VERDICT_SUPERBLOCK), 1, log)
        self.assertIn(b"127.0.0.2", log)


if __name__ == "__main__":
    unittest.main()
