// Makes an expiring signed link for the filter (tokenkey).
using System;
using System.Globalization;
using System.Net;
using System.Net.Sockets;
using System.Security.Cryptography;
using System.Text;

static class KestranoExpiringLink
{
    // The network a link binds to with tokenbind=net: IPv4 /24, IPv6 /64.
    public static string Network(string addr)
    {
        IPAddress ip = IPAddress.Parse(addr);
        if (ip.AddressFamily == AddressFamily.InterNetworkV6 && ip.IsIPv4MappedToIPv6)
            ip = ip.MapToIPv4();  // ::ffff:192.0.2.7 counts as IPv4
        byte[] b = ip.GetAddressBytes();
        int keep = b.Length == 4 ? 3 : 8;
        for (int i = keep; i < b.Length; i++)
            b[i] = 0;
        return new IPAddress(b) + (b.Length == 4 ? "/24" : "/64");
    }

    // url: the link without its token, e.g. /pics/cat.JPG?size=2
    // expires: UTC seconds since 1970 (DateTimeOffset.UtcNow.ToUnixTimeSeconds() + 3600)
    // binding: Request.UserHostAddress (tokenbind=addr), Network(that)
    //   (tokenbind=net) or "" (tokenbind=none)
    public static string Sign(string url, string key, long expires, string binding = "")
    {
        int q = url.Length > 1 ? url.IndexOf('?', 1) : -1;
        string path = q < 0 ? url : url.Substring(0, q);
        string query = q < 0 ? "" : url.Substring(q);  // with its "?"
        int dot = path.LastIndexOf('.');
        if (dot <= 0 || dot < path.LastIndexOf('/'))
            throw new ArgumentException(url + " has no file extension");
        string stamp = expires.ToString("D10", CultureInfo.InvariantCulture);
        byte[] mac;
        using (var hmac = new HMACSHA256(Encoding.UTF8.GetBytes(key)))
            mac = hmac.ComputeHash(Encoding.UTF8.GetBytes(url + "\n" + stamp + "\n" + binding));
        var sig = new StringBuilder(32);
        for (int i = 0; i < 16; i++)
            sig.Append(mac[i].ToString("x2"));
        // The token goes right before the extension's dot.
        return path.Substring(0, dot) + "_" + stamp + "_" + sig + path.Substring(dot) + query;
    }

    // scope: a folder path ending in "/", exactly as the URLs spell it.
    static string ScopeSignature(string scope, string key, long expires, string binding, out string stamp)
    {
        if (scope.Length < 3 || scope[0] != '/' || scope[scope.Length - 1] != '/')
            throw new ArgumentException(scope + " is not a folder path below the root");
        stamp = expires.ToString("D10", CultureInfo.InvariantCulture);
        byte[] mac;
        using (var hmac = new HMACSHA256(Encoding.UTF8.GetBytes(key)))
            mac = hmac.ComputeHash(Encoding.UTF8.GetBytes("scope\n" + scope + "\n" + stamp + "\n" + binding));
        var sig = new StringBuilder(32);
        for (int i = 0; i < 16; i++)
            sig.Append(mac[i].ToString("x2"));
        return sig.ToString();
    }

    // The scope with its token segment: a playlist's relative names follow,
    // e.g. ScopedLink("/video/show1/", ...) + "index.m3u8".
    public static string ScopedLink(string scope, string key, long expires, string binding = "")
    {
        string stamp;
        string sig = ScopeSignature(scope, key, expires, binding, out stamp);
        return scope + "kt_" + stamp + "_" + sig + "/";
    }

    // The Set-Cookie value of the cookie form (tokencookie=name), for
    // Response.AddHeader("Set-Cookie", ScopeCookie(...)).
    public static string ScopeCookie(string name, string scope, string key, long expires, string binding = "")
    {
        string stamp;
        string sig = ScopeSignature(scope, key, expires, binding, out stamp);
        string value = Uri.EscapeDataString(scope).Replace("~", "%7E") + "~" + stamp + "~" + sig;
        long maxAge = Math.Max(0, expires - DateTimeOffset.UtcNow.ToUnixTimeSeconds());
        return name + "=" + value + "; Path=" + scope + "; Max-Age=" +
               maxAge.ToString(CultureInfo.InvariantCulture) + "; Secure; HttpOnly; SameSite=Lax";
    }

    static void Main(string[] args)
    {
        if ((args.Length == 6 && args[0] == "scope") || (args.Length == 7 && args[0] == "cookie"))
        {
            // scope SCOPE KEY EXPIRES addr|net|none ADDR, or cookie NAME SCOPE ...
            int a = args.Length - 5;
            string binding = args[a + 3] == "addr" ? args[a + 4] : args[a + 3] == "net" ? Network(args[a + 4]) : "";
            long expires = long.Parse(args[a + 2], CultureInfo.InvariantCulture);
            Console.WriteLine(args[0] == "scope" ? ScopedLink(args[a], args[a + 1], expires, binding)
                                                 : ScopeCookie(args[1], args[a], args[a + 1], expires, binding));
            return;
        }
        if (args.Length == 5)  // URL KEY EXPIRES addr|net|none ADDR
        {
            string binding = args[3] == "addr" ? args[4] : args[3] == "net" ? Network(args[4]) : "";
            Console.WriteLine(Sign(args[0], args[1], long.Parse(args[2], CultureInfo.InvariantCulture), binding));
            return;
        }
        Console.WriteLine(Sign("/pics/cat.JPG?size=2", "Site Token Key", 1715086800, "192.0.2.7"));
        // /pics/cat_1715086800_cf5f9de1f147acd690e33431e13e76a4.JPG?size=2
    }
}
