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
import re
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

# The fixes the table repeats.
FIX_SWITCH = " (nothing turns a switch off: remove the line to leave it off)"
FIX_AGAIN = "; fix: remove the line you do not mean"
FIX_KEY = ("; fix: set a key of your own: 16 to 63 random characters (e.g. openssl rand -hex 24), the same in every "
           "page that signs links")
FIX_SALT = FIX_KEY.replace("a key of", "a salt of")
FIX_NO_SITE_KEY = ("; fix: set ';--superkey=' to a key of 16 to 63 random characters, or ';--tokenkey=' for expiring "
                   "links")
FIX_NO_SUPER_TYPES = ("; fix: list the types that need a signed link in ';--superprotecttype=', "
                      "or remove ';--superblock=true'")
FIX_ENCODING = ("; fix: save the file as plain text (ANSI, or UTF-8 without a byte order mark) with CR LF or LF "
                "line ends")
FIX_LOG_DIR = "; fix: make the directory and let the web server's pool identity modify it"
STORE_UNPARSED = ("error: ';--threadstore=' is not redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] nor "
                  "redis-sentinel://[[USER]:PASSWORD@]HOST1[:PORT1],.../MASTERNAME[/DB] of at most 255 bytes: the "
                  "filter does not load (\"threadstore error\")")
FIX_SENTINELS = ("; fix: write ';--threadstore=redis-sentinel://HOST1[:PORT1],HOST2[:PORT2]/MASTERNAME[/DB]', with "
                 "':PASSWORD@' before HOST1 when the primary asks for one")
CLEAN = "INI: clean: no findings, the filter loads and every option does what it says"
# Keys long enough and of nobody's documentation, so that only the case's
# own point is found.
KEY = "kS7q2Xv9mWb4Lp8R"
TOKEN = "tK3n9QwE5rYu1IoP"
OLD = "oL6dF2gH8jK4zX0C"


def number(option, accepts, text, used, out_of_range):
    what = ("; %s is out of range" % text) if out_of_range else (", not '%s'" % text)
    return ("error: '%s' takes %s%s: the filter uses %s; fix: write %s and %s"
            % (option, accepts, what, used, option, accepts))


def weak(option, length, what="key"):
    return ("warning: '%s' is %d bytes: a %s shorter than 16 bytes is weak, it can be guessed%s"
            % (option, length, what, FIX_SALT if what == "salt" else FIX_KEY))


def published(option, what="key"):
    return ("error: '%s' is a %s published with Kestrano (its demo or its documentation): whoever has read it can "
            "sign links%s" % (option, what, FIX_SALT if what == "salt" else FIX_KEY))


DEMO_INI = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo", "kestrano.ini")).read()


def demo_line(prefix):
    return [i for i, line in enumerate(DEMO_INI.splitlines(), 1) if line.startswith(prefix)][0]


CORP_FREESITE_NOTE = ("note: ';--corp=' with ';--freesite=': a free site's page gets the files without the header, "
                      "so a shared cache in front of the server must vary on the Referer, or serve the free sites "
                      "from another host name; fix: make the cache vary on the Referer, or serve the free sites from "
                      "another host name")
DEMO_CORP_NOTE = "INI:%d: %s" % (demo_line(";--corp="), CORP_FREESITE_NOTE)

OPTION_CASES = [
    # name, option file, findings, exit status
    ("clean", ON + ";--protecttype=.jpg|.png\n;--canlog=true\n", [CLEAN], 0),
    # Its published key and salt; corp on beside its free sites, which the
    # note is for.
    ("the demo's option file", DEMO_INI,
     sorted(["INI:%d: %s" % (demo_line(";--superkey="), published(";--superkey=")),
             "INI:%d: %s" % (demo_line(";--supersalt="), published(";--supersalt=", "salt")), DEMO_CORP_NOTE],
            key=lambda f: int(f.split(":")[1])), 1),
    ("a misspelt option", ON + ";--protectype=.jpg\n",
     ["INI:2: error: ';--protectype=' is no option: the line is a comment; fix: write ;--protecttype="], 1),
    ("a misspelt switch gets the whole option", ON + ";--canlg=true\n",
     ["INI:2: error: ';--canlg=' is no option: the line is a comment; fix: write ;--canlog=true"], 1),
    ("a name far from every option", ON + ";--colour=blue\n",
     ["INI:2: error: ';--colour=' is no option: the line is a comment; fix: write an option's name as the options "
      "table gives it, or begin a comment with ';' alone"], 1),
    ("case matters", ON + ";--ProtectType=.jpg\n",
     ["INI:2: error: ';--ProtectType=' is no option: the line is a comment; fix: write ;--protecttype="], 1),
    ("rulers and blank-led lines are comments", ON + ";-----------\n;-- about the options\n ;--breferer=true\n",
     [CLEAN], 0),
    ("a switch with another value", ON + ";--canlog=yes\n;--blockback=gif\n",
     ["INI:2: error: ';--canlog=' turns its setting on only with 'true', not 'yes': the line is a comment; "
      "fix: write ;--canlog=true" + FIX_SWITCH,
      "INI:3: error: ';--blockback=' turns its setting on only with 'htm', not 'gif': the line is a comment; "
      "fix: write ;--blockback=htm" + FIX_SWITCH], 1),
    ("a list over its length", ON + ";--protecttype=" + LONG_TYPES + "\n",
     ["INI:2: error: the list of ';--protecttype=' is 361 bytes, more than the 255 its setting holds: "
      "the setting is emptied; fix: shorten the list to at most 255 bytes, its bars included"], 1),
    ("a line cut at the buffer", ON + ";--freesite=" + CUT_FREESITE + "\n",
     ["INI:2: error: the line is longer than 16381 bytes: the list of ';--freesite=' is emptied; "
      "fix: shorten the list to at most 8191 bytes, its bars included"], 1),
    ("not a number", ON + ";--threadcount=two\n;--threadcount=3\n;--threadcount= 4\n;--threadcount=5x\n",
     ["INI:2: " + number(";--threadcount=", "a whole number of at least 1", "two", 1, False),
      "INI:3: warning: ';--threadcount=' is given again (before on line 2): the later one wins" + FIX_AGAIN,
      "INI:4: warning: ';--threadcount=' is given again (before on line 3): the later one wins" + FIX_AGAIN,
      "INI:5: " + number(";--threadcount=", "a whole number of at least 1", "5x", 5, False),
      "INI:5: warning: ';--threadcount=' is given again (before on line 4): the later one wins" + FIX_AGAIN], 1),
    # Every numeric option, out of its range and not a number.
    ("threadcount below 1", ON + ";--threadcount=-1\n;--threadcount=0\n",
     ["INI:2: " + number(";--threadcount=", "a whole number of at least 1", "-1", 1, True),
      "INI:3: " + number(";--threadcount=", "a whole number of at least 1", "0", 1, True),
      "INI:3: warning: ';--threadcount=' is given again (before on line 2): the later one wins" + FIX_AGAIN], 1),
    ("the store's numbers", ON + ";--threadstoretimeout=abc\n;--threadstorelease=2\n",
     ["INI:2: " + number(";--threadstoretimeout=", "a whole number of milliseconds from 1 to 600000", "abc", 50, False),
      "INI:3: " + number(";--threadstorelease=", "a whole number of seconds from 5 to 86400", "2", 5, True)], 1),
    ("the store's numbers at their other ends", ON + ";--threadstoretimeout=0\n;--threadstorelease=10d\n",
     ["INI:2: " + number(";--threadstoretimeout=", "a whole number of milliseconds from 1 to 600000", "0", 50, True),
      "INI:3: " + number(";--threadstorelease=", "a whole number of seconds from 5 to 86400", "10d", 60, False)], 1),
    ("the store's numbers held at their highest", ON + ";--threadstoretimeout=900000\n;--threadstorelease=90000\n",
     ["INI:2: " + number(";--threadstoretimeout=", "a whole number of milliseconds from 1 to 600000", "900000", 600000,
                         True),
      "INI:3: " + number(";--threadstorelease=", "a whole number of seconds from 5 to 86400", "90000", 86400, True)], 1),
    ("numbers in range", ON + ";--threadcount=3\n;--threadstoretimeout=250\n;--threadstorelease=30\n;--tokenskew=0\n"
     ";--supergrace=600\n;--threadprefix6=64\n;--threadclientmax=0\n;--threadstoretimeout=\n", [
         "INI:9: warning: ';--threadstoretimeout=' is given again (before on line 3): the later one wins" + FIX_AGAIN],
     0),
    ("superblock without a key", ON + ";--superblock=true\n;--superprotecttype=.zip\n",
     ["INI:2: warning: signed links are on but there is no site key: ';--superkey=' is empty" + FIX_NO_SITE_KEY], 0),
    ("superblock without types", ON + ";--superblock=true\n;--superkey=" + KEY + "\n",
     ["INI:2: warning: signed links are on but no type needs them: ';--superprotecttype=' is empty" +
      FIX_NO_SUPER_TYPES], 0),
    ("superblock without either", ON + ";--superblock=true\n",
     ["INI:2: warning: signed links are on but no type needs them: ';--superprotecttype=' is empty" +
      FIX_NO_SUPER_TYPES,
      "INI:2: warning: signed links are on but there is no site key: ';--superkey=' is empty" + FIX_NO_SITE_KEY], 0),
    ("expiring links without a site key", ON + ";--superblock=true\n;--superprotecttype=.zip\n;--tokenkey=" + TOKEN +
     "\n", [CLEAN], 0),
    ("expiring links that no type needs", ON + ";--tokenkey=" + TOKEN + "\n;--superprotecttype=.zip\n",
     ["INI:2: warning: expiring links are signed but no type needs them: ';--superblock=true' and "
      "';--superprotecttype=' must both be given; fix: add ';--superblock=true' and list the types in "
      "';--superprotecttype='"], 0),
    ("the old key is the key", ON + ";--superblock=true\n;--superprotecttype=.zip\n;--tokenkey=" + TOKEN +
     "\n;--tokenkeyold=" + TOKEN + "\n",
     ["INI:5: warning: ';--tokenkeyold=' is the same key as ';--tokenkey=': the rotation has not begun; "
      "fix: put the new key in ';--tokenkey=' and sign with it"], 0),
    ("an old key alone", ON + ";--superblock=true\n;--superprotecttype=.zip\n;--superkey=" + KEY +
     "\n;--tokenkeyold=" + OLD + "\n",
     ["INI:5: warning: ';--tokenkeyold=' is never tried while ';--tokenkey=' is empty; "
      "fix: set ';--tokenkey=' to the new key, or remove ';--tokenkeyold='"], 0),
    # Keys: too long for the filter, published, weak; the built-in salt is
    # no finding.
    ("a key longer than the filter keeps", ON + ";--superkey=" + "k" * 70 + "\n;--tokenkey=" + "t" * 64 + "\n",
     ["INI:2: error: ';--superkey=' is 70 bytes, more than the 63 the filter keeps: it signs with the first 63, and "
      "links signed with the whole key are refused; fix: use a key of 16 to 63 bytes, the same in every page that "
      "signs links",
      "INI:3: error: ';--tokenkey=' is 64 bytes, more than the 63 the filter keeps: it signs with the first 63, and "
      "links signed with the whole key are refused; fix: use a key of 16 to 63 bytes, the same in every page that "
      "signs links",
      "INI:3: warning: expiring links are signed but no type needs them: ';--superblock=true' and "
      "';--superprotecttype=' must both be given; fix: add ';--superblock=true' and list the types in "
      "';--superprotecttype='"], 1),
    ("the demo's keys", ON + ";--superkey=demo-site-key-change-me\n;--supersalt=demo-salt-change-me\n"
     ";--tokenkeyold=demo-old-token-key\n",
     ["INI:2: " + published(";--superkey="), "INI:3: " + published(";--supersalt=", "salt"),
      "INI:4: " + published(";--tokenkeyold="),
      "INI:4: warning: ';--tokenkeyold=' is never tried while ';--tokenkey=' is empty; "
      "fix: set ';--tokenkey=' to the new key, or remove ';--tokenkeyold='"], 1),
    ("weak keys", ON + ";--superkey=k\n;--supersalt=salt-15-bytes!!\n;--supersalt=k8e51Sa1tQ7z\n"
     ";--superkey=" + "w" * 16 + "\n",
     ["INI:2: warning: ';--superkey=' is 1 byte: a key shorter than 16 bytes is weak, it can be guessed" + FIX_KEY,
      "INI:3: " + weak(";--supersalt=", 15, "salt"),
      "INI:4: warning: ';--supersalt=' is given again (before on line 3): the later one wins" + FIX_AGAIN,
      "INI:5: warning: ';--superkey=' is given again (before on line 2): the later one wins" + FIX_AGAIN], 0),
    ("the bindings", ON + ";--tokenbind=addr\n;--tokenbind=net\n;--tokenbind=none\n",
     ["INI:3: warning: ';--tokenbind=' is given again (before on line 2): the later one wins" + FIX_AGAIN,
      "INI:4: warning: ';--tokenbind=' is given again (before on line 3): the later one wins" + FIX_AGAIN], 0),
    ("an unknown binding", ON + ";--tokenbind=client\n",
     ["INI:2: error: ';--tokenbind=' takes addr, net or none, not 'client': the filter does not load "
      "('tokenbind error'); fix: write ;--tokenbind= and addr, net or none"], 1),
    ("a token cookie", ON + ";--superblock=true\n;--superprotecttype=.ts\n;--tokenkey=" + TOKEN +
     "\n;--tokencookie=kt_scope\n", [CLEAN], 0),
    ("a token cookie that is no cookie name", ON + ";--superblock=true\n;--superprotecttype=.ts\n;--tokenkey=" +
     TOKEN + "\n;--tokencookie=kt scope\n",
     ["INI:5: error: ';--tokencookie=' takes a cookie name (visible characters, none of ()<>@,;:\\\"/[]?={}), "
      "not 'kt scope': the filter does not load ('tokencookie error'); fix: write ;--tokencookie= and a cookie name "
      "(visible characters, none of ()<>@,;:\\\"/[]?={})"], 1),
    ("a token cookie with a separator", ON + ";--tokenkey=" + TOKEN + "\n;--superblock=true\n"
     ";--superprotecttype=.ts\n;--tokencookie=kt=1\n",
     ["INI:5: error: ';--tokencookie=' takes a cookie name (visible characters, none of ()<>@,;:\\\"/[]?={}), "
      "not 'kt=1': the filter does not load ('tokencookie error'); fix: write ;--tokencookie= and a cookie name "
      "(visible characters, none of ()<>@,;:\\\"/[]?={})"], 1),
    ("a token cookie without a token key", ON + ";--tokencookie=kt\n",
     ["INI:2: warning: ';--tokencookie=' is never read while ';--tokenkey=' is empty: scoped links are off; "
      "fix: set ';--tokenkey=', or remove ';--tokencookie='"], 0),
    ("seconds", ON + ";--tokenskew=120\n;--supergrace=-5\n;--supergrace=5m\n",
     ["INI:3: " + number(";--supergrace=", "a whole number of seconds, 0 to 2147483647", "-5", 0, True),
      "INI:4: " + number(";--supergrace=", "a whole number of seconds, 0 to 2147483647", "5m", 5, False),
      "INI:4: warning: ';--supergrace=' is given again (before on line 3): the later one wins" + FIX_AGAIN], 1),
    ("threadblock without types", ON + ";--threadblock=true\n;--threadcount=2\n",
     ["INI:2: warning: the connection limit is on but covers no type: ';--threadprotecttype=' is empty; "
      "fix: list the types to limit in ';--threadprotecttype=', or remove ';--threadblock=true'"], 0),
    ("a type in both lists, the default list included", ON + ";--superprotecttype=.zip|.JPG\n",
     ["INI:2: warning: '.jpg' is in both ';--protecttype=' and ';--superprotecttype='; fix: keep '.jpg' in one of "
      "the two lists (the referer check of ';--protecttype=' still refuses a signed link from a foreign page)"], 0),
    ("breferer without Fetch Metadata", ON + ";--breferer=true\n",
     ["INI:2: warning: requests without a Referer are refused, direct visitors too: "
      "Fetch Metadata does not tell them apart; fix: add ';--fetchmetadata=true', or remove ';--breferer=true'"], 0),
    ("breferer with Fetch Metadata", ON + ";--breferer=true\n;--fetchmetadata=true\n", [CLEAN], 0),
    ("the secure port not inspected", ON,
     [SECURE_NOTE + "; fix: add ';--secureport=true' if the site is served over https"], 0),
    ("corp's two values", ON + ";--corp=same-site\n;--corp=same-origin\n",
     ["INI:3: warning: ';--corp=' is given again (before on line 2): the later one wins" + FIX_AGAIN], 0),
    ("corp with another value", ON + ";--corp=Same-Site\n",
     ["INI:2: error: ';--corp=' takes same-site or same-origin, not 'Same-Site': no Cross-Origin-Resource-Policy "
      "is added ('corp error'); fix: write ;--corp= and same-site or same-origin"], 1),
    ("corp empty", ON + ";--corp=\n;--freesite=partner.test\n", [CLEAN], 0),
    ("corp beside free sites", ON + ";--freesite=partner.test\n;--corp=same-origin\n",
     ["INI:3: " + CORP_FREESITE_NOTE], 0),
    ("trusted proxies that parse", ON + ";--trustedproxy=10.0.0.0/8|192.0.2.5|2001:DB8::/32\n"
     ";--clientheader=CF-Connecting-IP\n;--threadprefix6=64\n;--threadclientmax=4\n;--threadcount=4\n", [CLEAN], 0),
    ("a trustedproxy entry that does not parse", ON + ";--trustedproxy=10.0.0.0/8|proxy.test|10.0.0.0/33\n",
     ["INI:2: error: the ';--trustedproxy=' entry 'proxy.test' is no address or ADDRESS/BITS block: "
      "the list is emptied and no proxy is trusted; fix: write each proxy as an address (192.0.2.5) or a block "
      "(10.0.0.0/8, 2001:db8::/32)",
      "INI:2: error: the ';--trustedproxy=' entry '10.0.0.0/33' is no address or ADDRESS/BITS block: "
      "the list is emptied and no proxy is trusted; fix: write each proxy as an address (192.0.2.5) or a block "
      "(10.0.0.0/8, 2001:db8::/32)"], 1),
    ("too many trusted proxies", ON + ";--trustedproxy=" + "|".join("10.0.0.%d" % i for i in range(33)) + "\n",
     ["INI:2: error: ';--trustedproxy=' has 33 entries, more than the 32 it holds: "
      "the list is emptied and no proxy is trusted; fix: join neighbouring proxies into blocks (ADDRESS/BITS), "
      "at most 32 entries"], 1),
    ("client numbers out of range", ON + ";--threadprefix6=0\n;--threadclientmax=-2\n;--threadprefix6=129\n"
     ";--threadclientmax=many\n",
     ["INI:2: " + number(";--threadprefix6=", "a whole number from 1 to 128", "0", 128, True),
      "INI:3: " + number(";--threadclientmax=", "a whole number from 0 (no cap) to 999999999", "-2", 100, True),
      "INI:4: " + number(";--threadprefix6=", "a whole number from 1 to 128", "129", 128, True),
      "INI:4: warning: ';--threadprefix6=' is given again (before on line 2): the later one wins" + FIX_AGAIN,
      "INI:5: " + number(";--threadclientmax=", "a whole number from 0 (no cap) to 999999999", "many", 100, False),
      "INI:5: warning: ';--threadclientmax=' is given again (before on line 3): the later one wins" + FIX_AGAIN], 1),
    ("threadclientmax below threadcount", ON + ";--threadcount=3\n;--threadclientmax=2\n",
     ["INI:3: warning: ';--threadclientmax=2' is below ';--threadcount=3': a client never reaches 3 downloads; "
      "fix: make ';--threadclientmax=' at least 3, or 0 for no cap"], 0),
    ("blocklink off", ";--canlog=true\n",
     [ONLY_LOGGED + "; fix: add ';--blocklink=true' once the log shows only the refusals you mean"], 0),
    ("given twice", ON + ";--protecttype=.jpg\n;--msg=a\n;--msg=b\n;--protecttype=.png\n",
     ["INI:5: warning: ';--protecttype=' is given again (before on line 2): the later one wins" + FIX_AGAIN], 0),
    ("freesite entries that are no host names",
     ON + ";--freesite=http://cdn.test|partner.test:8080|.own.test|x.test/img|referer(c_null)|*.wild.test|a*b.test\n",
     ["INI:2: warning: the ';--freesite=' entry 'http://cdn.test' is not a host name (it has a scheme): "
      "it never matches; fix: write cdn.test",
      "INI:2: warning: the ';--freesite=' entry 'partner.test:8080' is not a host name (it has a port): "
      "it never matches; fix: write partner.test",
      "INI:2: warning: the ';--freesite=' entry 'x.test/img' is not a host name (it has a path): "
      "it never matches; fix: write x.test",
      "INI:2: warning: the ';--freesite=' entry '*.wild.test' is not a host name (it has a wildcard): "
      "it never matches; fix: write .wild.test (a leading dot covers every host under it)",
      "INI:2: warning: the ';--freesite=' entry 'a*b.test' is not a host name "
      "(it has characters no host name has): it never matches; fix: write the referring site's host name alone "
      "(partner.test, or .partner.test for its subdomains)"], 0),
    ("host-list items that are no site ID",
     ON + ";--onlyhost=#1|#x|site.test|#\n;--threadfreehost=#2\n",
     ["INI:2: warning: the ';--onlyhost=' item '#x' is not a site ID (digits after '#'): it never matches; "
      "fix: write # and the site's ID from IIS Manager's list of sites (#1), or the site's host name",
      "INI:2: warning: the ';--onlyhost=' item '#' is not a site ID (digits after '#'): it never matches; "
      "fix: write # and the site's ID from IIS Manager's list of sites (#1), or the site's host name"], 0),
    # Mistyped secret options: the name they begin with, never their rest.
    ("mistyped secret options", ON + ";--threadstore:redis://:Pw0rd@host\n;--tokenkeySECRET\n"
     ";--supersalt SECRET\n;--tokenkeyoldSECRET=x\n;--superkye=SECRET\n;--tokenkyeSECRET\n",
     ["INI:2: error: ';--threadstore' is not followed by '=': the line is a comment; fix: write ;--threadstore= and "
      "the value right after the '='",
      "INI:3: error: ';--tokenkey' is not followed by '=': the line is a comment; fix: write ;--tokenkey= and the "
      "value right after the '='",
      "INI:4: error: ';--supersalt' is not followed by '=': the line is a comment; fix: write ;--supersalt= and the "
      "value right after the '='",
      "INI:5: error: ';--tokenkeyold' is not followed by '=': the line is a comment; fix: write ;--tokenkeyold= and "
      "the value right after the '='",
      "INI:6: error: ';--superkye=' is no option: the line is a comment; fix: write ;--superkey=",
      "INI:7: error: the line begins with ';--' and a name that is no option: the line is a comment; fix: write "
      ";--tokenkey="], 1),
    # A value that chains into a secret option on its line: quoted only up to it.
    ("a value chained into a secret", ON + ";--threadcount=;--tokenkey=Hidden-Value\n"
     ";--tokenbind=;--tokenkeyold=Hidden-Value\n",
     ["INI:2: " + number(";--threadcount=", "a whole number of at least 1", "...", 1, False),
      "INI:2: " + weak(";--tokenkey=", 12),
      "INI:2: warning: expiring links are signed but no type needs them: ';--superblock=true' and "
      "';--superprotecttype=' must both be given; fix: add ';--superblock=true' and list the types in "
      "';--superprotecttype='",
      "INI:3: error: ';--tokenbind=' takes addr, net or none, not '...': the filter does not load ('tokenbind error'); "
      "fix: write ;--tokenbind= and addr, net or none"], 1),
    ("a store address that does not parse", ON + ";--threadblock=true\n;--threadprotecttype=.bin\n"
     ";--threadstore=redis://:Pw0rd@host:99999\n",
     ["INI:4: " + STORE_UNPARSED + "; fix: write ';--threadstore=redis://HOST:PORT/DB', with "
      "':PASSWORD@' before HOST when the server asks for one"], 1),
    # A sentinel list is mended in its own form, whatever the case of its
    # scheme: without the master's name, or with an empty one.
    ("sentinels without the master's name", ON + ";--threadblock=true\n;--threadprotecttype=.bin\n"
     ";--threadstore=redis-sentinel://s1:26379,s2:26379\n",
     ["INI:4: " + STORE_UNPARSED + FIX_SENTINELS], 1),
    ("sentinels with an empty master's name", ON + ";--threadblock=true\n;--threadprotecttype=.bin\n"
     ";--threadstore=Redis-Sentinel://:Pw0rd@s1,s2:26380/\n",
     ["INI:4: " + STORE_UNPARSED + FIX_SENTINELS], 1),
    # The file's form.
    ("a UTF-8 byte order mark", "\ufeff" + ON + ";--canlog=true\n",
     ["INI:1: error: the file begins with a UTF-8 byte order mark: the filter reads it as part of the first line, "
      "which is then no option" + FIX_ENCODING,
      "INI:0: warning: ';--blocklink=true' is not given: nothing is refused, requests are only logged; "
      "fix: add ';--blocklink=true' once the log shows only the refusals you mean"][::-1], 1),
    # One line to the filter: only its first option, blocklink, applies.
    ("CR-only line ends", (ON + SECURE + ";--canlog=true\n").replace("\n", "\r"),
     ["INI:0: error: the lines end with CR alone: the filter ends a line only at LF, so it reads the whole file as "
      "one line and applies at most its first option" + FIX_ENCODING,
      SECURE_NOTE + "; fix: add ';--secureport=true' if the site is served over https"], 1),
    ("a CR inside a line", ON + ";--canlog=true\r;--breferer=true\n;--fetchmetadata=true\n",
     ["INI:2: warning: the line holds a CR that ends no line: the filter reads what follows it as part of the line" +
      FIX_ENCODING], 0),
    ("everything at once, in line order", ";--protectype=.jpg\n;--superblock=true\n;--canlog=true\n",
     [ONLY_LOGGED + "; fix: add ';--blocklink=true' once the log shows only the refusals you mean",
      "INI:1: error: ';--protectype=' is no option: the line is a comment; fix: write ;--protecttype=",
      "INI:2: warning: signed links are on but no type needs them: ';--superprotecttype=' is empty" +
      FIX_NO_SUPER_TYPES,
      "INI:2: warning: signed links are on but there is no site key: ';--superkey=' is empty" + FIX_NO_SITE_KEY], 1),
]

# What no output may hold: the secrets of the table's option files.
SECRETS = ("Pw0rd", "SECRET", "Hidden-Value", KEY, TOKEN, OLD, "k" * 63, "t" * 63, "demo-site-key-change-me", "demo-salt-change-me",
           "demo-old-token-key")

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
            if name != "the secure port not inspected" and ";--secureport=true" not in ini:
                ini += SECURE
            for how in ("--ini", "--registry"):
                with self.subTest(case=name, how=how), tempfile.TemporaryDirectory() as root:
                    inst = Installation(root, ini)
                    out, code, err = run([how, inst.ini if how == "--ini" else inst.reg])
                    expected = [f.replace("INI:", inst.ini + ":", 1) for f in findings]
                    if how == "--registry":
                        expected = [e.replace(inst.ini + ": clean:", inst.reg + ": clean:") for e in expected]
                    self.assertEqual(out, expected)
                    self.assertEqual(code, status, err)
                    self.assertEqual(err, "")
                    for secret in SECRETS:
                        self.assertNotIn(secret, "\n".join(out) + err)

    def test_utf16(self):
        for bom in ("utf-16-le", "utf-16-be"):
            with self.subTest(encoding=bom), tempfile.TemporaryDirectory() as root:
                inst = Installation(root, None)
                with open(inst.ini, "wb") as f:
                    f.write((ON + SECURE + ";--canlog=true\r\n").encode("utf-16"
                            if bom == "utf-16-le" else "utf-16-be"))
                out, code, _ = run(["--ini", inst.ini])
                self.assertIn(inst.ini + ":0: error: the file is UTF-16 (it holds NUL bytes): the filter reads single "
                              "bytes, so no line is an option" + FIX_ENCODING, out)
                self.assertEqual(code, 1)

    def test_every_published_key_is_found(self):
        # The keys, salts and placeholders that the demo, the demo script and
        # the documentation show, each as an option line and as a sign
        # argument.
        top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        texts = [os.path.join(top, "README.md"), os.path.join(top, "scripts", "demo")]
        for folder in ("demo", "docs"):
            for base, _, names in os.walk(os.path.join(top, folder)):
                texts += [os.path.join(base, n) for n in names if n.endswith((".md", ".ini", ".txt", ".html"))]
        found = set()
        for path in texts:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            variables = dict(re.findall(r"^(key|salt|tokenkey)=(\S+)$", text, re.M))

            def value_of(value):
                value = value.strip('"')
                return variables.get(value[1:], "") if value.startswith("$") else value

            for option, value in re.findall(r"^;--(superkey|supersalt|tokenkey|tokenkeyold)=(.+)$", text, re.M):
                found.add((option, value_of(value.rstrip())))
            for option, value in re.findall(r"--(key|salt|tokenkey) (\"[^\"]+\"|[$A-Za-z0-9._-]+)", text):
                found.add(({"key": "superkey", "salt": "supersalt"}.get(option, option), value_of(value)))
        found.discard(("superkey", ""))
        self.assertIn(("superkey", "demo-site-key-change-me"), found)
        self.assertIn(("superkey", "demo-gallery-key"), found)
        for option, value in sorted(found):
            with self.subTest(option=option, value=value), tempfile.TemporaryDirectory() as root:
                inst = Installation(root, ON + SECURE + ";--%s=%s\n" % (option, value))
                out, code, _ = run(["--ini", inst.ini])
                what = "salt" if option == "supersalt" else "key"
                self.assertIn(inst.ini + ":3: " + published(";--%s=" % option, what), out)
                self.assertNotIn(value, "\n".join(out))

    def test_crlf_lines_count_the_same(self):
        with tempfile.TemporaryDirectory() as root:
            inst = Installation(root, (ON + ";--protectype=.jpg\n" + SECURE).replace("\n", "\r\n"))
            out, code, _ = run(["--ini", inst.ini])
            self.assertEqual(out, [inst.ini + ":2: error: ';--protectype=' is no option: the line is a comment; "
                                   "fix: write ;--protecttype="])
            self.assertEqual(code, 1)


class Installations(unittest.TestCase):
    def test_missing_option_file(self):
        with tempfile.TemporaryDirectory() as root:
            inst = Installation(root, None)
            out, code, _ = run(["--registry", inst.reg])
            self.assertEqual(out, [inst.reg + ":7: error: the option file " + inst.ini +
                                   " cannot be read: the filter does not load; fix: put kestrano.ini in inidir, "
                                   "readable by the web server's pool identity"])
            self.assertEqual(code, 1)
            out, code, _ = run(["--ini", inst.ini])
            self.assertEqual(out, [inst.ini + ":0: error: the option file cannot be read; fix: give the path of "
                                   "kestrano.ini, readable by this user"])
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
                                       " cannot be read: the filter does not load; fix: put the file there, "
                                       "readable by the web server's pool identity" for body in missing]
                                 or [inst.reg + ": clean: no findings, the filter loads and every option does what "
                                     "it says"])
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
                                   "/ cannot be written: no log is kept" + FIX_LOG_DIR])
            self.assertEqual(code, 1)

    def test_log_directory_missing(self):
        with tempfile.TemporaryDirectory() as root:
            inst = Installation(root, ON + SECURE)
            os.rmdir(inst.log)
            out, code, _ = run(["--registry", inst.reg])
            self.assertEqual(out, [inst.reg + ":8: error: the log directory " + inst.log +
                                   "/ cannot be written: no log is kept" + FIX_LOG_DIR])
            self.assertEqual(code, 1)

    def test_missing_registry_values(self):
        with tempfile.TemporaryDirectory() as root:
            inst = Installation(root, ON + SECURE)
            text = REGISTRY.format(inst=inst.inst, log=inst.log)
            inst.write_registry(text.replace('"MajorVersion"=dword:00000005', '"MajorVersion"="5"')
                                .replace('"logpath"', '"logdir"'))
            out, code, _ = run(["--registry", inst.reg])
            self.assertEqual(out, [
                inst.reg + ":4: error: no MajorVersion (a DWORD) under W3SVC\\Parameters: the filter does not load; "
                "fix: install IIS (it writes MajorVersion); elsewhere write \"MajorVersion\"=dword:00000005",
                inst.reg + ":0: error: no logpath (a string) under DRAVOMELKINS\\Kestrano: the filter does not load; "
                "fix: write \"logpath\", the log directory with its trailing separator, as a string value",
            ][::-1])
            self.assertEqual(code, 1)

    def test_logpath_without_its_separator(self):
        with tempfile.TemporaryDirectory() as root:
            inst = Installation(root, ON + SECURE)
            inst.write_registry(REGISTRY.format(inst=inst.inst, log=inst.log).replace(inst.log + '/"', inst.log + '"'))
            out, code, _ = run(["--registry", inst.reg])
            self.assertEqual(out, [
                inst.reg + ":8: error: logpath does not end with '/': the day's file name is appended to it as it "
                "stands, so the log is written as " + inst.log + "KestranoYYYY_MM_DD.htm, beside the directory; "
                "fix: end logpath with '/': " + inst.log + "/"])
            self.assertEqual(code, 1)

    def test_refusal_page_path_as_startup_builds_it(self):
        # Startup makes every "/x.gif" of the path "/x.htm" with blockback,
        # the installation directory's own x.gif/ included: the page it
        # reads is x.htm/inst/x.htm, which this installation lacks.
        with tempfile.TemporaryDirectory() as top:
            root = os.path.join(top, "x.gif")
            os.makedirs(root)
            inst = Installation(root, ON + SECURE + ";--blockback=htm\n")
            out, code, _ = run(["--registry", inst.reg])
            page = os.path.join(top, "x.htm", "inst", "x.htm")
            self.assertEqual(out, [inst.reg + ":7: error: the body file " + page + " cannot be read: the filter does "
                                   "not load; fix: put the file there, readable by the web server's pool identity"])
            self.assertEqual(code, 1)
            # And the filter itself refuses to load for the same file.
            loaded = subprocess.run([TOOL, "--registry", inst.reg], input=b"", capture_output=True, timeout=60)
            self.assertNotEqual(loaded.returncode, 0)
            self.assertIn(b"open gif error", loaded.stderr + loaded.stdout)

    def test_unreadable_registry_file(self):
        with tempfile.TemporaryDirectory() as root:
            missing = os.path.join(root, "none.reg")
            out, code, _ = run(["--registry", missing])
            self.assertEqual(out, [missing + ":0: error: the registry file cannot be read; fix: give the registry "
                                   "file with --registry, or set KESTRANO_REGISTRY"])
            self.assertEqual(code, 1)

    def test_usage(self):
        # An unknown flag is unknown whether a value follows it or not, and
        # before the check would run (--store included).
        for args, message in (
                (["--registry", "a", "--ini", "b"], "give --registry or --ini, not both"),
                (["--colour", "x"], "unknown argument --colour"),
                (["--bogus"], "unknown argument --bogus"),
                (["--bogus=x"], "unknown argument --bogus"),
                (["--store", "--bogus"], "unknown argument --bogus"),
                (["--ini", "a", "stray"], "unknown argument stray"),
                (["--store=yes"], "--store takes no value"),
                (["--ini"], "--ini needs a value"),
                (["--store", "--registry"], "--registry needs a value")):
            with self.subTest(args=args):
                out, code, err = run(args)
                self.assertEqual(out, [])
                self.assertEqual(code, 2)
                self.assertEqual(err, "kestrano-try: check: %s\n" % message)


def forms(text, command):
    """The usage forms of `kestrano-try COMMAND` in a help text, each with
    its continuation lines joined."""
    found = []
    joining = False
    for line in text.splitlines():
        form = (line[len("usage:"):] if line.startswith("usage:") else line).strip()
        if form.startswith("kestrano-try %s " % command):
            found.append(form)
            joining = True
        elif joining and line.startswith("      "):
            found[-1] += " " + form
        else:
            joining = False
    return found


class Help(unittest.TestCase):
    def help(self, *args):
        done = subprocess.run([TOOL] + list(args), capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_each_command_shows_every_form_of_the_overview(self):
        overview = self.help("--help")
        for command, asked in (("sign", ["sign", "--help"]), ("check", ["check", "--help"]),
                               ("check", ["check", "--store", "--help"]), ("check", ["check", "--ini", "x", "-h"])):
            with self.subTest(asked=asked):
                expected = forms(overview, command)
                self.assertGreater(len(expected), 1)
                self.assertEqual(forms(self.help(*asked), command), expected)

    def test_check_names_the_registry_it_reads_by_default(self):
        # The file a bare 'check' reads, without and with KESTRANO_REGISTRY,
        # is what its help says it reads.
        text = self.help("check", "--help")
        environment = dict(os.environ)
        environment.pop("KESTRANO_REGISTRY", None)
        with tempfile.TemporaryDirectory() as root:
            named = os.path.join(root, "named.reg")
            for value, expected in ((None, "/etc/kestrano/kestrano.reg"), (named, named)):
                with self.subTest(KESTRANO_REGISTRY=value):
                    if value is None and os.path.exists(expected):
                        self.skipTest("this machine has an installation at " + expected)
                    env = dict(environment, **({"KESTRANO_REGISTRY": value} if value else {}))
                    done = subprocess.run([TOOL, "check"], capture_output=True, text=True, timeout=60, env=env)
                    self.assertEqual(done.returncode, 1)
                    self.assertTrue(done.stdout.startswith(expected + ":0: error: the registry file cannot be read"),
                                    done.stdout)
            self.assertIn("KESTRANO_REGISTRY", text)
            self.assertIn("/etc/kestrano/kestrano.reg", text)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--demo", required=True)
    args, rest = parser.parse_known_args()
    TOOL, DEMO = args.tool, args.demo
    unittest.main(argv=[sys.argv[0]] + rest)
