#!/usr/bin/env python3
"""kestrano-report over day files the filter wrote (report_fixture.py):
the exact text and JSON of testdata/, the date range, a record cut before a
later append heading, the page's escaping, and bad arguments.

usage: report_test.py --report KESTRANO_REPORT --try KESTRANO_TRY --demo DEMO_DIR
"""

import argparse
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import report_fixture  # noqa: E402

REPORT = TRY = DEMO = None


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def report(*args):
    r = subprocess.run([REPORT] + list(args), capture_output=True, timeout=60)
    return r.stdout.decode("utf-8"), r.returncode, r.stderr.decode("utf-8")


class Report(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="kestrano-report-")
        cls.gallery, cls.photos = report_fixture.make_logs(TRY, DEMO, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def expected(self, name):
        with open(os.path.join(HERE, "testdata", name), encoding="utf-8") as f:
            return f.read()

    def test_text(self):
        out, code, err = report(self.gallery, self.photos)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, self.expected("report.txt"))

    def test_json(self):
        out, code, _ = report("--json", self.gallery, self.photos)
        self.assertEqual(code, 0)
        self.assertEqual(out, self.expected("report.json"))

    def test_files_and_directories_alike(self):
        files = [os.path.join(d, n) for d in (self.gallery, self.photos) for n in sorted(os.listdir(d))]
        out, _, _ = report("--json", *files)
        self.assertEqual(out, self.expected("report.json"))

    def test_date_range(self):
        cases = [
            # since, until, days, refusals
            ("2024-05-07", None, ["2024-05-07"], 8),
            (None, "2024-05-06", ["2024-05-06"], 9),
            ("2024-05-06", "2024-05-07", ["2024-05-06", "2024-05-07"], 17),
            ("2024-05-08", None, [], 0),
        ]
        for since, until, days, refusals in cases:
            with self.subTest(since=since, until=until):
                args = ["--json"] + (["--since", since] if since else []) + (["--until", until] if until else [])
                out, code, _ = report(*args, self.gallery, self.photos)
                self.assertEqual(code, 0)
                doc = json.loads(out)
                self.assertEqual([d["date"] for d in doc["days"]], days)
                self.assertEqual(doc["refusals"], refusals)

    def test_cut_record_before_a_later_append_heading(self):
        # The filter loads again on the day of the cut file: its append
        # heading follows the cut bytes, and its record is read whole.
        with tempfile.TemporaryDirectory() as root:
            log = os.path.join(root, "log")
            shutil.copytree(self.gallery, log)
            reg = os.path.join(root, "kestrano.reg")
            inst = os.path.join(root, "inst")
            shutil.copytree(os.path.join(self.root, "gallery", "inst"), inst)
            with open(reg, "w") as f:
                f.write(report_fixture.REGISTRY.format(inst=inst, log=log))
            report_fixture._run(TRY, reg, [report_fixture.req("/img/q.jpg", "gallery.test", "192.0.2.3",
                                                              "http://late.test/", "2024-05-07T23:59:30")])
            doc = json.loads(report("--json", "--since", "2024-05-07", log)[0])
            self.assertEqual((doc["refusals"], doc["cut_lines"], doc["unreadable"]), (6, 1, 0))
            self.assertEqual(doc["headings"], {"create": 1, "append": 1})
            self.assertIn({"host": "late.test", "refusals": 1}, doc["top_referring_hosts"])

    def test_scoped_link_refusals(self):
        # Refused scoped links count under their verdicts, and every
        # viewer's token for one file counts as that file.
        def scope_sig(scope, expires, addr):
            message = "scope\n%s\n%d\n%s" % (scope, expires, addr)
            return hmac.new(b"fixture-token-key", message.encode(), hashlib.sha256).hexdigest()[:32]

        ini = report_fixture.GALLERY_INI.replace(".zip", ".zip|.ts|.m3u8")
        g = "gallery.test"
        with tempfile.TemporaryDirectory() as root:
            reg, log = report_fixture._install(root, "scoped", ini, DEMO)
            past = 1714993200  # 11:00 UTC, an hour before the requests
            later = 1715004000
            requests = [
                # Expired, for two viewers.
                report_fixture.req("/v/s1/kt_%d_%s/seg1.ts" % (past, scope_sig("/v/s1/", past, addr)), g, addr,
                                   "http://gallery.test/", "2024-05-06T12:00:00")
                for addr in ("192.0.2.1", "192.0.2.2")
            ] + [
                # Valid, but for another scope: superblock; climbing out: superblock.
                report_fixture.req("/v/s2/kt_%d_%s/seg1.ts" % (later, scope_sig("/v/s1/", later, "192.0.2.1")), g,
                                   "192.0.2.1", "http://gallery.test/", "2024-05-06T12:00:01"),
                report_fixture.req("/v/s1/kt_%d_%s/../s2/seg1.ts" % (later, scope_sig("/v/s1/", later, "192.0.2.1")),
                                   g, "192.0.2.1", "http://gallery.test/", "2024-05-06T12:00:02"),
                # Valid: not in the log.
                report_fixture.req("/v/s1/kt_%d_%s/seg1.ts" % (later, scope_sig("/v/s1/", later, "192.0.2.1")), g,
                                   "192.0.2.1", "http://gallery.test/", "2024-05-06T12:00:03"),
            ]
            report_fixture._run(TRY, reg, requests)
            doc = json.loads(report("--json", log)[0])
            self.assertEqual(doc["refusals"], 4)
            self.assertEqual((doc["by_verdict"]["expired"], doc["by_verdict"]["superblock"]), (2, 2))
            self.assertEqual(doc["top_files"][0], {"file": "gallery.test/v/s1/seg1.ts", "refusals": 2})
            self.assertIn({"file": "gallery.test/v/s2/seg1.ts", "refusals": 1}, doc["top_files"])

    def test_page_escapes_every_log_text(self):
        with tempfile.TemporaryDirectory() as root:
            page = os.path.join(root, "report.html")
            out, code, _ = report("--html", page, self.gallery, self.photos)
            self.assertEqual(code, 0)
            self.assertEqual(out, self.expected("report.txt"))
            html = read(page)
            self.assertNotIn("<script", html)
            self.assertIn("http://bad.test/&lt;script&gt;document.title=&quot;pwned&quot;&lt;/script&gt;", html)
            # Self-contained: nothing to fetch, nothing to follow.
            for attribute in ("href=", "src=", "url("):
                self.assertNotIn(attribute, html)

    def test_bytes_that_are_no_utf8(self):
        with tempfile.TemporaryDirectory() as root:
            name = os.path.join(root, "Kestrano2024_01_02.htm")
            line = (b'01:02:03.004 192.0.2.1 <a href="http://s.test/a.jpg" target="_blank">http://s.test/a.jpg</a> '
                    b'<a href="http://r.test/\xb0\xa1" target="_blank">http://r.test/\xb0\xa1</a> '
                    b'<font color=red>block</font><br>')
            with open(name, "wb") as f:
                f.write(line)
            out, code, _ = report("--json", "--html", os.path.join(root, "p.html"), name)
            self.assertEqual(code, 0)
            doc = json.loads(out)
            self.assertEqual(doc["top_referers"], [{"referer": "http://r.test/\ufffd\ufffd", "refusals": 1}])
            self.assertIn("http://r.test/\ufffd\ufffd", read(os.path.join(root, "p.html")))
            text, _, _ = report(name)
            self.assertIn("http://r.test/\\xb0\\xa1", text)

    def test_referer_hosts_as_the_filter_reads_them(self):
        # A user name before '@', an IPv6 literal and a trailing dot: the host
        # counted is the one the filter compared with the site.
        root = tempfile.mkdtemp(prefix="kestrano-report-hosts-")
        self.addCleanup(shutil.rmtree, root)
        reg, log = report_fixture._install(root, "hosts", report_fixture.PHOTOS_INI, DEMO)
        site, addr = "photos.test", "198.51.100.1"
        report_fixture._run(TRY, reg, [
            report_fixture.req("/p/1.jpg", site, addr, "http://photos.test:pw@evil.test/x", "2024-05-07T10:00:00"),
            report_fixture.req("/p/2.jpg", site, addr, "http://[2001:DB8::1]:8080/x", "2024-05-07T10:00:01"),
            report_fixture.req("/p/3.jpg", site, addr, "https://Evil.test./y", "2024-05-07T10:00:02"),
        ])
        out, code, err = report("--json", log)
        self.assertEqual((code, err), (0, ""))
        hosts = {h["host"]: h["refusals"] for h in json.loads(out)["top_referring_hosts"]}
        self.assertEqual(hosts, {"evil.test": 2, "2001:db8::1": 1})

    def test_referers_without_a_host_are_rows_of_their_own(self):
        # No Referer, a refusal by Sec-Fetch-Site and a referer that is no
        # web address: each counted in its row, none ranked as a host or
        # offered as a freesite entry, however many files of how many sites.
        root = tempfile.mkdtemp(prefix="kestrano-report-pseudo-")
        self.addCleanup(shutil.rmtree, root)
        ini = ";--protecttype=.jpg\n;--canlog=true\n;--blocklink=true\n;--breferer=true\n;--fetchmetadata=true\n"
        reg, log = report_fixture._install(root, "pseudo", ini, DEMO)
        requests = []
        for i, site in enumerate(["a.test", "b.test"] * 3):
            t = "2024-05-07T10:00:%02d" % (3 * i)
            requests += [
                report_fixture.req("/p/%d.jpg" % i, site, "192.0.2.1", None, t),
                dict(report_fixture.req("/q/%d.jpg" % i, site, "192.0.2.2", None, t),
                     headers={"Sec-Fetch-Site": "cross-site"}),
                report_fixture.req("/r/%d.jpg" % i, site, "192.0.2.3", "abc", t),
            ]
        requests.append(report_fixture.req("/s.jpg", "a.test", "192.0.2.4", "http://evil.test/", "2024-05-07T10:01:00"))
        report_fixture._run(TRY, reg, requests)
        out, code, err = report("--json", log)
        self.assertEqual((code, err), (0, ""))
        doc = json.loads(out)
        self.assertEqual(doc["refusals"], 19)
        self.assertEqual(doc["without_referring_host"], {"no_referer": 6, "cross_site": 6, "no_host": 6})
        self.assertEqual(doc["top_referring_hosts"], [{"host": "evil.test", "refusals": 1}])
        self.assertEqual(doc["freesite_suggestions"], [])
        text, _, _ = report(log)
        self.assertIn("Without a referring host\n         6  (no referer)\n         6  Sec-Fetch-Site: cross-site\n"
                      "         6  (a referer with no host)\n", text)
        self.assertIn("Top referring hosts\n         1  evil.test\n\n", text)

    def test_https_records(self):
        # A request of the secure port is logged with https:// links; the
        # report reads it as every other record.
        root = tempfile.mkdtemp(prefix="kestrano-report-https-")
        self.addCleanup(shutil.rmtree, root)
        reg, log = report_fixture._install(root, "https", report_fixture.PHOTOS_INI + ";--secureport=true\n"
                                           ";--blocklink=true\n", DEMO)
        report_fixture._run(TRY, reg, [
            dict(report_fixture.req("/p/1.jpg", "photos.test", "192.0.2.9", "https://evil.test/x",
                                    "2024-05-07T10:00:00"), port="443", secure=True),
            dict(report_fixture.req("/p/2.jpg", "photos.test", "192.0.2.9", "https://evil.test/x",
                                    "2024-05-07T10:00:01"), port="8443", secure=True),
        ])
        with open(os.path.join(log, "Kestrano2024_05_07.htm"), encoding="gb2312", errors="replace") as f:
            day = f.read()
        self.assertIn('<a href="https://photos.test/p/1.jpg" target="_blank">https://photos.test/p/1.jpg</a>', day)
        self.assertIn('<a href="https://photos.test:8443/p/2.jpg" target="_blank">https://photos.test:8443/p/2.jpg</a>',
                      day)
        doc = json.loads(report("--json", log)[0])
        self.assertEqual((doc["refusals"], doc["unreadable"], doc["cut_lines"]), (2, 0, 0))
        self.assertEqual(doc["by_verdict"]["block"], 2)
        self.assertEqual(doc["top_files"], [{"file": "photos.test/p/1.jpg", "refusals": 1},
                                            {"file": "photos.test:8443/p/2.jpg", "refusals": 1}])

    def test_dates_and_directories(self):
        empty = tempfile.mkdtemp(prefix="kestrano-report-empty-")
        self.addCleanup(shutil.rmtree, empty)
        cases = [
            # arguments, exit status, what the error says
            (["--since", "2026-13-01", self.gallery], 2, "--since 2026-13-01 is no day of the calendar"),
            (["--until", "2026-02-29", self.gallery], 2, "--until 2026-02-29 is no day of the calendar"),
            (["--since", "2024-00-10", self.gallery], 2, "--since 2024-00-10 is no day of the calendar"),
            (["--since", "2024-05-07", "--until", "2024-05-06", self.gallery], 2,
             "--since 2024-05-07 is after --until 2024-05-06"),
            ([empty], 1, "the directory %s holds no day files" % empty),
            ([self.gallery, empty], 1, "the directory %s holds no day files" % empty),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                out, code, err = report(*args)
                self.assertEqual((out, code), ("", status))
                self.assertTrue(err.startswith("kestrano-report: " + message), err)
        # A leap day is a day, and a range of one day is a range.
        out, code, _ = report("--json", "--since", "2024-02-29", "--until", "2024-05-06", self.gallery)
        self.assertEqual(code, 0)
        self.assertEqual([d["date"] for d in json.loads(out)["days"]], ["2024-05-06"])

    def test_bad_arguments(self):
        for args in ([], ["--since", "2024-5-7", self.gallery], ["--colour"], ["/nonexistent/Kestrano2024_01_01.htm"],
                     [os.path.join(self.root, "gallery", "kestrano.reg")]):
            with self.subTest(args=args):
                out, code, err = report(*args)
                self.assertEqual(out, "")
                self.assertIn(code, (1, 2))
                self.assertTrue(err.startswith("kestrano-report: "), err)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--report", required=True)
    parser.add_argument("--try", dest="tool", required=True)
    parser.add_argument("--demo", required=True)
    args, rest = parser.parse_known_args()
    REPORT, TRY, DEMO = args.report, args.tool, args.demo
    unittest.main(argv=[sys.argv[0]] + rest)
