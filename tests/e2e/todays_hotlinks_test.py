"""Hotlinks as today's browsers and hotlinkers make them, end to end:
headless Chromium on the foreign site's page that sends no referer (with
and without fetchmetadata), Chromium hotlinking the gallery's https
listener (with and without secureport), and curl sending the disguised
spellings of a protected file, refused through the filter and served, as
the file, without it. Screenshots go to the artefacts directory."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from browser_test import CHROMEDRIVER, CHROMIUM, GALLERY, WebDriver  # noqa: E402

FOREIGN_ROOT = os.path.join(e2e.DEMO_DIR, "foreign")
GALLERY_ROOT = os.path.join(e2e.DEMO_DIR, "site")
SUBSTITUTE = e2e.read_file(os.path.join(e2e.DEMO_DIR, "x.gif"))
BLOCK = e2e.IMAGE_HEAD + SUBSTITUTE

# The options every gallery of these tests has; a case adds its own.
GALLERY_OPTIONS = [";--protecttype=.jpg|.jpeg|.gif|.png|.bmp", ";--blocklink=true", ";--canlog=true"]

# The spellings of a protected file that the server maps to it, and the
# file each one reaches.
DISGUISED = [
    ("%XX in the extension", "/img/a.%6Apg", "a.jpg"),
    ("%XX for the dot", "/img/a%2Ejpg", "a.jpg"),
    ("trailing dot", "/img/a.jpg.", "a.jpg"),
    ("trailing blank", "/img/a.jpg%20", "a.jpg"),
    ("data stream", "/img/a.jpg::$DATA", "a.jpg"),
    ("%u escape", "/img/a.jp%u0067", "a.jpg"),
    ("short name", "/img/PHOTOG~1.JPE", "photograph.jpeg"),
]


def make_certificate(base):
    cert, key = os.path.join(base, "cert.pem"), os.path.join(base, "key.pem")
    done = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                           "-addext", "subjectAltName=IP:127.0.0.1"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if done.returncode != 0:
        raise AssertionError("openssl failed: " + done.stderr.decode())
    return cert, key


class InChromium(unittest.TestCase):
    """The foreign site (127.0.0.2, no filter) hotlinks a gallery (127.0.0.1)
    started by each case with the options it needs."""

    @classmethod
    def setUpClass(cls):
        for exe in (CHROMIUM, CHROMEDRIVER):
            if not os.path.exists(exe):
                raise unittest.SkipTest(exe + " is not installed (scripts/setup installs it)")
        e2e.require(e2e.FILTER_LIB, "the filter library")
        cls.workdir = tempfile.mkdtemp(prefix="kestrano-todays-")
        cls.cert, cls.key = make_certificate(cls.workdir)
        cls.foreign = e2e.start_host(FOREIGN_ROOT, no_filter=True, listen="127.0.0.2:0")
        cls.addClassCleanup(cls.foreign.kill)
        # The performance log gives each response's request id, by which the
        # body is read: a response over a certificate the browser did not
        # verify never enters its resource cache.
        cls.driver = WebDriver(cls.workdir, extra_args=["--ignore-certificate-errors"],
                               extra_capabilities={"goog:loggingPrefs": {"performance": "ALL"}})
        cls.addClassCleanup(cls.driver.close)

    @classmethod
    def tearDownClass(cls):
        cls.foreign.stop()

    def gallery(self, options, filter_lib=None, env=None):
        base = tempfile.mkdtemp(prefix="gallery-", dir=self.workdir)
        registry, logdir = e2e.write_installation(base, GALLERY_OPTIONS + options)
        host = e2e.start_host(GALLERY_ROOT, registry=registry, filter_lib=filter_lib or e2e.FILTER_LIB, env=env,
                              test=self, extra_args=["--tls-listen", "127.0.0.1:0", "--tls-cert", self.cert,
                                                     "--tls-key", self.key])
        self.assertIsNotNone(host.secure_port)
        return host, logdir

    def responses(self):
        """The request id of the browser's last response for each URL, from
        the performance log's entries since it was last read."""
        ids = {}
        for entry in self.driver.command("POST", "/se/log", {"type": "performance"}):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.responseReceived":
                ids[message["params"]["response"]["url"]] = message["params"]["requestId"]
        return ids

    def body(self, request_id):
        body = self.driver.cdp("Network.getResponseBody", {"requestId": request_id})
        return base64.b64decode(body["body"]) if body["base64Encoded"] else body["body"].encode("latin-1")

    def foreign_page(self, page, site):
        return "%s%s?site=%s" % (self.foreign.url, page, site)

    def shown(self, page, site, screenshot):
        """Loads the foreign page hotlinking `site`; (src, bytes received) of
        each picture, checked against the size the browser decoded."""
        self.responses()  # what earlier pages left in the log
        self.driver.navigate(self.foreign_page(page, site))
        images = self.driver.images("#hotlinked img")
        ids = self.responses()
        self.driver.screenshot(os.path.join(e2e.ARTEFACTS, screenshot))
        self.assertEqual([src for src, _, _ in images], [site + "/images/" + name for name in GALLERY])
        received = []
        for src, width, height in images:
            self.assertIn(src, ids, "the browser got no response for it")
            data = self.body(ids[src])
            self.assertEqual((width, height), e2e.image_size(data), src)
            received.append(data)
        return received

    def assert_pictures(self, received, real):
        for name, data in zip(GALLERY, received):
            with self.subTest(name):
                if real:
                    self.assertEqual(data, e2e.read_file(os.path.join(GALLERY_ROOT, "images", name)))
                else:
                    self.assertEqual(data, SUBSTITUTE)

    def test_the_no_referrer_page_sends_cross_site_and_no_referer(self):
        # The probe serves every picture and writes down what came with it;
        # a gallery of its own for each page, so that none comes from the
        # browser's cache.
        e2e.require(e2e.PROBE_LIB, "the probe filter")
        for page, referer in [("no-referrer.html", "(none)"), ("index.html", self.foreign.url)]:
            with self.subTest(page):
                log = os.path.join(self.workdir, "probe-%s.log" % page)
                host, _ = self.gallery([], filter_lib=e2e.PROBE_LIB,
                                       env={"KESTRANO_PROBE_LOG": log,
                                            "KESTRANO_PROBE_LOG_HEADERS": "Referer:|Sec-Fetch-Site:|Sec-Fetch-Dest:"})
                self.assert_pictures(self.shown(page, host.url.rstrip("/"), "probe-" + page + ".png"), real=True)
                host.stop()
                with open(log) as f:
                    lines = f.read().splitlines()
                for name in GALLERY:
                    seen = [line.split(" ", 3)[2:] for line in lines if line.startswith("header /images/%s " % name)]
                    self.assertEqual(seen, [["Referer:", referer], ["Sec-Fetch-Site:", "cross-site"],
                                            ["Sec-Fetch-Dest:", "image"]], name)

    def test_the_no_referrer_page_gets_the_substitute_with_fetchmetadata(self):
        cases = [
            # option lines, real pictures shown
            ([";--fetchmetadata=true"], False),
            ([], True),
            ([" ;--fetchmetadata=true"], True),  # shown but left off
        ]
        for number, (options, real) in enumerate(cases):
            with self.subTest(options=options):
                host, logdir = self.gallery(options)
                name = "no-referrer-fetchmetadata-%s%s.png" % ("off" if real else "on", "" if number < 2 else "-blank")
                received = self.shown("no-referrer.html", host.url.rstrip("/"), name)
                self.assert_pictures(received, real)
                host.stop()
                log = e2e.read_logs(logdir)
                refusals = 0 if real else len(GALLERY)
                self.assertEqual(log.count(e2e.VERDICT_BLOCK), refusals)
                self.assertEqual(log.count(b">Sec-Fetch-Site: cross-site</a>"), refusals)

    def test_a_hotlink_over_https_is_refused_with_secureport(self):
        for option, real in [(";--secureport=true", False), ("", True)]:
            with self.subTest(option=option):
                host, logdir = self.gallery([option] if option else [])
                site = "https://127.0.0.1:%d" % host.secure_port
                name = "https-hotlink-secureport-%s.png" % ("off" if real else "on")
                self.assert_pictures(self.shown("index.html", site, name), real)
                # The same hotlinks over http are refused either way.
                self.assert_pictures(self.shown("index.html", host.url.rstrip("/"), "https-hotlink-plain.png"),
                                     real=False)
                host.stop()
                log = e2e.read_logs(logdir)
                self.assertEqual(log.count(e2e.VERDICT_BLOCK), len(GALLERY) * (1 if real else 2))


class DisguisedSpellings(unittest.TestCase):
    """curl sends each spelling as it stands (--path-as-is) with a foreign
    Referer: through the filter it gets the substitute; through the probe,
    which only passes requests on, the host serves the file, so the
    spelling does reach it."""

    @classmethod
    def setUpClass(cls):
        e2e.require(e2e.FILTER_LIB, "the filter library")
        e2e.require(e2e.PROBE_LIB, "the probe filter")
        cls.base = tempfile.mkdtemp(prefix="kestrano-disguised-")
        cls.root = os.path.join(cls.base, "root")
        os.makedirs(os.path.join(cls.root, "img"))
        cls.files = {"a.jpg": "lake.jpg", "photograph.jpeg": "dunes.jpg"}
        for name, source in cls.files.items():
            shutil.copy(os.path.join(GALLERY_ROOT, "images", source), os.path.join(cls.root, "img", name))

    def fetch(self, host, path, referer):
        return e2e.curl("http://127.0.0.1:%d%s" % (host.port, path), "--path-as-is", "-H", "Referer: " + referer)

    def file_bytes(self, name):
        return e2e.read_file(os.path.join(self.root, "img", name))

    def test_through_the_filter_each_spelling_gets_the_substitute(self):
        registry, logdir = e2e.write_installation(os.path.join(self.base, "filter"),
                                                  [";--protecttype=.jpg|.jpeg", ";--blocklink=true",
                                                   ";--canlog=true"])
        host = e2e.start_host(self.root, registry=registry, filter_lib=e2e.FILTER_LIB, test=self)
        for name, path, _ in DISGUISED + [("plain", "/img/a.jpg", "a.jpg")]:
            with self.subTest(name):
                self.assertEqual(self.fetch(host, path, "http://hotlinker.test/page.html").raw, BLOCK)
        # A plain URL from the site's own page is served as before.
        own = self.fetch(host, "/img/a.jpg", "http://127.0.0.1:%d/" % host.port)
        self.assertEqual((own.status, own.body), (200, self.file_bytes("a.jpg")))
        host.stop()
        log = e2e.read_logs(logdir)
        self.assertEqual(log.count(e2e.VERDICT_BLOCK), len(DISGUISED) + 1)

    def test_without_the_filter_each_spelling_reaches_the_file(self):
        log = os.path.join(self.base, "probe.log")
        host = e2e.start_host(self.root, registry=os.path.join(self.base, "none.reg"), filter_lib=e2e.PROBE_LIB,
                              env={"KESTRANO_PROBE_LOG": log}, test=self)
        for name, path, target in DISGUISED:
            with self.subTest(name):
                r = self.fetch(host, path, "http://hotlinker.test/page.html")
                self.assertEqual((r.status, r.body), (200, self.file_bytes(target)))
        host.stop()
        with open(log) as f:
            arrived = [line[len("preproc "):] for line in f.read().splitlines() if line.startswith("preproc ")]
        # The URLs arrived exactly as written, curl changing none of them.
        self.assertEqual(arrived, [path for _, path, _ in DISGUISED])


if __name__ == "__main__":
    unittest.main()
