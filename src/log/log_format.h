// The bytes of the daily log that its writer (day_file.cc, log_records.cc)
// and its reader (kestrano-report) must agree on: the headings of a day
// file and the fixed pieces of a record line.
//
// A record line, with no line end between records:
//   HH:MM:SS.mmm ADDR <a href="http://HOST[:PORT]URL" target="_blank">http://HOST[:PORT]URL</a>
//   (https:// both times for a request that came on a secure port)
//   <a href="REFERER or #" target="_blank">REFERER VERDICT
// where every inserted text is HTML-escaped (& < > ").
#pragma once

namespace kestrano {

// The heading texts, byte for byte. The Chinese parts are GB2312 bytes,
// written as escapes so that no editor or compiler re-encodes them; a
// string break follows each escape run that a hex digit comes after.
// "...<title>Kestrano" 日志 "</title>..."
inline constexpr char kPreamble[] =
    "<html><head><title>Kestrano\xC8\xD5\xD6\xBE</title><meta http-equiv=Content-Type content=text/html; "
    "charset=gb2312><style type=text/css><!--body,link,td, a,br,td{  font-size:9pt}--></style></head>"
    "<BODY text=#333333 vLink=#000066 aLink=#339900 link=#003399 bgColor=#ededed topMargin=10 marginwidth=10 "
    "marginheight=10>";
// "Kestrano" 防盗链软件日志，本日志会每20秒自动更新。
inline constexpr char kBanner[] =
    "<br><br><div align=center>Kestrano"
    "\xB7\xC0\xB5\xC1\xC1\xB4\xC8\xED\xBC\xFE\xC8\xD5\xD6\xBE\xA3\xAC\xB1\xBE\xC8\xD5\xD6\xBE\xBB\xE1\xC3\xBF"
    "20"
    "\xC3\xEB\xD7\xD4\xB6\xAF\xB8\xFC\xD0\xC2\xA1\xA3";
inline constexpr char kCreateLinePattern[] =
    "# Record Create at %Y-%m-%d %H:%M:%S\r\n</div><br>#Time IP URL Referer isStop<br>";
inline constexpr char kAppendLinePattern[] =
    "# Record Append at %Y-%m-%d %H:%M:%S\r\n</div><br>#Time IP URL Referer isStop<br>";

// The verdicts close the second link. 线程限制拦截 in GB2312 bytes.
inline constexpr char kThreadLimitVerdict[] =
    "</a> <font color=red>\xCF\xDF\xB3\xCC\xCF\xDE\xD6\xC6\xC0\xB9\xBD\xD8</font><br>";
inline constexpr char kSuperblockVerdict[] = "</a> <font color=red>superblock</font><br>";
inline constexpr char kBlockVerdict[] = "</a> <font color=red>block</font><br>";
inline constexpr char kPlainVerdict[] = "</a><br>";
inline constexpr char kExpiredVerdict[] = "</a> <font color=red>expired</font><br>";
// What stands for the referer of a request that sent none.
inline constexpr char kRefererNotFetched[] = "http://Referer(C_NULL)";
// What stands for the referer of a request refused by its Sec-Fetch-Site.
inline constexpr char kRefererCrossSite[] = "Sec-Fetch-Site: cross-site";

inline constexpr char kFirstLinkStart[] = " <a href=\"http://";
inline constexpr char kFirstLinkMiddle[] = "\" target=\"_blank\">http://";
// A request that came on a secure port is linked as it was asked for.
inline constexpr char kSecureLinkStart[] = " <a href=\"https://";
inline constexpr char kSecureLinkMiddle[] = "\" target=\"_blank\">https://";
inline constexpr char kSecondLinkStart[] = "</a> <a href=\"";
inline constexpr char kSecondLinkMiddle[] = "\" target=\"_blank\">";

// The start of each heading pattern's stamp line, up to its time.
inline constexpr char kCreateLinePrefix[] = "# Record Create at ";
inline constexpr char kAppendLinePrefix[] = "# Record Append at ";
// What ends every heading, after its stamp line's time.
inline constexpr char kHeadingEnd[] = "\r\n</div><br>#Time IP URL Referer isStop<br>";

namespace log_format_detail {
constexpr bool StartsWith(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}
}  // namespace log_format_detail
static_assert(log_format_detail::StartsWith(kCreateLinePattern, kCreateLinePrefix), "create prefix");
static_assert(log_format_detail::StartsWith(kAppendLinePattern, kAppendLinePrefix), "append prefix");
static_assert(log_format_detail::StartsWith(kCreateLinePattern + sizeof kCreateLinePrefix - 1 + 17, kHeadingEnd),
              "the create heading ends with the column line");
static_assert(log_format_detail::StartsWith(kAppendLinePattern + sizeof kAppendLinePrefix - 1 + 17, kHeadingEnd),
              "the append heading ends with the column line");

}  // namespace kestrano
