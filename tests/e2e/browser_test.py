"""The demo in a real browser: headless Chromium, driven over WebDriver
(chromedriver) with a client of the standard library only. The foreign
site's page must show the substitute image in place of every hotlinked
picture, the gallery its real pictures. Screenshots of both pages are kept
as artefacts under the build directory."""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_support  # noqa: E402
import e2e_support as e2e  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
GALLERY = ["lake.jpg", "dunes.jpg", "forest.png", "night.gif", "harbour.bmp"]


class WebDriver:
    """The few WebDriver commands these tests need."""

    def __init__(self, workdir, extra_args=(), extra_capabilities=None):
        self.port = e2e.free_port()
        self.log = open(os.path.join(workdir, "chromedriver.log"), "wb")
        self.proc = subprocess.Popen([CHROMEDRIVER, "--port=%d" % self.port], stdout=self.log, stderr=self.log)
        self.base = "http://127.0.0.1:%d" % self.port
        e2e.wait_until(self._ready, 30, "chromedriver to start")
        args = ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--window-size=1280,900",
                "--user-data-dir=" + tempfile.mkdtemp(prefix="kestrano-chromium-", dir=workdir)]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args += list(extra_args)
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}}
        caps["capabilities"]["alwaysMatch"].update(extra_capabilities or {})
        self.session = self._call("POST", "/session", caps)["sessionId"]

    def _ready(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=2) as r:
                return json.load(r)["value"].get("ready", False)
        except (OSError, ValueError):
            return False

    def _call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as r:
                return json.load(r)["value"]
        except urllib.error.HTTPError as error:
            raise AssertionError("WebDriver %s %s: %s" % (method, path, error.read().decode(errors="replace")))

    def command(self, method, path, body=None):
        return self._call(method, "/session/%s%s" % (self.session, path), body)

    def navigate(self, url):
        self.command("POST", "/url", {"url": url})

    def script(self, source, *args):
        return self.command("POST", "/execute/sync", {"script": source, "args": list(args)})

    def cdp(self, cmd, params=None):
        return self.command("POST", "/goog/cdp/execute", {"cmd": cmd, "params": params or {}})

    def screenshot(self, path):
        data = base64.b64decode(self.command("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        print("screenshot: " + path)
        return data

    def images(self, selector):
        """Waits until every image of `selector` has loaded (or failed), then
        gives src, natural width and height of each."""
        e2e.wait_until(lambda: self.script(
            "return [...document.querySelectorAll(arguments[0])]"
            ".every(i => i.complete) && document.querySelectorAll(arguments[0]).length > 0;", selector),
            30, "the images of " + selector)
        return self.script(
            "return [...document.querySelectorAll(arguments[0])]"
            ".map(i => [i.src, i.naturalWidth, i.naturalHeight]);", selector)

    def resource_bytes(self, url):
        """The bytes the browser received for `url`, from its resource cache."""
        tree = self.cdp("Page.getResourceTree")["frameTree"]
        content = self.cdp("Page.getResourceContent", {"frameId": tree["frame"]["id"], "url": url})
        if content.get("base64Encoded"):
            return base64.b64decode(content["content"])
        return content["content"].encode("latin-1")

    def close(self):
        try:
            self._call("DELETE", "/session/" + self.session)
        finally:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.log.close()


class Browser(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for exe in (CHROMIUM, CHROMEDRIVER):
            if not os.path.exists(exe):
                raise unittest.SkipTest(exe + " is not installed (scripts/setup installs it)")
        cls.workdir = tempfile.mkdtemp(prefix="kestrano-browser-")
        cls.demo = demo_support.start_demo(cls.workdir)
        cls.addClassCleanup(cls.demo.kill)
        cls.driver = WebDriver(cls.workdir)
        cls.addClassCleanup(cls.driver.close)
        cls.substitute = e2e.read_file(os.path.join(e2e.DEMO_DIR, "x.gif"))

    def test_foreign_page_shows_the_substitute_for_every_hotlinked_picture(self):
        self.driver.navigate(self.demo.foreign_page)
        images = self.driver.images("#hotlinked img")
        self.assertEqual(len(images), len(GALLERY))
        width, height = e2e.image_size(self.substitute)
        for (src, natural_width, natural_height), name in zip(images, GALLERY):
            with self.subTest(name):
                self.assertEqual(src, self.demo.site_url + "/images/" + name)
                self.assertEqual((natural_width, natural_height), (width, height))
                self.assertEqual(self.driver.resource_bytes(src), self.substitute)
        self.driver.screenshot(os.path.join(e2e.ARTEFACTS, "foreign-page.png"))

    def test_gallery_shows_its_real_pictures(self):
        self.driver.navigate(self.demo.site_url + "/")
        images = self.driver.images("#gallery img")
        self.assertEqual(len(images), len(GALLERY))
        for (src, natural_width, natural_height), name in zip(images, GALLERY):
            with self.subTest(name):
                real = e2e.read_file(os.path.join(e2e.DEMO_DIR, "site", "images", name))
                self.assertEqual(src, self.demo.site_url + "/images/" + name)
                self.assertEqual((natural_width, natural_height), e2e.image_size(real))
                self.assertEqual(self.driver.resource_bytes(src), real)
        self.driver.screenshot(os.path.join(e2e.ARTEFACTS, "gallery-page.png"))


# The installation of the gallery for the browser's own refusal: the demo's
# picture types, refusal on, no Fetch Metadata, and one free site.
def corp_installation(workdir, name, corp, free_site):
    lines = [";--protecttype=.jpg|.jpeg|.gif|.png|.bmp", ";--blocklink=true", ";--canlog=true",
             ";--freesite=" + free_site]
    if corp:
        lines.append(";--corp=" + corp)
    registry, _ = e2e.write_installation(os.path.join(workdir, name), lines)
    return registry


def finished_by_filter(host):
    """Stops `host` and reads its count of requests and of those the filter
    answered itself."""
    host.stop()
    out, _ = host.output()
    match = re.search(r"kestrano-host stopped: (\d+) requests, (\d+) finished by the filter", out)
    if not match:
        raise AssertionError("kestrano-host did not report its requests:\n" + out)
    return int(match.group(1)), int(match.group(2))


class CrossOriginResourcePolicy(unittest.TestCase):
    """corp on a real browser: on a page of another site (127.0.0.2) whose
    pictures send no Referer, the filter (fetchmetadata off) lets every one
    through, and the browser refuses to show them when corp is on. The
    gallery's own page, and a free site's page (127.0.0.3), show them."""

    FREE_ADDR = "127.0.0.3"

    @classmethod
    def setUpClass(cls):
        for exe in (CHROMIUM, CHROMEDRIVER):
            if not os.path.exists(exe):
                raise unittest.SkipTest(exe + " is not installed (scripts/setup installs it)")
        cls.workdir = tempfile.mkdtemp(prefix="kestrano-corp-")
        foreign_root = os.path.join(e2e.DEMO_DIR, "foreign")
        cls.foreign = e2e.start_host(foreign_root, no_filter=True, listen="127.0.0.2:0")
        cls.addClassCleanup(cls.foreign.kill)
        cls.free = e2e.start_host(foreign_root, no_filter=True, listen=cls.FREE_ADDR + ":0")
        cls.addClassCleanup(cls.free.kill)
        cls.driver = WebDriver(cls.workdir)
        cls.addClassCleanup(cls.driver.close)
        cls.real = {name: e2e.image_size(e2e.read_file(os.path.join(e2e.DEMO_DIR, "site", "images", name)))
                    for name in GALLERY}

    def gallery(self, corp):
        """A gallery host of its own (and so an origin no earlier test
        cached), through the filter with corp set to `corp` (None: not
        given)."""
        registry = corp_installation(tempfile.mkdtemp(dir=self.workdir), "install", corp, self.FREE_ADDR)
        host = e2e.start_host(os.path.join(e2e.DEMO_DIR, "site"), registry=registry, filter_lib=e2e.FILTER_LIB,
                              test=self)
        return host, host.url.rstrip("/")

    def sizes(self, page, selector):
        self.driver.navigate(page)
        images = self.driver.images(selector)
        self.assertEqual(len(images), len(GALLERY))
        return {src.rsplit("/", 1)[1]: (width, height) for src, width, height in images}

    def test_the_browser_refuses_what_the_filter_lets_through_with_corp_on(self):
        host, site = self.gallery("same-site")
        # What the browser is sent: the real picture, with the header.
        picture = e2e.curl(site + "/images/lake.jpg")
        self.assertEqual(picture.body, e2e.read_file(os.path.join(e2e.DEMO_DIR, "site", "images", "lake.jpg")))
        self.assertEqual(picture.headers.get("cross-origin-resource-policy"), "same-site")
        shown = self.sizes(self.foreign.url + "corp.html?site=" + site, "#hotlinked img")
        self.assertEqual(self.driver.script(
            "return [...document.querySelectorAll('#hotlinked img')].map(i => i.getAttribute('referrerpolicy'));"),
            ["no-referrer"] * len(GALLERY))
        self.assertEqual(shown, {name: (0, 0) for name in GALLERY})
        self.driver.screenshot(os.path.join(e2e.ARTEFACTS, "corp-foreign-page.png"))
        # Every picture reached the host and passed the filter: the refusal
        # was the browser's.
        self.assertEqual(finished_by_filter(host), (len(GALLERY) + 1, 0))

    def test_the_same_page_shows_the_pictures_with_corp_off(self):
        host, site = self.gallery(None)
        self.assertIsNone(e2e.curl(site + "/images/lake.jpg").headers.get("cross-origin-resource-policy"))
        self.assertEqual(self.sizes(self.foreign.url + "corp.html?site=" + site, "#hotlinked img"), self.real)
        self.assertEqual(finished_by_filter(host), (len(GALLERY) + 1, 0))

    def test_the_gallery_shows_its_pictures_either_way(self):
        for corp in ("same-site", None):
            with self.subTest(corp=corp):
                host, site = self.gallery(corp)
                self.assertEqual(self.sizes(site + "/", "#gallery img"), self.real)
                host.stop()

    def test_a_free_sites_page_shows_them_with_corp_on(self):
        host, site = self.gallery("same-site")
        # The free site's page sends its Referer (its origin, as browsers
        # do across sites): the filter lets the pictures through without
        # the header.
        self.assertIsNone(e2e.curl(site + "/images/lake.jpg", "-H", "Referer: " + self.free.url)
                          .headers.get("cross-origin-resource-policy"))
        self.assertEqual(self.sizes(self.free.url + "?site=" + site, "#hotlinked img"), self.real)
        self.assertEqual(finished_by_filter(host), (len(GALLERY) + 1, 0))


if __name__ == "__main__":
    unittest.main()
