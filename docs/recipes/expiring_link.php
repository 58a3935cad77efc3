<?php
// Makes an expiring signed link for the filter (tokenkey).

// The network a link binds to with tokenbind=net: IPv4 /24, IPv6 /64.
function kestrano_network($addr) {
    $bin = inet_pton($addr);
    if ($bin === false) {
        throw new InvalidArgumentException("$addr is not an address");
    }
    if (strlen($bin) == 16 && substr($bin, 0, 12) === str_repeat("\0", 10) . "\xff\xff") {
        $bin = substr($bin, 12);  // ::ffff:192.0.2.7 counts as IPv4
    }
    if (strlen($bin) == 4) {
        return inet_ntop(substr($bin, 0, 3) . "\0") . '/24';
    }
    return inet_ntop(substr($bin, 0, 8) . str_repeat("\0", 8)) . '/64';
}

// $url: the link without its token, e.g. /pics/cat.JPG?size=2
// $expires: UTC seconds since 1970 (e.g. time() + 3600)
// $binding: $_SERVER['REMOTE_ADDR'] (tokenbind=addr),
//   kestrano_network($_SERVER['REMOTE_ADDR']) (tokenbind=net) or '' (none)
function kestrano_expiring_link($url, $key, $expires, $binding = '') {
    $q = strlen($url) > 1 ? strpos($url, '?', 1) : false;
    $path  = $q === false ? $url : substr($url, 0, $q);
    $query = $q === false ? ''   : substr($url, $q);  // with its "?"
    $dot   = strrpos($path, '.');
    $slash = strrpos($path, '/');
    if ($dot === false || $dot === 0 || ($slash !== false && $dot < $slash)) {
        throw new InvalidArgumentException("$url has no file extension");
    }
    $stamp = sprintf('%010d', $expires);
    $sig = substr(hash_hmac('sha256', "$url\n$stamp\n$binding", $key), 0, 32);
    // The token goes right before the extension's dot.
    return substr($path, 0, $dot) . "_{$stamp}_{$sig}" . substr($path, $dot) . $query;
}

// $scope: a folder path ending in "/", exactly as the URLs spell it.
function kestrano_scope_signature($scope, $key, $expires, $binding = '') {
    if (strlen($scope) < 3 || $scope[0] !== '/' || substr($scope, -1) !== '/') {
        throw new InvalidArgumentException("$scope is not a folder path below the root");
    }
    $stamp = sprintf('%010d', $expires);
    return [$stamp, substr(hash_hmac('sha256', "scope\n$scope\n$stamp\n$binding", $key), 0, 32)];
}

// The scope with its token segment: a playlist's relative names follow,
// e.g. kestrano_scoped_link('/video/show1/', ...) . 'index.m3u8'.
function kestrano_scoped_link($scope, $key, $expires, $binding = '') {
    [$stamp, $sig] = kestrano_scope_signature($scope, $key, $expires, $binding);
    return "{$scope}kt_{$stamp}_{$sig}/";
}

// The Set-Cookie value of the cookie form (tokencookie=$name), for
// header('Set-Cookie: ' . kestrano_scope_cookie(...)).
function kestrano_scope_cookie($name, $scope, $key, $expires, $binding = '', $now = null) {
    [$stamp, $sig] = kestrano_scope_signature($scope, $key, $expires, $binding);
    $value = str_replace('~', '%7E', rawurlencode($scope)) . "~$stamp~$sig";
    $maxAge = max(0, $expires - ($now === null ? time() : $now));
    return "$name=$value; Path=$scope; Max-Age=$maxAge; Secure; HttpOnly; SameSite=Lax";
}

if (($argc == 7 && $argv[1] === 'scope') || ($argc == 8 && $argv[1] === 'cookie')) {
    // scope SCOPE KEY EXPIRES addr|net|none ADDR, or cookie NAME SCOPE ...
    [$scope, $key, $expires, $bind, $addr] = array_slice($argv, -5);
    $binding = $bind === 'addr' ? $addr : ($bind === 'net' ? kestrano_network($addr) : '');
    echo $argv[1] === 'scope' ? kestrano_scoped_link($scope, $key, (int)$expires, $binding)
                              : kestrano_scope_cookie($argv[2], $scope, $key, (int)$expires, $binding), "\n";
} elseif ($argc == 6) {  // URL KEY EXPIRES addr|net|none ADDR
    [, $url, $key, $expires, $bind, $addr] = $argv;
    $binding = $bind === 'addr' ? $addr : ($bind === 'net' ? kestrano_network($addr) : '');
    echo kestrano_expiring_link($url, $key, (int)$expires, $binding), "\n";
} else {
    echo kestrano_expiring_link('/pics/cat.JPG?size=2', 'Site Token Key', 1715086800, '192.0.2.7'), "\n";
    // /pics/cat_1715086800_cf5f9de1f147acd690e33431e13e76a4.JPG?size=2
}
