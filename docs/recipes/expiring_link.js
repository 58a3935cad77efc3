// Makes an expiring signed link for the filter (tokenkey). Node.js.
'use strict';
const crypto = require('crypto');
const net = require('net');

// The network a link binds to with tokenbind=net: IPv4 /24, IPv6 /64.
function kestranoNetwork(addr) {
  if (net.isIPv4(addr)) {
    const p = addr.split('.').map(Number);
    return `${p[0]}.${p[1]}.${p[2]}.0/24`;
  }
  if (!net.isIPv6(addr)) throw new Error(`${addr} is not an address`);
  // The URL parser writes IPv6 in its shortest form; expand it to 8 groups.
  const host = new URL(`http://[${addr}]/`).hostname.slice(1, -1);
  const [head, tail] = host.includes('::') ? host.split('::') : [host, undefined];
  const h = head ? head.split(':') : [];
  const t = tail ? tail.split(':') : [];
  const g = tail === undefined ? h : [...h, ...Array(8 - h.length - t.length).fill('0'), ...t];
  const v = g.map((x) => parseInt(x, 16));
  if (v.slice(0, 5).every((x) => x === 0) && v[5] === 0xffff) {  // ::ffff:192.0.2.7 counts as IPv4
    return `${v[6] >> 8}.${v[6] & 255}.${v[7] >> 8}.0/24`;
  }
  const first = v.slice(0, 4).map((x) => x.toString(16)).join(':');
  return new URL(`http://[${first}::]/`).hostname.slice(1, -1) + '/64';
}

// url: the link without its token, e.g. /pics/cat.JPG?size=2
// expires: UTC seconds since 1970 (e.g. Math.floor(Date.now() / 1000) + 3600)
// binding: the client address (tokenbind=addr), kestranoNetwork(address)
//   (tokenbind=net) or '' (tokenbind=none)
function kestranoExpiringLink(url, key, expires, binding = '') {
  const q = url.length > 1 ? url.indexOf('?', 1) : -1;
  const path = q < 0 ? url : url.slice(0, q);
  const query = q < 0 ? '' : url.slice(q);  // with its "?"
  const dot = path.lastIndexOf('.');
  if (dot <= 0 || dot < path.lastIndexOf('/')) throw new Error(`${url} has no file extension`);
  const stamp = String(expires).padStart(10, '0');
  const sig = crypto.createHmac('sha256', key).update(`${url}\n${stamp}\n${binding}`).digest('hex').slice(0, 32);
  // The token goes right before the extension's dot.
  return `${path.slice(0, dot)}_${stamp}_${sig}${path.slice(dot)}${query}`;
}

// scope: a folder path ending in "/", exactly as the URLs spell it.
function kestranoScopeSignature(scope, key, expires, binding = '') {
  if (!(scope.startsWith('/') && scope.endsWith('/') && scope.length >= 3)) {
    throw new Error(`${scope} is not a folder path below the root`);
  }
  const stamp = String(expires).padStart(10, '0');
  const sig = crypto.createHmac('sha256', key).update(`scope\n${scope}\n${stamp}\n${binding}`).digest('hex')
    .slice(0, 32);
  return [stamp, sig];
}

// The scope with its token segment: a playlist's relative names follow,
// e.g. kestranoScopedLink('/video/show1/', ...) + 'index.m3u8'.
function kestranoScopedLink(scope, key, expires, binding = '') {
  const [stamp, sig] = kestranoScopeSignature(scope, key, expires, binding);
  return `${scope}kt_${stamp}_${sig}/`;
}

// The Set-Cookie value of the cookie form (tokencookie=name).
function kestranoScopeCookie(name, scope, key, expires, binding = '', now = Math.floor(Date.now() / 1000)) {
  const [stamp, sig] = kestranoScopeSignature(scope, key, expires, binding);
  const encoded = encodeURIComponent(scope).replace(/[!'()*~]/g,
    (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
  const maxAge = Math.max(0, expires - now);
  return `${name}=${encoded}~${stamp}~${sig}; Path=${scope}; Max-Age=${maxAge}; Secure; HttpOnly; SameSite=Lax`;
}

const args = process.argv.slice(2);
if ((args.length === 6 && args[0] === 'scope') || (args.length === 7 && args[0] === 'cookie')) {
  // scope SCOPE KEY EXPIRES addr|net|none ADDR, or cookie NAME SCOPE ...
  const [scope, key, expires, bind, addr] = args.slice(-5);
  const binding = bind === 'addr' ? addr : bind === 'net' ? kestranoNetwork(addr) : '';
  console.log(args[0] === 'scope' ? kestranoScopedLink(scope, key, Number(expires), binding)
    : kestranoScopeCookie(args[1], scope, key, Number(expires), binding));
} else if (args.length === 5) {  // URL KEY EXPIRES addr|net|none ADDR
  const [url, key, expires, bind, addr] = args;
  const binding = bind === 'addr' ? addr : bind === 'net' ? kestranoNetwork(addr) : '';
  console.log(kestranoExpiringLink(url, key, Number(expires), binding));
} else {
  console.log(kestranoExpiringLink('/pics/cat.JPG?size=2', 'Site Token Key', 1715086800, '192.0.2.7'));
  // /pics/cat_1715086800_cf5f9de1f147acd690e33431e13e76a4.JPG?size=2
}

module.exports = { kestranoNetwork, kestranoExpiringLink, kestranoScopedLink, kestranoScopeCookie };
