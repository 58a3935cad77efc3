#!/usr/bin/env python3
"""kestrano-try check: option files and installations with their exact
findings and exit status.

usage: check_test.py --tool KESTRANO_TRY --demo DEMO_DIR

Each case of OPTION_CASES is an option file (checked with --ini, then as
the option file of a whole installation) and the findings it must give,
with the file's name written as INI. INSTALL_CASES change the installation
around a good option file.
"""

import argparse
import os
import stat
import subprocess
import sys
import tempfile
import unittest

TOOL = None
DEMO = None

# Every option file below but those about blocklink turns it on, so that the
# one warning about it does not repeat through the table; and every one but
# the case of the secure port ends by turning that on, for its note.
ON = ";--blocklink=true\n"
SECURE = ";--secureport=true\n"
SECURE_NOTE = "INI:0: note: requests on the secure port are not inspected: ';--secureport=true' is not given"
ONLY_LOGGED = "INI:0: warning: ';--blocklink=true' is not given: nothing is refused, requests are only logged"

LONG_TYPES = "|".join(".t%03d" % i for i in range(60))  # 60 * 5 + 59 bytes; 361 with its bars
CUT_FREESITE = "|".join("h%05d.test" % i for i in range(1600))  # over the 16381 bytes a line holds

DEMO_INI = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo", "kestrano.ini")).read()
CORP_FREESITE_NOTE = ("note: ';--corp=' with ';--freesite=': a free site's page gets the files without the header, "
                      "so a shared cache in front of the server must vary on the Referer, or serve the free sites "
                      "from another host name")
DEMO_CORP_NOTE = "INI:%d: %s" % (DEMO_INI.splitlines().index(";--corp=same-site") + 1, CORP_FREESITE_NOTE)

OPTION_CASES = [
    # name, option file, findings, exit status
    ("clean", ON + ";--protecttype=.jpg|.png\n;--canlog=true\n", [], 0),
    # The demo turns corp on beside its free sites, which the note is for.
    ("the demo's option file", DEMO_INI, [DEMO_CORP_NOTE], 0),
    ("a misspelt option", ON + ";--protectype=.jpg\n",
     ["INI:2: error: ';--protectype=' is no option: the line is a comment (did you mean ;--protecttype=?)"], 1),
    ("a misspelt switch gets the whole option", ON + ";--canlg=true\n",
     ["INI:2: error: ';--canlg=' is no option: the line is a comment (did you mean ;--canlog=true?)"], 1),
    ("a name far from every option", ON + ";--colour=blue\n",
     ["INI:2: error: ';--colour=' is no option: the line is a comment"], 1),
    ("case matters", ON + ";--ProtectType=.jpg\n",
     ["INI:2: error: ';--ProtectType=' is no option: the line is a comment (did you mean ;--protecttype=?)"], 1),
    ("rulers and blank-led lines are comments", ON + ";-----------\n;-- about the options\n ;--breferer=true\n", [], 0),
    ("a switch with another value", ON + ";--canlog=yes\n;--blockback=gif\n",
     ["INI:2: error: ';--canlog=' turns its setting on only with 'true', not 'yes': the line is a comment",
      "INI:3: error: ';--blockback=' turns its setting on only with 'htm', not 'gif': the line is a comment"], 1),
    ("a list over its length", ON + ";--protecttype=" + LONG_TYPES + "\n",
     ["INI:2: error: the list of ';--protecttype=' is 361 bytes, more than the 255 its setting holds: "
      "the setting is emptied"], 1),
    ("a line cut at the buffer", ON + ";--freesite=" + CUT_FREESITE + "\n",
     ["INI:2: error: the line is longer than 16381 bytes: the list of ';--freesite=' is emptied"], 1),
    ("not a number", ON + ";--threadcount=two\n;--threadcount=3\n;--threadcount= 4\n;--threadcount=5x\n",
     ["INI:2: error: ';--threadcount=' takes a whole number, not 'two'",
      "INI:3: warning: ';--threadcount=' is given again (before on line 2): the later one wins",
      "INI:4: warning: ';--threadcount=' is given again (before on line 3): the later one wins",
      "INI:5: error: ';--threadcount=' takes a whole number, not '5x'",
      "INI:5: warning: ';--threadcount=' is given again (before on line 4): the later one wins"], 1),
    ("superblock without a key", ON + ";--superblock=true\n;--superprotecttype=.zip\n",
     ["INI:2: warning: signed links are on but there is no site key: ';--superkey=' is empty"], 0),
    ("superblock without types", ON + ";--superblock=true\n;--superkey=k\n",
     ["INI:2: warning: signed links are on but no type needs them: ';--superprotecttype=' is empty"], 0),
    ("superblock without either", ON + ";--superblock=true\n",
     ["INI:2: warning: signed links are on but no type needs them: ';--superprotecttype=' is empty",
      "INI:2: warning: signed links are on but there is no site key: ';--superkey=' is empty"], 0),
    ("expiring links without a site key", ON + ";--superblock=true\n;--superprotecttype=.zip\n;--tokenkey=t\n", [], 0),
    ("expiring links that no type needs", ON + ";--tokenkey=t\n;--superprotecttype=.zip\n",
     ["INI:2: warning: expiring links are signed but no type needs them: ';--superblock=true' and "
      "';--superprotecttype=' must both be given"], 0),
    ("the old key is the key", ON + ";--superblock=true\n;--superprotecttype=.zip\n;--tokenkey=same\n;--tokenkeyold=same\n",
     ["INI:5: warning: ';--tokenkeyold=' is the same key as ';--tokenkey=': the rotation has not begun"], 0),
    ("an old key alone", ON + ";--superblock=true\n;--superprotecttype=.zip\n;--superkey=k\n;--tokenkeyold=old\n",
     ["INI:5: warning: ';--tokenkeyold=' is never tried while ';--tokenkey=' is empty"], 0),
    ("the bindings", ON + ";--tokenbind=addr\n;--tokenbind=net\n;--tokenbind=none\n",
     ["INI:3: warning: ';--tokenbind=' is given again (before on line 2): the later one wins",
      "INI:4: warning: ';--tokenbind=' is given again (before on line 3): the later one wins"], 0),
    ("an unknown binding", ON + ";--tokenbind=client\n",
     ["INI:2: error: ';--tokenbind=' takes addr, net or none, not 'client': the filter does not load "
      "('tokenbind error')"], 1),
    ("a token cookie", ON + ";--superblock=true\n;--superprotecttype=.ts\n;--tokenkey=t\n;--tokencookie=kt_scope\n",
     [], 0),
    ("a token cookie that is no cookie name", ON + ";--superblock=true\n;--superprotecttype=.ts\n;--tokenkey=t\n"
     ";--tokencookie=kt scope\n",
     ["INI:5: error: ';--tokencookie=' takes a cookie name (visible characters, none of ()<>@,;:\\\"/[]?={}), "
      "not 'kt scope': the filter does not load ('tokencookie error')"], 1),
    ("a token cookie with a separator", ON + ";--tokenkey=t\n;--superblock=true\n;--superprotecttype=.ts\n"
     ";--tokencookie=kt=1\n",
     ["INI:5: error: ';--tokencookie=' takes a cookie name (visible characters, none of ()<>@,;:\\\"/[]?={}), "
      "not 'kt=1': the filter does not load ('tokencookie error')"], 1),
    ("a token cookie without a token key", ON + ";--tokencookie=kt\n",
     ["INI:2: warning: ';--tokencookie=' is never read while ';--tokenkey=' is empty: scoped links are off"], 0),
    ("seconds", ON + ";--tokenskew=120\n;--supergrace=-5\n;--supergrace=5m\n",
     ["INI:3: error: ';--supergrace=' takes a whole number of seconds, not '-5': it is 0",
      "INI:4: error: ';--supergrace=' takes a whole number of seconds, not '5m': it is 0",
      "INI:4: warning: ';--supergrace=' is given again (before on line 3): the later one wins"], 1),
    ("threadblock without types", ON + ";--threadblock=true\n;--threadcount=2\n",
     ["INI:2: warning: the connection limit is on but covers no type: ';--threadprotecttype=' is empty"], 0),
    ("a type in both lists, the default list included", ON + ";--superprotecttype=.zip|.JPG\n",
     ["INI:2: warning: '.jpg' is in both ';--protecttype=' and ';--superprotecttype='"], 0),
    ("breferer without Fetch Metadata", ON + ";--breferer=true\n",
     ["INI:2: warning: requests without a Referer are refused, direct visitors too: "
      "Fetch Metadata does not tell them apart"], 0),
    ("breferer with Fetch Metadata", ON + ";--breferer=true\n;--fetchmetadata=true\n", [], 0),
    ("the secure port not inspected", ON, [SECURE_NOTE], 0),
    ("corp's two values", ON + ";--corp=same-site\n;--corp=same-origin\n",
     ["INI:3: warning: ';--corp=' is given again (before on line 2): the later one wins"], 0),
    ("corp with another value", ON + ";--corp=Same-Site\n",
     ["INI:2: error: ';--corp=' takes same-site or same-origin, not 'Same-Site': no Cross-Origin-Resource-Policy "
      "is added ('corp error')"], 1),
    ("corp empty", ON + ";--corp=\n;--freesite=partner.test\n", [], 0),
    ("corp beside free sites", ON + ";--freesite=partner.test\n;--corp=same-origin\n", ["INI:3: " + CORP_FREESITE_NOTE], 0),
    ("trusted proxies that parse", ON + ";--trustedproxy=10.0.0.0/8|192.0.2.5|2001:DB8::/32\n"
     ";--clientheader=CF-Connecting-IP\n;--threadprefix6=64\n;--threadclientmax=4\n;--threadcount=4\n", [], 0),
    ("a trustedproxy entry that does not parse", ON + ";--trustedproxy=10.0.0.0/8|proxy.test|10.0.0.0/33\n",
     ["INI:2: error: the ';--trustedproxy=' entry 'proxy.test' is no address or ADDRESS/BITS block: "
      "the list is emptied and no proxy is trusted",
      "INI:2: error: the ';--trustedproxy=' entry '10.0.0.0/33' is no address or ADDRESS/BITS block: "
      "the list is emptied and no proxy is trusted"], 1),
    ("too many trusted proxies", ON + ";--trustedproxy=" + "|".join("10.0.0.%d" % i for i in range(33)) + "\n",
     ["INI:2: error: ';--trustedproxy=' has 33 entries, more than the 32 it holds: "
      "the list is emptied and no proxy is trusted"], 1),
    ("client numbers out of range", ON + ";--threadprefix6=0\n;--threadclientmax=-2\n",
     ["INI:2: error: ';--threadprefix6=' takes a number from 1 to 128, not '0': "
      "each IPv6 address counts on its own (128)",
      "INI:3: error: ';--threadclientmax=' takes a whole number of at least 0, not '-2': no client is capped"], 1),
    ("threadclientmax below threadcount", ON + ";--threadcount=3\n;--threadclientmax=2\n",
     ["INI:3: warning: ';--threadclientmax=2' is below ';--threadcount=3': a client never reaches 3 downloads"], 0),
    ("blocklink off", ";--canlog=true\n", [ONLY_LOGGED], 0),
    ("given twice", ON + ";--protecttype=.jpg\n;--msg=a\n;--msg=b\n;--protecttype=.png\n",
     ["INI:5: warning: ';--protecttype=' is given again (before on line 2): the later one wins"], 0),
    ("freesite entries that are no host names",
     ON + ";--freesite=http://cdn.test|partner.test:8080|.own.test|x.test/img|referer(c_null)|*.wild.test\n",
     ["INI:2: warning: the ';--freesite=' entry 'http://cdn.test' is not a host name (it has a scheme): "
      "it never matches; write cdn.test",
      "INI:2: warning: the ';--freesite=' entry 'partner.test:8080' is not a host name (it has a port): "
      "it never matches; write partner.test",
      "INI:2: warning: the ';--freesite=' entry 'x.test/img' is not a host name (it has a path): "
      "it never matches; write x.test",
      "INI:2: warning: the ';--freesite=' entry '*.wild.test' is not a host name "
      "(it has characters no host name has): it never matches"], 0),
    ("everything at once, in line order", ";--protectype=.jpg\n;--superblock=true\n;--canlog=true\n",
     [ONLY_LOGGED,
      "INI:1: error: ';--protectype=' is no option: the line is a comment (did you mean ;--protecttype=?)",
      "INI:2: warning: signed links are on but no type needs them: ';--superprotecttype=' is empty",
      "INI:2: warning: signed links are on but there is no site key: ';--superkey=' is empty"], 1),
]

REGISTRY = """Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters]
"MajorVersion"=dword:00000005

[HKEY_LOCAL_MACHINE\\SOFTWARE\\DRAVOMELKINS\\Kestrano]
"inidir"="{inst}/"
"logpath"="{log}/"
"""


def run(args):
    result = subprocess.run([TOOL, "check"] + args, capture_output=True, text=True, timeout=60)
    return result.stdout.splitlines(), result.returncode, result.stderr


class Installation:
    def __init__(self, root, ini, bodies=("x.gif", "x.htm", "t.htm")):
        self.inst = os.path.join(root, "inst")
        self.log = os.path.join(root, "log")
        os.makedirs(self.inst)
        os.makedirs(self.log)
        for body in bodies:
            with open(os.path.join(DEMO, body), "rb") as src, open(os.path.join(self.inst, body), "wb") as dst:
                dst.write(src.read())
        self.ini = os.path.join(self.inst, "kestrano.ini")
        if ini is not None:
            with open(self.ini, "w", newline="") as f:
                f.write(ini)
        self.reg = os.path.join(root, "kestrano.reg")
        self.write_registry(REGISTRY.format(inst=self.inst, log=self.log))

    def write_registry(self, text):
        with open(self.reg, "w", newline="") as f:
            f.write(text)


class OptionFiles(unittest.TestCase):
    def test_table(self):
        for name, ini, findings, status in OPTION_CASES:
            if name != "the secure port not inspected" and SECURE not in ini:
                ini += SECURE
            for how in ("--ini", "--registry"):
                with self.subTest(case=name, how=how), tempfile.TemporaryDirectory() as root:
                    inst = Installation(root, ini)
                    out, code, err = run([how, inst.ini if how == "--ini" else inst.reg])
                    expected = [f.replace("INI:", inst.ini + ":", 1) for f in findings]
                    self.assertEqual(out, expected)
                    self.assertEqual(code, status, err)
                    self.assertEqual(err, "")

    def test_crlf_lines_count_the_same(self):
        with tempfile.TemporaryDirectory() as root:
            inst = Installation(root, (ON + ";--protectype=.jpg\n" + SECURE).replace("\n", "\r\n"))
            out, code, _ = run(["--ini", inst.ini])
            self.assertEqual(out, [inst.ini + ":2: error: ';--protectype=' is no option: the line is a comment "
                                   "(did you mean ;--protecttype=?)"])
            self.assertEqual(code, 1)


class Installations(unittest.TestCase):
    def test_missing_option_file(self):
        with tempfile.TemporaryDirectory() as root:
            inst = Installation(root, None)
            out, code, _ = run(["--registry", inst.reg])
            self.assertEqual(out, [inst.reg + ":7: error: the option file " + inst.ini +
                                   " cannot be read: the filter does not load"])
            self.assertEqual(code, 1)
            out, code, _ = run(["--ini", inst.ini])
            self.assertEqual(out, [inst.ini + ":0: error: the option file cannot be read"])
            self.assertEqual(code, 1)

    def test_missing_bodies_follow_blockback(self):
        cases = [
            # option file, bodies installed, missing
            (ON + SECURE, ("x.htm", "t.htm"), ["x.gif"]),
            (ON + SECURE + ";--blockback=htm\n", ("x.gif", "t.htm"), ["x.htm"]),
            (ON + SECURE + ";--blockback=htm\n", ("x.htm", "t.htm"), []),
            (ON + SECURE, ("x.gif",), ["t.htm"]),
        ]
        for ini, bodies, missing in cases:
            with self.subTest(ini=ini, bodies=bodies), tempfile.TemporaryDirectory() as root:
                inst = Installation(root, ini, bodies)
                out, code, _ = run(["--registry", inst.reg])
                self.assertEqual(out, [inst.reg + ":7: error: the body file " + os.path.join(inst.inst, body) +
                                       " cannot be read: the filter does not load" for body in missing])
                self.assertEqual(code, 1 if missing else 0)

    @unittest.skipIf(os.geteuid() == 0, "root writes into any directory")
    def test_log_directory_not_writable(self):
        with tempfile.TemporaryDirectory() as root:
            inst = Installation(root, ON + SECURE)
            os.chmod(inst.log, stat.S_IRUSR | stat.S_IXUSR)
            try:
                out, code, _ = run(["--registry", inst.reg])
            finally:
                os.chmod(inst.log, stat.S_IRWXU)
            self.assertEqual(out, [inst.reg + ":8: error: the log directory " + inst.log +
                                   "/ cannot be written: no log is kept"])
            self.assertEqual(code, 1)

    def test_log_directory_missing(self):
        with tempfile.TemporaryDirectory() as root:
            inst = Installation(root, ON + SECURE)
            os.rmdir(inst.log)
            out, code, _ = run(["--registry", inst.reg])
            self.assertEqual(out, [inst.reg + ":8: error: the log directory " + inst.log +
                                   "/ cannot be written: no log is kept"])
            self.assertEqual(code, 1)

    def test_missing_registry_values(self):
        with tempfile.TemporaryDirectory() as root:
            inst = Installation(root, ON + SECURE)
            text = REGISTRY.format(inst=inst.inst, log=inst.log)
            inst.write_registry(text.replace('"MajorVersion"=dword:00000005', '"MajorVersion"="5"')
                                .replace('"logpath"', '"logdir"'))
            out, code, _ = run(["--registry", inst.reg])
            self.assertEqual(out, [
                inst.reg + ":4: error: no MajorVersion (a DWORD) under W3SVC\\Parameters: the filter does not load",
                inst.reg + ":0: error: no logpath (a string) under DRAVOMELKINS\\Kestrano: the filter does not load",
            ][::-1])
            self.assertEqual(code, 1)

    def test_unreadable_registry_file(self):
        with tempfile.TemporaryDirectory() as root:
            missing = os.path.join(root, "none.reg")
            out, code, _ = run(["--registry", missing])
            self.assertEqual(out, [missing + ":0: error: the registry file cannot be read"])
            self.assertEqual(code, 1)

    def test_usage(self):
        for args in (["--registry", "a", "--ini", "b"], ["--colour", "x"], ["--ini"]):
            with self.subTest(args=args):
                out, code, err = run(args)
                self.assertEqual(out, [])
                self.assertEqual(code, 2)
                self.assertIn("check", err)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--demo", required=True)
    args, rest = parser.parse_known_args()
    TOOL, DEMO = args.tool, args.demo
    unittest.main(argv=[sys.argv[0]] + rest)
