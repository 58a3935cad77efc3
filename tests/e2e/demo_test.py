"""scripts/demo, the README's first command: its installation and both
hosts, the signed download page it writes, and its clean stop, which leaves
the filter's log with the refusals."""

import io
import os
import signal
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_support  # noqa: E402
import e2e_support as e2e  # noqa: E402


class DemoScript(unittest.TestCase):

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="kestrano-demo-test-")

    def test_serves_the_demo_and_stops_cleanly(self):
        demo = demo_support.start_demo(self.workdir)
        self.addCleanup(demo.kill)
        site = demo.site_url
        block = e2e.IMAGE_HEAD + e2e.read_file(os.path.join(e2e.DEMO_DIR, "x.gif"))

        # The gallery page and its pictures, linked from the gallery itself.
        page = e2e.curl(site + "/")
        self.assertEqual(page.status, 200)
        self.assertIn(b'id="gallery"', page.body)
        picture = e2e.curl(site + "/images/lake.jpg", "-H", "Referer: " + site + "/")
        self.assertEqual(picture.body, e2e.read_file(os.path.join(e2e.DEMO_DIR, "site", "images", "lake.jpg")))
        # corp is on: what the filter lets through tells browsers to keep it
        # out of other sites' pages.
        self.assertEqual(picture.headers.get("cross-origin-resource-policy"), "same-site")

        # The foreign site serves its page without a filter; its hotlinks
        # are refused by the gallery's filter.
        foreign = e2e.curl(demo.foreign_page)
        self.assertEqual(foreign.headers.get("server"), "kestrano-host")
        self.assertIn(b'id="hotlinked"', foreign.body)
        foreign_origin = demo.foreign_page.split("?")[0]
        self.assertEqual(e2e.curl(site + "/images/night.gif", "-H", "Referer: " + foreign_origin).raw, block)

        # The same gallery over https, with the certificate the demo made;
        # a hotlink there is refused too, and so is a picture asked for
        # without a Referer by a browser on another site.
        cert = os.path.join(demo.dir, "tls", "cert.pem")
        secure_picture = e2e.curl(demo.secure_url + "/images/lake.jpg", "--cacert", cert,
                                  "-H", "Referer: " + demo.secure_url + "/")
        self.assertEqual(secure_picture.body, picture.body)
        self.assertEqual(e2e.curl(demo.secure_url + "/images/lake.jpg", "--cacert", cert,
                                  "-H", "Referer: " + foreign_origin).raw, block)
        self.assertEqual(e2e.curl(site + "/images/dunes.jpg", "-H", "Sec-Fetch-Site: cross-site").raw, block)
        no_referrer = e2e.curl(demo.no_referrer_page)
        self.assertIn(b'<meta name="referrer" content="no-referrer">', no_referrer.body)
        self.assertIn(b'href="no-referrer.html"', foreign.body)
        self.assertIn(b'setAttribute("referrerpolicy", "no-referrer")', e2e.curl(demo.corp_page).body)
        self.assertIn(b'href="corp.html"', foreign.body)
        self.assertEqual(demo.foreign_secure_page, foreign_origin.rstrip("/") + "/?site=" + demo.secure_url)

        # The signed link of the generated page works for this visitor; the
        # plain link is refused.
        download = e2e.curl(demo.download_page).body.decode()
        signed = download.split('id="signed" class="signed" href="')[1].split('"')[0]
        self.assertRegex(signed, r"^/downloads/kestrano-demo[0-9a-f]{32}\.zip$")
        archive = e2e.curl(site + signed)
        self.assertEqual(archive.status_line, "HTTP/1.1 200 OK")
        self.assertEqual(archive.headers.get("content-type"), "application/zip")
        names = zipfile.ZipFile(io.BytesIO(archive.body)).namelist()
        self.assertIn("gallery/lake.jpg", names)
        # The expiring link beside it downloads the same file.
        expiring = download.split('id="expiring" class="signed" href="')[1].split('"')[0]
        self.assertRegex(expiring, r"^/downloads/kestrano-demo_[0-9]{10}_[0-9a-f]{32}\.zip$")
        self.assertEqual(e2e.curl(site + expiring).body, archive.body)
        self.assertEqual(e2e.curl(site + "/downloads/kestrano-demo.zip").raw, block)

        # The large file is there, with the size asked for.
        large = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                demo.large_file], stdout=subprocess.PIPE, timeout=60)
        self.assertEqual(large.stdout.decode(), "200 %d" % (16 * 1024 * 1024))

        # Ctrl-C's way out: both hosts stop and the log is written.
        self.assertEqual(demo.stop(), 0)
        self.assertIn("demo: stopped; log %s, report %s\n" % (demo.log_path, os.path.join(demo.dir, "report.html")),
                      demo.output())
        self.assertFalse(demo._group_alive(), "a host of the demo still runs")
        log = e2e.read_file(demo.log_path)
        self.assertEqual(log.count(e2e.VERDICT_BLOCK), 3)
        self.assertEqual(log.count(e2e.VERDICT_SUPERBLOCK), 1)
        self.assertIn(b"/images/night.gif", log)
        self.assertIn(b">Sec-Fetch-Site: cross-site</a>", log)
        self.assertIn(b"/downloads/kestrano-demo.zip", log)

    def test_stops_cleanly_on_each_signal_to_the_script_or_its_group(self):
        for sig, group in ((signal.SIGINT, True), (signal.SIGINT, False), (signal.SIGTERM, True),
                           (signal.SIGTERM, False)):
            with self.subTest(signal=sig.name, group=group):
                workdir = tempfile.mkdtemp(prefix="kestrano-demo-stop-", dir=self.workdir)
                demo = demo_support.start_demo(workdir, large_mb=1)
                self.addCleanup(demo.kill)
                # One refusal, so that the stop has a log line to write.
                site = demo.site_url
                e2e.curl(site + "/images/night.gif", "-H", "Referer: http://elsewhere.test/")
                self.assertEqual(demo.stop(sig, group), 0, demo.output())
                report = os.path.join(demo.dir, "report.html")
                text = demo.output()
                self.assertTrue(text.endswith("\ndemo: stopped; log %s, report %s\n" % (demo.log_path, report)),
                                text[-800:])
                self.assertNotIn("ended by itself", text)
                self.assertFalse(demo._group_alive(), "a host of the demo still runs")
                self.assertIn(e2e.VERDICT_BLOCK, e2e.read_file(demo.log_path))
                self.assertTrue(os.path.exists(report))
                # The filter's load texts each on a line of their own, as a
                # debugger lists them (kestrano-host ends each that lacks its
                # line end): threadcount's echo, ">1", the log.
                err = e2e.read_file(os.path.join(demo.dir, "run", "site.err")).decode()
                self.assertTrue(err.startswith("1\n>1\niis 5\n"), err)

    def test_leaves_a_directory_that_is_not_a_demo_alone(self):
        e2e.require(e2e.BUILD_DIR, "the build directory")
        keep = os.path.join(self.workdir, "precious", "notes.txt")
        e2e.write_file(keep, "keep me\n")
        env = dict(os.environ, KESTRANO_DEMO_BUILD=e2e.BUILD_DIR, KESTRANO_DEMO_DIR=os.path.dirname(keep),
                   KESTRANO_DEMO_PORT="0", KESTRANO_DEMO_FOREIGN_PORT="0")
        done = subprocess.run([os.path.join(e2e.SOURCE_DIR, "scripts", "demo")], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"not a demo installation", done.stderr)
        self.assertEqual(e2e.read_file(keep), b"keep me\n")


if __name__ == "__main__":
    unittest.main()
