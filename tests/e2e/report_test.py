"""The report's page in a real browser: kestrano-report --html over day files
the filter wrote (tools/kestrano-report/report_fixture.py), opened in
headless Chromium. The hostile referer must show as text and make no
element of its own; the charts must be drawn. A screenshot of the page is
kept as an artefact under the build directory."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test  # noqa: E402
import demo_support  # noqa: E402
import e2e_support as e2e  # noqa: E402

sys.path.insert(0, os.path.join(e2e.SOURCE_DIR, "tools", "kestrano-report"))
import report_fixture  # noqa: E402

REPORT_EXE = os.environ.get("KESTRANO_REPORT", "")
# Every element the page is built of; an element of any other kind was made
# from a log's text.
PAGE_ELEMENTS = {"html", "head", "meta", "title", "style", "body", "h1", "h2", "p", "span", "i", "svg", "rect",
                 "text", "line", "table", "tbody", "tr", "th", "td", "code"}


class ReportPage(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for exe in (browser_test.CHROMIUM, browser_test.CHROMEDRIVER):
            if not os.path.exists(exe):
                raise unittest.SkipTest(exe + " is not installed (scripts/setup installs it)")
        e2e.require(REPORT_EXE, "kestrano-report")
        e2e.require(e2e.TRY_EXE, "kestrano-try")
        cls.workdir = tempfile.mkdtemp(prefix="kestrano-report-page-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        logs = report_fixture.make_logs(e2e.TRY_EXE, e2e.DEMO_DIR, cls.workdir)
        cls.page = os.path.join(cls.workdir, "report.html")
        subprocess.run([REPORT_EXE, "--html", cls.page] + list(logs), check=True, stdout=subprocess.DEVNULL,
                       timeout=60)
        cls.driver = browser_test.WebDriver(cls.workdir)
        cls.addClassCleanup(cls.driver.close)
        cls.driver.command("POST", "/window/rect", {"width": 1100, "height": 2600})
        cls.driver.navigate("file://" + cls.page)

    def test_hostile_referer_shows_as_text(self):
        texts = self.driver.script(
            "return [...document.querySelectorAll('#full-referers code')].map(c => c.textContent);")
        self.assertIn(report_fixture.HOSTILE_REFERER, texts)
        self.assertIn(report_fixture.HOSTILE_REFERER, self.driver.script("return document.body.innerText;"))

    def test_no_element_is_made_from_a_log(self):
        self.assertEqual(self.driver.script("return document.scripts.length;"), 0)
        self.assertEqual(self.driver.script("return document.title;"), "Kestrano report 2024-05-06 to 2024-05-07")
        tags = set(self.driver.script(
            "return [...document.querySelectorAll('*')].map(e => e.tagName.toLowerCase());"))
        self.assertEqual(tags - PAGE_ELEMENTS, set())

    def test_charts_are_drawn(self):
        # Refusals per hour: one bar piece per hour and verdict that has any.
        pieces = self.driver.script("return [...document.querySelectorAll('#hours rect')]"
                                    ".map(r => r.querySelector('title').textContent);")
        self.assertEqual(sorted(pieces), sorted([
            "9:00 block 5", "9:00 logged 2", "10:00 block 4", "11:00 block 1", "11:00 superblock 1", "11:00 expired 1",
            "14:00 logged 1", "15:00 block 1", "15:00 thread-limit 1"]))
        labels = self.driver.script("return [...document.querySelectorAll('#referers text')]"
                                    ".map(t => t.textContent).filter((t, i) => i % 2 == 0);")
        self.assertEqual(labels[:3], ["partner.test", "evil.test", "gallery.test"])
        heights = self.driver.script("return [...document.querySelectorAll('#referers rect')]"
                                     ".map(r => r.getBoundingClientRect().width);")
        self.assertEqual(heights, sorted(heights, reverse=True))
        self.assertGreater(heights[0], heights[-1])

    def test_screenshot(self):
        data = self.driver.screenshot(os.path.join(e2e.ARTEFACTS, "report-page.png"))
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")


class DemoReport(unittest.TestCase):
    """scripts/demo writes the report of its own log when it stops."""

    def test_demo_writes_its_report_when_it_stops(self):
        e2e.require(e2e.BUILD_DIR, "the build directory")
        workdir = tempfile.mkdtemp(prefix="kestrano-demo-report-")
        self.addCleanup(shutil.rmtree, workdir, True)
        demo = demo_support.start_demo(workdir)
        self.addCleanup(demo.kill)
        foreign_origin = demo.foreign_page.split("?")[0]
        e2e.curl(demo.site_url + "/images/night.gif", "-H", "Referer: " + foreign_origin)
        self.assertEqual(demo.stop(), 0)
        page = os.path.join(demo.dir, "report.html")
        self.assertIn(", report " + page + "\n", demo.output())
        self.assertIn('<p id="summary">1 refusals in 1 day files', e2e.read_file(page).decode())


if __name__ == "__main__":
    unittest.main()
