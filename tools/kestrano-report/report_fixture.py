"""Day files made by the filter itself, for the report's tests.

Two servers (gallery.test and photos.test, each its own installation and log
directory) are driven through kestrano-try on a fixed clock (TZ=UTC) over two
days: the gallery twice on the first day (so its file gets an append
heading) and again on the second, the photos site on the second day with
blocklink off (records only logged). The gallery's second-day file then
loses the end of its last record, as after an interrupted write. Among the
referers: a hotlinker, a hostile one holding <script>, a subdomain of the
gallery, and a partner that links five files of both sites.
"""

import json
import os
import shutil
import subprocess

HOSTILE_REFERER = 'http://bad.test/<script>document.title="pwned"</script>'

REGISTRY = """Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters]
"MajorVersion"=dword:00000005

[HKEY_LOCAL_MACHINE\\SOFTWARE\\DRAVOMELKINS\\Kestrano]
"inidir"="{inst}/"
"logpath"="{log}/"
"""

GALLERY_INI = """;--protecttype=.jpg|.gif
;--superblock=true
;--superprotecttype=.zip
;--superkey=fixture-key
;--tokenkey=fixture-token-key
;--threadblock=true
;--threadprotecttype=.bin
;--threadcount=1
;--canlog=true
;--blocklink=true
;--breferer=true
"""

PHOTOS_INI = """;--protecttype=.jpg
;--canlog=true
"""


def req(url, host, addr, referer=None, now=None, conn=0, end=True):
    r = {"url": url, "host": host, "port": "80", "addr": addr, "conn": conn, "end": end}
    if referer is not None:
        r["referer"] = referer
    if now is not None:
        r["now"] = now
    return r


def gallery_day1_morning():
    g = "gallery.test"
    return [
        req("/img/a.jpg", g, "198.51.100.7", "http://evil.test/page", "2024-05-06T10:00:01"),
        req("/img/b.jpg", g, "198.51.100.7", "http://evil.test/page", "2024-05-06T10:00:02"),
        req("/img/a.jpg", g, "198.51.100.8", "http://www.evil.test/x", "2024-05-06T10:15:00"),
        req("/img/c.gif", g, "203.0.113.5", HOSTILE_REFERER, "2024-05-06T10:30:00"),
        req("/img/a.jpg", g, "192.0.2.1", "http://gallery.test/index.html", "2024-05-06T10:31:00"),  # own: passes
        req("/img/a.jpg", g, "192.0.2.9", None, "2024-05-06T11:00:00"),  # no referer, breferer on
        req("/files/doc.zip", g, "192.0.2.9", "http://gallery.test/", "2024-05-06T11:05:00"),  # superblock
        # An expiring link signed right, six minutes past its expiry (11:00 UTC).
        req("/files/doc_1714993200_4e8b28b72e73d759864ec78b3297c210.zip", g, "192.0.2.9", "http://gallery.test/",
            "2024-05-06T11:06:00"),  # expired
    ]


def gallery_day1_afternoon_and_day2():
    g = "gallery.test"
    return [
        req("/img/a.jpg", g, "198.51.100.7", "http://evil.test/page", "2024-05-06T15:00:00"),
        req("/big.bin", g, "192.0.2.50", "http://gallery.test/", "2024-05-06T15:10:00", conn=1, end=False),
        req("/big.bin", g, "192.0.2.50", "http://gallery.test/", "2024-05-06T15:10:01", conn=2),  # thread limit
        {"conn": 1, "end": True},
        req("/img/a.jpg?size=2", g, "198.51.100.7", "http://cdn.gallery.test/a", "2024-05-07T09:00:00"),
        req("/img/b.jpg", g, "198.51.100.7", "http://cdn.gallery.test/a", "2024-05-07T09:01:00"),
    ] + [
        req("/img/p%d.jpg" % i, g, "192.0.2.77", "https://Partner.test/gallery", "2024-05-07T09:%02d:00" % (10 + i))
        for i in range(3)
    ] + [
        # The last record of the day: cut short afterwards.
        req("/img/z.jpg", g, "198.51.100.99", "http://evil.test/last", "2024-05-07T23:59:00"),
    ]


def photos_day2():
    p = "photos.test"
    return [
        req("/p/%d.jpg" % i, p, "192.0.2.77", "http://partner.test/photos", "2024-05-07T09:%02d:30" % (20 + i))
        for i in range(2)
    ] + [
        req("/p/x.jpg", p, "198.51.100.7", "http://evil.test/page", "2024-05-07T14:00:00"),
        req("/p/y.gif", p, "198.51.100.7", "http://evil.test/page", "2024-05-07T14:00:00"),  # unprotected type
    ]


# How many bytes the gallery's second-day file loses at its end.
CUT_BYTES = 30


def _install(root, name, ini, demo):
    inst = os.path.join(root, name, "inst")
    log = os.path.join(root, name, "log")
    os.makedirs(inst)
    os.makedirs(log)
    for body in ("x.gif", "x.htm", "t.htm"):
        shutil.copy(os.path.join(demo, body), inst)
    with open(os.path.join(inst, "kestrano.ini"), "w", newline="") as f:
        f.write(ini)
    reg = os.path.join(root, name, "kestrano.reg")
    with open(reg, "w", newline="") as f:
        f.write(REGISTRY.format(inst=inst, log=log))
    return reg, log


def _run(tool, reg, requests):
    env = dict(os.environ, TZ="UTC")
    data = "".join(json.dumps(r) + "\n" for r in requests)
    subprocess.run([tool, "--registry", reg, "--now", requests[0]["now"]], input=data.encode(), env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=60)


def make_logs(tool, demo, root):
    """Writes the two servers' log directories under `root`; returns them."""
    gallery_reg, gallery_log = _install(root, "gallery", GALLERY_INI, demo)
    photos_reg, photos_log = _install(root, "photos", PHOTOS_INI, demo)
    _run(tool, gallery_reg, gallery_day1_morning())
    _run(tool, gallery_reg, gallery_day1_afternoon_and_day2())
    _run(tool, photos_reg, photos_day2())
    cut = os.path.join(gallery_log, "Kestrano2024_05_07.htm")
    size = os.path.getsize(cut)
    with open(cut, "r+b") as f:
        f.truncate(size - CUT_BYTES)
    return gallery_log, photos_log
