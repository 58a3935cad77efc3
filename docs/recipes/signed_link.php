<?php
// Makes a signed link for the filter's signed-URL check (superkey, the day token).
// $url: the link without its token, e.g. /pics/cat.JPG?size=2
// $addr: the client's address as the web server reports it (REMOTE_ADDR)
// $date: the web server's local date, YYYY-MM-DD (today when left out)
function kestrano_sign($url, $key, $addr, $salt = 'k8e51Sa1tQ7z', $date = null) {
    if ($date === null) {
        $date = date('Y-m-d');  // set date.timezone to the web server's time zone
    }
    $q = strlen($url) > 1 ? strpos($url, '?', 1) : false;
    $path  = $q === false ? $url : substr($url, 0, $q);
    $query = $q === false ? ''   : substr($url, $q);  // with its "?"
    $dot   = strrpos($path, '.');
    $slash = strrpos($path, '/');
    if ($dot === false || $dot === 0 || ($slash !== false && $dot < $slash)) {
        throw new InvalidArgumentException("$url has no file extension");
    }
    $start = $slash === false ? 0 : $slash + 1;
    $extension = substr($path, $dot);
    $text = substr($path, $start, $dot - $start)      // the file name
          . strtr($extension, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')
          . $query . $key . $addr . $salt . $date;
    // The token goes right before the extension's dot.
    return substr($path, 0, $dot) . md5($text) . $extension . $query;
}

if ($argc == 6) {  // URL KEY ADDR SALT YYYY-MM-DD
    [, $url, $key, $addr, $salt, $date] = $argv;
    echo kestrano_sign($url, $key, $addr, $salt, $date), "\n";
} else {
    echo kestrano_sign('/pics/cat.JPG?size=2', 'Site Key 7', '192.0.2.7', 'k8e51Sa1tQ7z', '2024-05-07'), "\n";
    // /pics/cat95ce5935b1788935e53cb8d865c3b741.JPG?size=2
}
