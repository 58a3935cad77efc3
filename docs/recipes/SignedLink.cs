// Makes a signed link for the filter's signed-URL check (superkey, the day token).
using System;
using System.Globalization;
using System.Security.Cryptography;
using System.Text;

static class KestranoLink
{
    // url: the link without its token, e.g. /pics/cat.JPG?size=2
    // addr: the client's address as the web server reports it (REMOTE_ADDR)
    // day: the web server's local date (today when left out)
    public static string Sign(string url, string key, string addr, string salt = "k8e51Sa1tQ7z", DateTime? day = null)
    {
        string date = (day ?? DateTime.Now).ToString("yyyy-MM-dd", CultureInfo.InvariantCulture);
        int q = url.Length > 1 ? url.IndexOf('?', 1) : -1;
        string path = q < 0 ? url : url.Substring(0, q);
        string query = q < 0 ? "" : url.Substring(q);  // with its "?"
        int dot = path.LastIndexOf('.');
        int slash = path.LastIndexOf('/');
        if (dot <= 0 || dot < slash)
            throw new ArgumentException(url + " has no file extension");
        string extension = path.Substring(dot);
        var lower = new StringBuilder(extension.Length);
        foreach (char c in extension)
            lower.Append(c >= 'A' && c <= 'Z' ? (char)(c + 32) : c);  // ASCII letters only
        string text = path.Substring(slash + 1, dot - slash - 1) + lower + query + key + addr + salt + date;
        byte[] digest;
        using (MD5 md5 = MD5.Create())
            digest = md5.ComputeHash(Encoding.UTF8.GetBytes(text));
        var token = new StringBuilder(32);
        foreach (byte b in digest)
            token.Append(b.ToString("x2"));
        // The token goes right before the extension's dot.
        return path.Substring(0, dot) + token + extension + query;
    }

    static void Main(string[] args)
    {
        if (args.Length == 5)  // URL KEY ADDR SALT YYYY-MM-DD
        {
            var when = DateTime.ParseExact(args[4], "yyyy-MM-dd", CultureInfo.InvariantCulture);
            Console.WriteLine(Sign(args[0], args[1], args[2], args[3], when));
            return;
        }
        var day = new DateTime(2024, 5, 7);
        Console.WriteLine(Sign("/pics/cat.JPG?size=2", "Site Key 7", "192.0.2.7", "k8e51Sa1tQ7z", day));
        // /pics/cat95ce5935b1788935e53cb8d865c3b741.JPG?size=2
    }
}
