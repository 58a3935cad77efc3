#!/usr/bin/env python3
"""The link recipes of docs/recipes against `kestrano-try sign`.

--recipe NAME runs one recipe over a table of links and compares each line it
prints with the tool's; a recipe whose runtime is not installed exits 77 (a
skipped test) after saying so. --docs PAGE checks that the page links every
recipe file. --tool-checks checks the tool's expiring-link options against
signatures computed here with Python's hmac module."""
import argparse
import hashlib
import hmac
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# name: file, runtimes, the kind of link it makes.
RECIPES = {
    "php": ("expiring_link.php", ["php"], "expiring"),
    "python": ("expiring_link.py", ["python3"], "expiring"),
    "node": ("expiring_link.js", ["node"], "expiring"),
    "csharp": ("ExpiringLink.cs", ["mcs", "mono"], "expiring"),
    "php-day": ("signed_link.php", ["php"], "day"),
    "csharp-day": ("SignedLink.cs", ["mcs", "mono"], "day"),
}

# URL, key, expiry (UTC text and seconds), binding mode, address.
LINKS = [
    ("/pics/cat.JPG?size=2", "Site Token Key", "2024-05-07T13:00:00Z", 1715086800, "addr", "192.0.2.7"),
    ("/dl/my_file_v2.pdf", "Site Token Key", "2024-05-07T13:00:00Z", 1715086800, "none", ""),
    ("/d/a.PDF?x=1?y", "k", "2033-05-18T03:33:20Z", 2000000000, "net", "192.0.2.200"),
    ("/d/a.pdf", "k", "1970-01-01T00:00:01Z", 1, "net", "::ffff:192.0.2.7"),
    ("/d/a.pdf", "key with blanks", "2286-11-20T17:46:39Z", 9999999999, "net", "2001:DB8:1:2:a:b:c:d"),
    ("/d/a.pdf", "k", "2024-05-07T13:00:00Z", 1715086800, "net", "::1"),
    ("/d/b.zip", "k", "2024-05-07T13:00:00Z", 1715086800, "addr", "2001:db8::7"),
]

# Scoped links and their cookies: scope, key, expiry (text, seconds), binding
# mode, address. The cookie cases expire in the future, so that Max-Age counts.
SCOPES = [
    ("/video/show1/", "Site Token Key", "2024-05-07T13:00:00Z", 1715086800, "addr", "192.0.2.7"),
    ("/video/show1/", "Site Token Key", "2024-05-07T13:00:00Z", 1715086800, "none", ""),
    ("/a/b c~d/", "key with blanks", "2286-11-20T17:46:39Z", 9999999999, "net", "2001:DB8:1:2:a:b:c:d"),
    ("/dl/", "k", "2286-11-20T17:46:39Z", 9999999999, "net", "::ffff:192.0.2.7"),
]

# Day tokens: URL, key, address, salt, local date. The first is the worked example.
DAY_LINKS = [
    ("/pics/cat.JPG?size=2", "Site Key 7", "192.0.2.7", "k8e51Sa1tQ7z", "2024-05-07"),
    ("/docs/report.pdf", "Site Key 7", "192.0.2.7", "k8e51Sa1tQ7z", "2024-05-07"),
    ("/a/b.PDF?x=1?y", "key with blanks", "2001:db8::1", "other salt", "2026-12-25"),
    ("name.Mp3", "k", "::ffff:192.0.2.7", "s", "2000-02-29"),
    ("/dir.v2/my_file.tar.GZ", "k", "198.51.100.200", "k8e51Sa1tQ7z", "1999-12-31"),
]


def tool_day_link(tool, url, key, addr, salt, date):
    r = run([tool, "sign", "--key", key, "--addr", addr, "--salt", salt, "--date", date, url])
    if r.returncode != 0:
        raise SystemExit("kestrano-try sign failed for %s: %s" % (url, r.stderr.decode()))
    return r.stdout.decode().rstrip("\n")


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, **kwargs)


def tool_link(tool, url, key, expires_text, bind, addr):
    command = [tool, "sign", "--tokenkey", key, "--expires", expires_text, "--bind", bind]
    if addr:
        command += ["--addr", addr]
    r = run(command + [url])
    if r.returncode != 0:
        raise SystemExit("kestrano-try sign failed for %s: %s" % (url, r.stderr.decode()))
    return r.stdout.decode().rstrip("\n")


def tool_scope(tool, scope, key, expires_text, bind, addr, cookie=None):
    command = [tool, "sign", "--scope", scope, "--tokenkey", key, "--expires", expires_text, "--bind", bind]
    if addr:
        command += ["--addr", addr]
    if cookie:
        command += ["--cookie", cookie]
    r = run(command)
    if r.returncode != 0:
        raise SystemExit("kestrano-try sign failed for %s: %s" % (scope, r.stderr.decode()))
    lines = r.stdout.decode().splitlines()
    return lines[0] if cookie else lines[1]


def without_max_age(cookie):
    """The Set-Cookie value with its Max-Age taken out, and that number,
    which depends on the moment each program ran."""
    m = re.search(r"; Max-Age=(\d+);", cookie)
    return (cookie[:m.start()] + cookie[m.end() - 1:], int(m.group(1))) if m else (cookie, None)


def run_recipe(name, tool, recipes_dir):
    file_name, runtimes, kind = RECIPES[name]
    missing = [r for r in runtimes if shutil.which(r) is None]
    if missing:
        print("SKIP recipe %s: %s not installed (scripts/setup installs it)" % (name, ", ".join(missing)))
        return 77
    source = os.path.join(recipes_dir, file_name)
    work = tempfile.mkdtemp(prefix="kestrano-recipe-")
    try:
        if runtimes[0] == "mcs":
            exe = os.path.join(work, os.path.splitext(file_name)[0] + ".exe")
            r = run(["mcs", "-nologo", "-warnaserror", "-out:" + exe, source])
            if r.returncode != 0:
                print("FAIL recipe csharp does not compile:\n" + r.stdout.decode() + r.stderr.decode())
                return 1
            command = ["mono", exe]
        else:
            command = [runtimes[0], source]
        failures = 0
        if kind == "day":
            cases = [(link, tool_day_link(tool, *link), list(link)) for link in DAY_LINKS]
        else:
            cases = [((url, bind, addr), tool_link(tool, url, key, text, bind, addr),
                      [url, key, str(seconds), bind, addr or "-"])
                     for url, key, text, seconds, bind, addr in LINKS]
        # Without arguments each recipe prints the docs' worked example.
        r = run(command)
        first = r.stdout.decode().splitlines()[:1]
        want = cases[0][1]
        if r.returncode != 0 or first != [want]:
            print("FAIL recipe %s worked example: %r, kestrano-try: %r (%s)" % (name, first, want, r.stderr.decode()))
            failures += 1
        for label, want, arguments in cases:
            r = run(command + arguments)
            got = r.stdout.decode().rstrip("\n")
            if r.returncode != 0 or got != want:
                print("FAIL recipe %s %s: %r, kestrano-try: %r (%s)" % (name, label, got, want, r.stderr.decode()))
                failures += 1
        if kind == "expiring":
            # The scoped link, and the cookie of the same scope, beside each one.
            for scope, key, text, seconds, bind, addr in SCOPES:
                arguments = [scope, key, str(seconds), bind, addr or "-"]
                want = tool_scope(tool, scope, key, text, bind, addr)
                r = run(command + ["scope"] + arguments)
                got = r.stdout.decode().rstrip("\n")
                if r.returncode != 0 or got != want:
                    print("FAIL recipe %s scope %s: %r, kestrano-try: %r (%s)" % (name, scope, got, want,
                                                                               r.stderr.decode()))
                    failures += 1
                want, want_age = without_max_age(tool_scope(tool, scope, key, text, bind, addr, cookie="kt"))
                r = run(command + ["cookie", "kt"] + arguments)
                got, got_age = without_max_age(r.stdout.decode().rstrip("\n"))
                remaining = seconds - int(time.time())
                ages_fit = (want_age is not None and got_age is not None and
                            max(0, remaining - 120) <= got_age <= max(0, remaining) + 1)
                if r.returncode != 0 or got != want or not ages_fit:
                    print("FAIL recipe %s cookie %s: %r (Max-Age %s), kestrano-try: %r (Max-Age %s) (%s)" % (
                        name, scope, got, got_age, want, want_age, r.stderr.decode()))
                    failures += 1
        checked = len(cases) + (2 * len(SCOPES) if kind == "expiring" else 0)
        print("%s recipe %s: %d links" % ("ok" if failures == 0 else "FAIL", name, checked))
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_docs(page, recipes_dir):
    """The page links every recipe that is run here, and links no recipe file that is missing."""
    text = open(page, encoding="utf-8").read()
    failures = 0
    for name, (file_name, _, _) in sorted(RECIPES.items()):
        if "(recipes/%s)" % file_name not in text:
            print("FAIL %s does not link recipes/%s" % (page, file_name))
            failures += 1
    for linked in re.findall(r"\(recipes/([^)#]+)\)", text):
        if not os.path.isfile(os.path.join(recipes_dir, linked)):
            print("FAIL %s links recipes/%s, which does not exist" % (page, linked))
            failures += 1
    print("%s %s links the %d recipes" % ("ok" if failures == 0 else "FAIL", page, len(RECIPES)))
    return 1 if failures else 0


def signature(key, message):
    return hmac.new(key.encode(), message.encode(), hashlib.sha256).hexdigest()[:32]


def tool_checks(tool):
    failures = []
    # Known answers computed here, with the message the tool shows.
    r = run([tool, "sign", "--tokenkey", "Site Token Key", "--expires", "2024-05-07T13:00:00Z", "--addr",
             "192.0.2.7", "--explain", "/pics/cat.JPG?size=2"])
    sig = signature("Site Token Key", "/pics/cat.JPG?size=2\n1715086800\n192.0.2.7")
    if (r.returncode != 0 or r.stdout.decode() != "/pics/cat_1715086800_%s.JPG?size=2\n" % sig or
            r.stderr.decode() != "expires: 2024-05-07T13:00:00Z\nmessage: /pics/cat.JPG?size=2\\n1715086800\\n"
            "192.0.2.7\nsignature: %s\n" % sig):
        failures.append("explain: exit %d, %r, %r" % (r.returncode, r.stdout, r.stderr))
    # Each binding, with the text the filter will bind to.
    for bind, addr, binding in [("addr", "2001:db8:1:2::9", "2001:db8:1:2::9"), ("net", "2001:db8:1:2::9",
                                "2001:db8:1:2::/64"), ("net", "::ffff:192.0.2.7", "192.0.2.0/24"),
                                ("net", "192.0.2.7", "192.0.2.0/24"), ("none", "192.0.2.7", "")]:
        r = run([tool, "sign", "--tokenkey", "k", "--expires", "2024-05-07T13:00:00Z", "--addr", addr, "--bind",
                 bind, "/d/a.pdf"])
        want = "/d/a_1715086800_%s.pdf\n" % signature("k", "/d/a.pdf\n1715086800\n" + binding)
        if r.returncode != 0 or r.stdout.decode() != want:
            failures.append("bind %s %s: %r, expected %r (%r)" % (bind, addr, r.stdout, want, r.stderr))
    # --ttl counts from the clock.
    before = int(time.time())
    r = run([tool, "sign", "--tokenkey", "k", "--ttl", "3600", "--bind", "none", "/d/a.pdf"])
    after = int(time.time())
    m = re.fullmatch(r"/d/a_(\d{10})_([0-9a-f]{32})\.pdf\n", r.stdout.decode())
    if (r.returncode != 0 or not m or not before + 3600 <= int(m.group(1)) <= after + 3600 or
            m.group(2) != signature("k", "/d/a.pdf\n%s\n" % m.group(1))):
        failures.append("ttl: %r %r" % (r.stdout, r.stderr))
    # Refusals, each with its reason.
    expires = ["--expires", "2024-05-07T13:00:00Z"]
    refusals = [
        ("no expiry", ["--tokenkey", "k", "--bind", "none", "/a.pdf"], "needs one of --expires and --ttl"),
        ("both", ["--tokenkey", "k", "--ttl", "1"] + expires + ["--bind", "none", "/a.pdf"], "needs one of"),
        ("bad expiry", ["--tokenkey", "k", "--expires", "2024-05-07T13:00:00", "--bind", "none", "/a.pdf"],
         "is not YYYY-MM-DDTHH:MM:SSZ"),
        ("sign in a field", ["--tokenkey", "k", "--expires", "2024-05-07T13:00:+1Z", "--bind", "none", "/a.pdf"],
         "is not YYYY-MM-DDTHH:MM:SSZ"),
        ("no such day", ["--tokenkey", "k", "--expires", "2023-02-29T00:00:00Z", "--bind", "none", "/a.pdf"],
         "is not a time of the calendar"),
        ("past ten digits", ["--tokenkey", "k", "--expires", "2286-11-20T17:46:40Z", "--bind", "none", "/a.pdf"],
         "does not fit ten digits"),
        ("bad ttl", ["--tokenkey", "k", "--ttl", "-5", "--bind", "none", "/a.pdf"], "--ttl takes a number"),
        ("bad bind", ["--tokenkey", "k"] + expires + ["--addr", "192.0.2.7", "--bind", "host", "/a.pdf"],
         "--bind takes addr, net or none"),
        ("addr needed", ["--tokenkey", "k"] + expires + ["/a.pdf"], "--bind addr needs --addr"),
        ("net of garbage", ["--tokenkey", "k"] + expires + ["--addr", "192.0.2", "--bind", "net", "/a.pdf"],
         "needs an IPv4 or IPv6 address"),
        ("empty key", ["--tokenkey", ""] + expires + ["--bind", "none", "/a.pdf"], "never tries an empty key"),
        ("long key", ["--tokenkey", "k" * 64] + expires + ["--bind", "none", "/a.pdf"], "keeps at most 63"),
        ("no extension", ["--tokenkey", "k"] + expires + ["--bind", "none", "/d.x/a"], "has no file extension"),
        ("day options", ["--tokenkey", "k", "--key", "x"] + expires + ["--bind", "none", "/a.pdf"],
         "belong to the day token"),
        ("expiry alone", expires + ["--key", "x", "--addr", "a", "/a.pdf"], "need --tokenkey"),
        ("too long", ["--tokenkey", "k"] + expires + ["--bind", "none", "/" + "a" * 975 + ".pdf"],
         "the filter inspects at most 1022"),
    ]
    for name, arguments, reason in refusals:
        r = run([tool, "sign"] + arguments)
        if r.returncode != 2 or r.stdout or reason not in r.stderr.decode():
            failures.append("refusal %s: exit %d, %r, %r" % (name, r.returncode, r.stdout, r.stderr))
    # The longest link the filter inspects is still signed.
    r = run([tool, "sign", "--tokenkey", "k"] + expires + ["--bind", "none", "/" + "a" * 973 + ".pdf"])
    if r.returncode != 0 or len(r.stdout.decode().rstrip("\n")) != 1022:
        failures.append("1022-character link: %r" % r.stderr)
    # Scoped links: the segment, the sample URL and the cookie, against
    # signatures computed here; a message that begins with the word "scope".
    r = run([tool, "sign", "--scope", "/video/show1/", "--tokenkey", "Site Token Key", "--expires",
             "2024-05-07T13:00:00Z", "--addr", "192.0.2.7", "--explain", "index.m3u8"])
    sig = signature("Site Token Key", "scope\n/video/show1/\n1715086800\n192.0.2.7")
    if (r.returncode != 0 or
            r.stdout.decode() != "kt_1715086800_%s\n/video/show1/kt_1715086800_%s/index.m3u8\n" % (sig, sig) or
            r.stderr.decode() != "expires: 2024-05-07T13:00:00Z\nmessage: scope\\n/video/show1/\\n1715086800\\n"
            "192.0.2.7\nsignature: %s\n" % sig):
        failures.append("scope explain: exit %d, %r, %r" % (r.returncode, r.stdout, r.stderr))
    before = int(time.time())
    r = run([tool, "sign", "--scope", "/my video/", "--tokenkey", "k", "--ttl", "600", "--bind", "none",
             "--cookie", "vt"])
    after = int(time.time())
    m = re.fullmatch(r"vt=%2Fmy%20video%2F~(\d{10})~([0-9a-f]{32}); Path=/my video/; Max-Age=600; Secure; "
                     r"HttpOnly; SameSite=Lax\n", r.stdout.decode())
    if (r.returncode != 0 or not m or not before + 600 <= int(m.group(1)) <= after + 600 or
            m.group(2) != signature("k", "scope\n/my video/\n%s\n" % m.group(1))):
        failures.append("scope cookie: %r %r" % (r.stdout, r.stderr))
    scoped = ["--tokenkey", "k"] + expires + ["--bind", "none"]
    for name, arguments, reason in [
        ("root", ["--scope", "/"] + scoped, "is not a folder path below the root"),
        ("no trailing slash", ["--scope", "/video"] + scoped, "is not a folder path"),
        ("climbs to the root", ["--scope", "/video/../"] + scoped, "names no folder below the root"),
        ("bad cookie name", ["--scope", "/v/", "--cookie", "a=b"] + scoped, "is not a cookie name"),
        ("cookie and file", ["--scope", "/v/", "--cookie", "kt"] + scoped + ["a.ts"], "no FILE goes with it"),
        ("absolute file", ["--scope", "/v/"] + scoped + ["/a.ts"], "without a leading"),
        ("cookie alone", ["--cookie", "kt"] + scoped + ["/a.pdf"], "--cookie needs --scope"),
        ("scope without key", ["--scope", "/v/", "--key", "x", "--addr", "a"], "need --tokenkey"),
    ]:
        r = run([tool, "sign"] + arguments)
        if r.returncode != 2 or r.stdout or reason not in r.stderr.decode():
            failures.append("refusal %s: exit %d, %r, %r" % (name, r.returncode, r.stdout, r.stderr))
    for failure in failures:
        print("FAIL " + failure)
    print("%s kestrano-try sign --tokenkey" % ("ok" if not failures else "FAIL"))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool")
    parser.add_argument("--recipes", required=True)
    parser.add_argument("--recipe", choices=sorted(RECIPES))
    parser.add_argument("--docs")
    parser.add_argument("--tool-checks", action="store_true")
    args = parser.parse_args()
    if args.docs:
        return check_docs(args.docs, args.recipes)
    if args.tool_checks:
        return tool_checks(args.tool)
    return run_recipe(args.recipe, args.tool, args.recipes)


if __name__ == "__main__":
    sys.exit(main())
