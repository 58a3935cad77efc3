"""The demo in a real browser: headless Chromium, driven over WebDriver
(chromedriver) with a client of the standard library only. The foreign
site's page must show the substitute image in place of every hotlinked
picture, the gallery its real pictures. Screenshots of both pages are kept
as artefacts under the build directory."""

import base64
import json
import os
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


if __name__ == "__main__":
    unittest.main()
