# Makes an expiring signed link for the filter (tokenkey).
import hashlib
import hmac
import ipaddress
import sys
import time
import urllib.parse


def kestrano_network(addr):
    """The network a link binds to with tokenbind=net: IPv4 /24, IPv6 /64."""
    ip = ipaddress.ip_address(addr)
    if ip.version == 6 and ip.ipv4_mapped:  # ::ffff:192.0.2.7 counts as IPv4
        ip = ip.ipv4_mapped
    prefix = 24 if ip.version == 4 else 64
    return str(ipaddress.ip_network("%s/%d" % (ip, prefix), strict=False))


def kestrano_expiring_link(url, key, expires, binding=""):
    """url: the link without its token, e.g. /pics/cat.JPG?size=2
    expires: UTC seconds since 1970 (e.g. int(time.time()) + 3600)
    binding: REMOTE_ADDR (tokenbind=addr), kestrano_network(REMOTE_ADDR)
    (tokenbind=net) or "" (tokenbind=none)"""
    q = url.find("?", 1) if len(url) > 1 else -1
    path = url if q < 0 else url[:q]
    query = "" if q < 0 else url[q:]  # with its "?"
    dot = path.rfind(".")
    if dot <= 0 or dot < path.rfind("/"):
        raise ValueError(url + " has no file extension")
    stamp = "%010d" % expires
    message = url + "\n" + stamp + "\n" + binding
    sig = hmac.new(key.encode(), message.encode(), hashlib.sha256).hexdigest()[:32]
    # The token goes right before the extension's dot.
    return path[:dot] + "_" + stamp + "_" + sig + path[dot:] + query


def kestrano_scope_signature(scope, key, expires, binding=""):
    """scope: a folder path ending in "/", exactly as the URLs spell it."""
    if not (scope.startswith("/") and scope.endswith("/") and len(scope) >= 3):
        raise ValueError(scope + " is not a folder path below the root")
    stamp = "%010d" % expires
    message = "scope\n" + scope + "\n" + stamp + "\n" + binding
    return stamp, hmac.new(key.encode(), message.encode(), hashlib.sha256).hexdigest()[:32]


def kestrano_scoped_link(scope, key, expires, binding=""):
    """The scope with its token segment: a playlist's relative names follow,
    e.g. kestrano_scoped_link("/video/show1/", ...) + "index.m3u8"."""
    stamp, sig = kestrano_scope_signature(scope, key, expires, binding)
    return scope + "kt_" + stamp + "_" + sig + "/"


def kestrano_scope_cookie(name, scope, key, expires, binding="", now=None):
    """The Set-Cookie value of the cookie form (tokencookie=name)."""
    stamp, sig = kestrano_scope_signature(scope, key, expires, binding)
    value = urllib.parse.quote(scope, safe="").replace("~", "%7E") + "~" + stamp + "~" + sig
    max_age = max(0, expires - int(time.time() if now is None else now))
    return "%s=%s; Path=%s; Max-Age=%d; Secure; HttpOnly; SameSite=Lax" % (name, value, scope, max_age)


if __name__ == "__main__":
    if len(sys.argv) in (7, 8) and sys.argv[1] in ("scope", "cookie"):
        # scope SCOPE KEY EXPIRES addr|net|none ADDR, or cookie NAME SCOPE ...
        name = sys.argv[2] if sys.argv[1] == "cookie" else None
        scope, key, expires, bind, addr = sys.argv[-5:]
        binding = {"addr": addr, "net": kestrano_network(addr) if bind == "net" else "", "none": ""}[bind]
        if name is None:
            print(kestrano_scoped_link(scope, key, int(expires), binding))
        else:
            print(kestrano_scope_cookie(name, scope, key, int(expires), binding))
    elif len(sys.argv) == 6:  # URL KEY EXPIRES addr|net|none ADDR
        url, key, expires, bind, addr = sys.argv[1:]
        binding = {"addr": addr, "net": kestrano_network(addr) if bind == "net" else "", "none": ""}[bind]
        print(kestrano_expiring_link(url, key, int(expires), binding))
    else:
        print(kestrano_expiring_link("/pics/cat.JPG?size=2", "Site Token Key", 1715086800, "192.0.2.7"))
        # /pics/cat_1715086800_cf5f9de1f147acd690e33431e13e76a4.JPG?size=2
        print(kestrano_expiring_link("/pics/cat.JPG", "Site Token Key", int(time.time()) + 3600, "192.0.2.7"))
