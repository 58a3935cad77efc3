// The log records: the line's pieces and escaping, what is fetched for it,
// the flush rules on the settable clock, the roll-over, and the lines that a
// failed flush keeps until a later one writes them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bounded_text.h"
#include "fake_host.h"
#include "frame/anti_leech_filter.h"
#include "inspect/inspection.h"
#include "inspect/refusal.h"
#include "inspect/request_view.h"
#include "log/access_log.h"
#include "platform/platform.h"
#include "platform/seam.h"
#include "support/access_log_peer.h"
#include "test_support.h"

namespace kestrano {
namespace {

using platform::Fault;
using testing::AccessLogPeer;
using testing::DebugCapture;
using testing::FakeHost;
using testing::FakeRequest;
using testing::LocalToCalendar;
using testing::MakeTestFilter;
using testing::SetLocalClock;
using testing::TempDir;

// ---------------------------------------------------------------- the line

// What the check that logs hands over, and where the line goes.
struct LineCall {
  // Not owned: LineFixture keeps the filter alive for as long as currentCall points at this
  // record.
  AntiLeechFilter* filter = nullptr;
  // Copied whole into the request's view by the callback, so what a test puts here stands in for
  // what an earlier check would have found. The clientAddrFetched flag in it has no effect,
  // because the callback overwrites it from fetchAddr.
  RequestView view{};
  Verdict verdict = Verdict::kBlock;
  // True leaves the address to the log, which then reads REMOTE_ADDR. False marks the view's
  // address as already fetched, so it is used as it stands, even when it is empty.
  bool fetchAddr = false;
};
// The host is given a plain function pointer with no room for user data, so the call travels to
// the callback through this global. Null turns the callback into a pass-through. LineFixture sets
// and clears it, so only one fixture may be alive at a time.
LineCall* currentCall = nullptr;

// Plays the part of the filter's own header check: it builds an Inspection as a check would, fills
// in its view and lets LogRequest write the line. Notifications other than the header one, and
// calls made while no fixture is set, go on untouched.
DWORD WriteLineForRequest(HTTP_FILTER_CONTEXT* context, DWORD type, PVOID record) {
  if (type == SF_NOTIFY_PREPROC_HEADERS && currentCall != nullptr) {
    // The check that logs has fetched the client's address into its view,
    // or leaves the fetch to the log.
    AntiLeechFilter* filter = currentCall->filter;
    // The record may be cast to the header structure only because the notification type was tested
    // above.
    const HostRequest host{context, static_cast<HTTP_FILTER_PREPROC_HEADERS*>(record)};
    Inspection request(filter->config, filter->accessLog, filter->threadTable, host);
    // The whole view is replaced first and the flag set afterwards. In the other order the copy
    // would undo the flag, and the choice between a fetched and a given address would be lost.
    request.view() = currentCall->view;
    request.view().clientAddrFetched = !currentCall->fetchAddr;
    LogRequest(request, currentCall->verdict);
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

// Builds the line for one request on a filter with no file and returns what
// landed in the buffer (empty when no line was written).
class LineFixture {
 public:
  // The filter exists before call_ takes its raw pointer, and the global is set last, when the
  // record is ready for the callback to read.
  LineFixture() : filter_(MakeTestFilter()), host_(&WriteLineForRequest) {
    call_.filter = filter_.get();
    currentCall = &call_;
  }
  // Clears the global before the members are destroyed, so that the callback can't reach a dead
  // record or filter.
  ~LineFixture() { currentCall = nullptr; }

  // Sends one request through the fake host and returns the single line it caused. The host name
  // and address shown in the line come from viewHost and viewAddr, not from the request. longUrl
  // is kept as a bare pointer, so its text must outlive the call.
  std::string Write(const FakeRequest& request, const std::string& viewHost, const std::string& viewAddr,
                    Verdict verdict, bool fetchAddr, const char* longUrl = nullptr, bool secure = false) {
    // Set on each call, to FALSE as well, because the same context serves all calls of one fixture
    // and an earlier secure request would otherwise carry over.
    host_.Context(0)->fIsSecurePort = secure ? TRUE : FALSE;
    CopyText(call_.view.host, viewHost.c_str());
    CopyText(call_.view.clientAddr, viewAddr.c_str());
    call_.view.longUrl = longUrl;
    call_.verdict = verdict;
    call_.fetchAddr = fetchAddr;
    // Empties the buffer, so that what is read after the request is this request's line alone and
    // an empty result really means that no line was written.
    AccessLogPeer::DropKept(filter_->accessLog);
    host_.Preproc(request);
    std::string_view line = filter_->accessLog.Buffered();
    // The buffered length follows the text: no line holds a NUL, and one
    // ends it.
    EXPECT_EQ(line.find('\0'), std::string_view::npos);
    // Reads one place past the end of the view. That is valid only because the log keeps a NUL
    // behind the buffered text, which is the rule being checked here.
    EXPECT_EQ(line.data()[line.size()], '\0');
    // A copy, since the view points into the log's own buffer, which the next Write empties and
    // fills again.
    return std::string(line);
  }
  FakeHost& host() { return host_; }

 private:
  std::unique_ptr<AntiLeechFilter> filter_;
  FakeHost host_;
  LineCall call_;
};

// Builds a request in which std::nullopt means that the host can't supply the value at all, unlike
// an empty string, which is supplied and empty. The server name is fixed at site.test; the case
// with a&b.test as view host shows that the line doesn't use it.
FakeRequest Request(std::optional<std::string> url, std::optional<std::string> port,
                    std::optional<std::string> referer, std::optional<std::string> addr = std::nullopt) {
  FakeRequest r;
  r.url = std::move(url);
  r.serverName = "site.test";
  r.serverPort = std::move(port);
  r.referer = std::move(referer);
  r.remoteAddr = std::move(addr);
  return r;
}

struct LineCase {
  const char* name;
  FakeRequest request;
  const char* viewHost;
  const char* viewAddr;
  Verdict verdict;
  bool fetchAddr;
  std::string expected;
  bool secure = false;  // the request came on a secure port
};

// Must stay above kLineCases, whose thread limit entry joins it to other text while the globals
// are initialised, and that happens in the order of definition. The text starts with the closing
// tag of the referer link, so expected lines that use it stop right after the referer.
const std::string kThreadLimitVerdict = testing::kThreadLimitVerdict;

const LineCase kLineCases[] = {
    {"RefusedOnPort8080", Request("/img/a.jpg?x=1", "8080", "http://other.test/page.html"), "site.test",
     "192.0.2.7", Verdict::kBlock, false,
     "09:05:03.007 192.0.2.7 <a href=\"http://site.test:8080/img/a.jpg?x=1\" target=\"_blank\">"
     "http://site.test:8080/img/a.jpg?x=1</a> <a href=\"http://other.test/page.html\" target=\"_blank\">"
     "http://other.test/page.html</a> <font color=red>block</font><br>"},
    {"Port80IsNotShown", Request("/a.gif", "80", "http://o.test/"), "site.test", "10.0.0.1", Verdict::kPlain, false,
     "09:05:03.007 10.0.0.1 <a href=\"http://site.test/a.gif\" target=\"_blank\">http://site.test/a.gif</a> "
     "<a href=\"http://o.test/\" target=\"_blank\">http://o.test/</a><br>"},
    {"EmptyPortIsNotShown", Request("/a.gif", "", "http://o.test/"), "site.test", "10.0.0.1", Verdict::kPlain, false,
     "09:05:03.007 10.0.0.1 <a href=\"http://site.test/a.gif\" target=\"_blank\">http://site.test/a.gif</a> "
     "<a href=\"http://o.test/\" target=\"_blank\">http://o.test/</a><br>"},
    {"Port8IsShown", Request("/a.gif", "8", "http://o.test/"), "site.test", "10.0.0.1", Verdict::kPlain, false,
     "09:05:03.007 10.0.0.1 <a href=\"http://site.test:8/a.gif\" target=\"_blank\">http://site.test:8/a.gif</a> "
     "<a href=\"http://o.test/\" target=\"_blank\">http://o.test/</a><br>"},
    {"Port080IsShown", Request("/a.gif", "080", "http://o.test/"), "site.test", "10.0.0.1", Verdict::kPlain, false,
     "09:05:03.007 10.0.0.1 <a href=\"http://site.test:080/a.gif\" target=\"_blank\">http://site.test:080/a.gif</a> "
     "<a href=\"http://o.test/\" target=\"_blank\">http://o.test/</a><br>"},
    {"NoRefererHeader", Request("/a.bmp", "80", std::nullopt), "site.test", "10.0.0.1", Verdict::kBlock, false,
     "09:05:03.007 10.0.0.1 <a href=\"http://site.test/a.bmp\" target=\"_blank\">http://site.test/a.bmp</a> "
     "<a href=\"http://Referer(C_NULL)\" target=\"_blank\">http://Referer(C_NULL)</a> "
     "<font color=red>block</font><br>"},
    {"ShortRefererAsSentBehindAHarmlessTarget", Request("/a.bmp", "80", "abc"), "site.test", "10.0.0.1",
     Verdict::kBlock, false,
     "09:05:03.007 10.0.0.1 <a href=\"http://site.test/a.bmp\" target=\"_blank\">http://site.test/a.bmp</a> "
     "<a href=\"#\" target=\"_blank\">abc</a> <font color=red>block</font><br>"},
    {"ScriptRefererNeverBecomesALink", Request("/a.bmp", "80", "javascript:alert(\"x\")"), "site.test", "10.0.0.1",
     Verdict::kBlock, false,
     "09:05:03.007 10.0.0.1 <a href=\"http://site.test/a.bmp\" target=\"_blank\">http://site.test/a.bmp</a> "
     "<a href=\"#\" target=\"_blank\">javascript:alert(&quot;x&quot;)</a> <font color=red>block</font><br>"},
    {"HttpLookalikeIsNoWebAddress", Request("/a.bmp", "80", "http:/x.test/"), "site.test", "10.0.0.1",
     Verdict::kPlain, false,
     "09:05:03.007 10.0.0.1 <a href=\"http://site.test/a.bmp\" target=\"_blank\">http://site.test/a.bmp</a> "
     "<a href=\"#\" target=\"_blank\">http:/x.test/</a><br>"},
    {"SecureRefererInCapitalsKeepsItsLinkAndCase", Request("/a.bmp", "80", "HTTPS://Shop.Test/P"), "site.test",
     "10.0.0.1", Verdict::kPlain, false,
     "09:05:03.007 10.0.0.1 <a href=\"http://site.test/a.bmp\" target=\"_blank\">http://site.test/a.bmp</a> "
     "<a href=\"HTTPS://Shop.Test/P\" target=\"_blank\">HTTPS://Shop.Test/P</a><br>"},
    {"RefererMarkupIsEscapedInBothPlaces", Request("/a.bmp", "80", "http://e.test/?a=<b>&c=\"d\""), "site.test",
     "10.0.0.1", Verdict::kPlain, false,
     "09:05:03.007 10.0.0.1 <a href=\"http://site.test/a.bmp\" target=\"_blank\">http://site.test/a.bmp</a> "
     "<a href=\"http://e.test/?a=&lt;b&gt;&amp;c=&quot;d&quot;\" target=\"_blank\">"
     "http://e.test/?a=&lt;b&gt;&amp;c=&quot;d&quot;</a><br>"},
    {"UrlKeepsItsQueryAndCase", Request("/img/A.JPG?x=1", "80", "http://o.test/"), "site.test", "10.0.0.1",
     Verdict::kSuperblock, false,
     "09:05:03.007 10.0.0.1 <a href=\"http://site.test/img/A.JPG?x=1\" target=\"_blank\">"
     "http://site.test/img/A.JPG?x=1</a> <a href=\"http://o.test/\" target=\"_blank\">http://o.test/</a> "
     "<font color=red>superblock</font><br>"},
    {"UrlHostPortAndAddressAreEscaped", Request("/a.jpg?q=<x>&y=\"1\"", "8\"0", "http://o.test/"), "a&b.test",
     "<addr>", Verdict::kPlain, false,
     "09:05:03.007 &lt;addr&gt; <a href=\"http://a&amp;b.test:8&quot;0/a.jpg?q=&lt;x&gt;&amp;y=&quot;1&quot;\" "
     "target=\"_blank\">http://a&amp;b.test:8&quot;0/a.jpg?q=&lt;x&gt;&amp;y=&quot;1&quot;</a> "
     "<a href=\"http://o.test/\" target=\"_blank\">http://o.test/</a><br>"},
    {"AddressFetchedForTheLine", Request("/a.jpg", "80", "http://o.test/", "2001:db8::7"), "site.test", "10.9.9.9",
     Verdict::kBlock, true,
     "09:05:03.007 2001:db8::7 <a href=\"http://site.test/a.jpg\" target=\"_blank\">http://site.test/a.jpg</a> "
     "<a href=\"http://o.test/\" target=\"_blank\">http://o.test/</a> <font color=red>block</font><br>"},
    {"AddressThatCannotBeReadIsEmpty", Request("/a.jpg", "80", "http://o.test/", std::nullopt), "site.test",
     "10.9.9.9", Verdict::kBlock, true,
     "09:05:03.007  <a href=\"http://site.test/a.jpg\" target=\"_blank\">http://site.test/a.jpg</a> "
     "<a href=\"http://o.test/\" target=\"_blank\">http://o.test/</a> <font color=red>block</font><br>"},
    {"ThreadLimitVerdictInGb2312", Request("/v.zip", "80", "http://o.test/"), "site.test", "10.0.0.1",
     Verdict::kThreadLimit, false,
     "09:05:03.007 10.0.0.1 <a href=\"http://site.test/v.zip\" target=\"_blank\">http://site.test/v.zip</a> "
     "<a href=\"http://o.test/\" target=\"_blank\">http://o.test/" +
         kThreadLimitVerdict},
    // A request of the secure port is linked as https://, its own port 443
    // not shown; any other port is, 80 included.
    {"SecurePortLinksHttps", Request("/img/a.jpg?x=1", "443", "https://other.test/p"), "site.test", "192.0.2.7",
     Verdict::kBlock, false,
     "09:05:03.007 192.0.2.7 <a href=\"https://site.test/img/a.jpg?x=1\" target=\"_blank\">"
     "https://site.test/img/a.jpg?x=1</a> <a href=\"https://other.test/p\" target=\"_blank\">"
     "https://other.test/p</a> <font color=red>block</font><br>",
     true},
    {"SecurePortOtherThan443IsShown", Request("/a.gif", "8443", "http://o.test/"), "site.test", "10.0.0.1",
     Verdict::kPlain, false,
     "09:05:03.007 10.0.0.1 <a href=\"https://site.test:8443/a.gif\" target=\"_blank\">"
     "https://site.test:8443/a.gif</a> <a href=\"http://o.test/\" target=\"_blank\">http://o.test/</a><br>",
     true},
    {"SecurePort80IsShown", Request("/a.gif", "80", "http://o.test/"), "site.test", "10.0.0.1", Verdict::kPlain,
     false,
     "09:05:03.007 10.0.0.1 <a href=\"https://site.test:80/a.gif\" target=\"_blank\">"
     "https://site.test:80/a.gif</a> <a href=\"http://o.test/\" target=\"_blank\">http://o.test/</a><br>",
     true},
    {"Port443OfThePlainPortIsShown", Request("/a.gif", "443", "http://o.test/"), "site.test", "10.0.0.1",
     Verdict::kPlain, false,
     "09:05:03.007 10.0.0.1 <a href=\"http://site.test:443/a.gif\" target=\"_blank\">"
     "http://site.test:443/a.gif</a> <a href=\"http://o.test/\" target=\"_blank\">http://o.test/</a><br>"},
};

class LogLineText : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLineText, PiecesInOrderEachInsertedTextEscaped) {
  const LineCase& c = GetParam();
  // The small values 3, 5 and 7 make the padding visible: the line must read 09:05:03.007, with
  // two digits for hours, minutes and seconds and three for milliseconds.
  SetLocalClock(2024, 3, 7, 9, 5, 3, 7);
  LineFixture fixture;
  EXPECT_EQ(fixture.Write(c.request, c.viewHost, c.viewAddr, c.verdict, c.fetchAddr, nullptr, c.secure), c.expected);
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits, or googletest rejects the suite.
INSTANTIATE_TEST_SUITE_P(Cases, LogLineText, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

// Compares the end of the line for each of the four verdicts. All four are written through one
// fixture, so it also shows that a line doesn't carry over anything from the one before.
TEST(LogLine, VerdictBytes) {
  struct VerdictCase {
    Verdict verdict;
    // Starts where the referer's text stops, so it includes the closing tag of the link. For
    // kPlain that tag and the line break are all there is.
    std::string text;
  };
  const VerdictCase cases[] = {
      {Verdict::kThreadLimit, kThreadLimitVerdict},
      {Verdict::kSuperblock, "</a> <font color=red>superblock</font><br>"},
      {Verdict::kBlock, "</a> <font color=red>block</font><br>"},
      {Verdict::kPlain, "</a><br>"},
  };
  // Midnight makes all the time fields zero, so the stamp must be written out in full as
  // 00:00:00.000 rather than shortened.
  SetLocalClock(2024, 3, 7, 0, 0, 0, 0);
  LineFixture fixture;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string line = fixture.Write(Request("/a.jpg", "80", "http://o.test/"), "s.test", "1.2.3.4", cases[i].verdict,
                                     false);
    EXPECT_EQ(line, "00:00:00.000 1.2.3.4 <a href=\"http://s.test/a.jpg\" target=\"_blank\">http://s.test/a.jpg</a> "
                    "<a href=\"http://o.test/\" target=\"_blank\">http://o.test/" +
                        cases[i].text)
        << i;
  }
}

// The sizes are those of the buffers offered to the host and include the closing NUL, so the
// longest texts are one shorter: 2046 for the referer, 1022 for the URL, 18 for the port and 45
// for the address.
TEST(LogLine, FetchesWithTheirSizeLimits) {
  SetLocalClock(2024, 3, 7, 9, 5, 3, 7);
  LineFixture fixture;
  fixture.Write(Request("/a.jpg", "80", "http://o.test/", "10.0.0.1"), "site.test", "", Verdict::kBlock, true);
  EXPECT_EQ(fixture.host().LastFetchSize("Referer:"), 2047u);
  EXPECT_EQ(fixture.host().LastFetchSize("url"), 1023u);
  EXPECT_EQ(fixture.host().LastFetchSize("SERVER_PORT"), 19u);
  EXPECT_EQ(fixture.host().LastFetchSize("REMOTE_ADDR"), 46u);
  // Without fetchAddr the view's address is used and nothing is fetched.
  fixture.Write(Request("/a.jpg", "80", "http://o.test/", "10.0.0.1"), "site.test", "", Verdict::kBlock, false);
  // The first request did fetch the address, so a count of zero here covers the latest request
  // only. The view's address is empty in both calls, which shows that the flag decides about the
  // fetch and not the missing text.
  EXPECT_EQ(fixture.host().FetchCount("REMOTE_ADDR"), 0);
}

TEST(LogLine, RefererAtItsLimitIsWholeAndOneMoreIsNotFetched) {
  SetLocalClock(2024, 3, 7, 9, 5, 3, 7);
  LineFixture fixture;
  std::string longest = "http://o.test/" + std::string(2046 - 14, 'r');
  std::string line = fixture.Write(Request("/a.jpg", "80", longest), "s.test", "", Verdict::kPlain, false);
  EXPECT_NE(line.find("<a href=\"" + longest + "\" target=\"_blank\">" + longest + "</a><br>"), std::string::npos);
  // With 2047 characters and the NUL the text needs 2048 bytes. It is then treated like a missing
  // header and not cut short, so the log never shows half a referer as if it were the real one.
  line = fixture.Write(Request("/a.jpg", "80", longest + "r"), "s.test", "", Verdict::kPlain, false);
  EXPECT_NE(line.find("<a href=\"http://Referer(C_NULL)\" target=\"_blank\">http://Referer(C_NULL)</a><br>"),
            std::string::npos);
}

// One request whose URL or port may be missing or too long. Unlike a missing referer, which has a
// placeholder, either of these leaves the log without a line.
struct MissingCase {
  const char* name;
  FakeRequest request;
  // Hands kLongUrl to the view as well, as if an earlier check had already read the URL that
  // doesn't fit the log's own buffer.
  bool withLongUrl;
  std::string expectedUrl;  // empty: no line at all
};

// 5 + 2000 + 5 + 500 = 2510 characters, far over the 1022 that the log can fetch by itself. It
// must be defined above kMissingCases, which uses it during initialisation.
const std::string kLongUrl = "/big/" + std::string(2000, 'q') + ".jpg?" + std::string(500, 'z');

// The limits come in pairs. A URL of 1022 characters is logged and one of 1023 is not; a port of
// 18 digits is logged and one of 19 is not. With a long URL at hand the line is written after all,
// holding its first 1022 characters, here "/big/" and 1017 times q.
const MissingCase kMissingCases[] = {
    {"UrlNotFetchedNoLine", Request(std::nullopt, "80", "http://o.test/"), false, ""},
    {"UrlTooLongNoLongUrlNoLine", Request(std::string(1023, 'u'), "80", "http://o.test/"), false, ""},
    {"PortNotFetchedNoLine", Request("/a.jpg", std::nullopt, "http://o.test/"), false, ""},
    {"PortTooLongNoLine", Request("/a.jpg", std::string(19, '1'), "http://o.test/"), false, ""},
    {"PortAtItsLimit", Request("/a.jpg", std::string(18, '1'), "http://o.test/"), false, "/a.jpg"},
    {"UrlAtItsLimit", Request("/" + std::string(1021, 'u'), "80", "http://o.test/"), false,
     "/" + std::string(1021, 'u')},
    {"LongUrlPrefixWhenTheUrlDoesNotFit", Request(kLongUrl, "80", "http://o.test/"), true, kLongUrl.substr(0, 1022)},
};

class LogLineMissing : public ::testing::TestWithParam<MissingCase> {};

TEST_P(LogLineMissing, WritesNothingThatWasNotFetched) {
  const MissingCase& c = GetParam();
  SetLocalClock(2024, 3, 7, 9, 5, 3, 7);
  LineFixture fixture;
  std::string line = fixture.Write(c.request, "site.test", "10.0.0.1", Verdict::kBlock, false,
                                   c.withLongUrl ? kLongUrl.c_str() : nullptr);
  // Returning here also protects the code below: the case without a port has an empty expectation,
  // and serverPort.value() would throw for it.
  if (c.expectedUrl.empty()) {
    EXPECT_EQ(line, "");
    return;
  }
  const std::string port = c.request.serverPort.value() == "80" ? "" : ":" + c.request.serverPort.value();
  // The same text serves as link target and as visible text, without escaping, because none of the
  // URLs expected here contains a character that would be escaped.
  const std::string target = "http://site.test" + port + c.expectedUrl;
  EXPECT_EQ(line, "09:05:03.007 10.0.0.1 <a href=\"" + target + "\" target=\"_blank\">" + target +
                      "</a> <a href=\"http://o.test/\" target=\"_blank\">http://o.test/</a> "
                      "<font color=red>block</font><br>");
}

INSTANTIATE_TEST_SUITE_P(Cases, LogLineMissing, ::testing::ValuesIn(kMissingCases),
                         [](const ::testing::TestParamInfo<MissingCase>& p) { return std::string(p.param.name); });

// Works out the longest line that can arise from these texts. Each is at its limit and made of
// quotation marks, which grow most in escaping, from one byte to six.
TEST(LogLine, EveryTextAtItsLimitAndEscapedThroughoutStillFits) {
  SetLocalClock(2024, 3, 7, 23, 59, 59, 999);
  LineFixture fixture;
  const std::string url(1022, '"');
  const std::string port(18, '"');
  const std::string referer = "http://" + std::string(2046 - 7, '"');
  const std::string host(99, '"');
  const std::string addr(45, '"');
  std::string line = fixture.Write(Request(url, port, referer), host, addr, Verdict::kThreadLimit, false);
  const size_t q = 6;  // &quot;
  // In the order of the line: 12 for the time and 1 for the space, the address, 17 up to the first
  // host, then host, colon, port and URL twice with 25 between link target and text, 14 up to the
  // referer, the referer twice with 18 in between, and 44 for the verdict. This comes to 38553
  // bytes.
  size_t expected = 12 + 1 + 45 * q + 17 + 2 * (99 * q + 1 + 18 * q + 1022 * q) + 25 + 14 +
                    2 * (7 + (2046 - 7) * q) + 18 + 44;
  EXPECT_EQ(line.size(), expected);
  EXPECT_LT(line.size(), 40000u);
  EXPECT_EQ(line.substr(0, 13), "23:59:59.999 ");
  EXPECT_EQ(line.substr(line.size() - kThreadLimitVerdict.size()), kThreadLimitVerdict);
}

// ---------------------------------------------------------------- the flush

// Equality of long texts, reported by size and first difference rather than
// by printing tens of kilobytes.
::testing::AssertionResult Same(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // When one text is the beginning of the other, the walk stops at the length of the shorter one,
  // and that length is reported as the place of the difference.
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // The position is at most the size of either text, and substr accepts exactly the size and
  // returns an empty string, so this can't throw.
  auto around = [at](const std::string& text) { return text.substr(at, 40); };
  return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                       << ", first difference at " << at << ": \"" << around(actual)
                                       << "\" where \"" << around(expected) << "\" was expected";
}

// A filter with today's file open in a temporary log directory.
class LogDay : public ::testing::Test {
 protected:
  // Opens the day's file and remembers how long its heading is, so that Records can skip it. A
  // failing assertion leaves only this helper, not the test that called it.
  void Start(int iis, int y, int mo, int d, int h, int mi, int s) {
    filter = MakeTestFilter();
    testing::OpenTestLog(filter.get(), dir.path(), iis, y, mo, d, h, mi, s);
    ASSERT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
    headingLength = File().size();
  }
  void Start(int iis) { Start(iis, 2024, 3, 7, 10, 0, 0); }

  // Appends `text` as a line at hh:mm:ss of the day the test started on.
  void Line(int h, int mi, int s, const std::string& text) {
    // The clock must be set before the append, because the append reads it to decide whether a
    // flush is due or the day has changed.
    SetLocalClock(2024, 3, 7, h, mi, s);
    filter->accessLog.AppendLine(text.data(), text.size());
  }

  // Reads from disk, so it shows only what has been flushed. Lines still waiting are seen through
  // Buffer.
  std::string File(const char* name = "Kestrano2024_03_07.htm") const { return dir.Read(name); }
  // What the file holds after its first heading.
  std::string Records() const { return File().substr(headingLength); }
  std::string Buffer() const { return std::string(filter->accessLog.Buffered()); }

  // Declared before the filter, so it is destroyed after it: the filter's teardown still writes
  // gathered lines, and the directory must exist until then.
  TempDir dir;
  std::unique_ptr<AntiLeechFilter> filter;
  size_t headingLength = 0;
};

// The parameter is the major version put into the configuration, from which LogIsShared chooses
// the way of writing. Version 6 gives the shared way that takes a mutex around a flush, so the
// same rules are checked with and without sharing.
class LogFlush : public LogDay, public ::testing::WithParamInterface<int> {};

// A flush comes before the new line is added, so the line that triggers it stays behind in the
// buffer. The empty flush at 10:00:00 still restarts the interval: 10:00:20 is exactly 20 seconds
// later and waits, 10:00:21 writes [1][2][3] and leaves [4].
TEST_P(LogFlush, GathersForTwentySecondsThenWritesInOneWrite) {
  Start(GetParam(), 2024, 3, 7, 9, 59, 30);
  Line(10, 0, 0, "[1]");  // 30 s after the open: a flush of the empty buffer
  EXPECT_TRUE(Same(Records(), ""));
  EXPECT_TRUE(Same(Buffer(), "[1]"));
  Line(10, 0, 5, "[2]");
  Line(10, 0, 20, "[3]");  // 20 s is not more than 20
  EXPECT_TRUE(Same(Records(), ""));
  EXPECT_TRUE(Same(Buffer(), "[1][2][3]"));
  // A second write in the same flush would fail and lose the file.
  platform::InjectFault(Fault::kWrite, -1, 1);
  Line(10, 0, 21, "[4]");
  platform::ClearFaults();
  EXPECT_TRUE(Same(Records(), "[1][2][3]"));
  EXPECT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
  EXPECT_TRUE(Same(Buffer(), "[4]"));
  // The interval now counts from the flush itself, not from the lines it wrote.
  EXPECT_EQ(AccessLogPeer::LastWrite(filter->accessLog), LocalToCalendar(2024, 3, 7, 10, 0, 21));
}

struct ThresholdCase {
  const char* name;
  size_t buffered;
  bool flushesAtOnce;
};

const ThresholdCase kThresholdCases[] = {
    {"Exactly63000TakesOneMore", 63000, false},
    {"MoreThan63000FlushesAtOnce", 63001, true},
};

class LogThreshold : public LogDay, public ::testing::WithParamInterface<ThresholdCase> {};

// The size is looked at before the new line is added. At 63000 bytes [x] is simply added, making
// 63003, and only [y] finds the buffer over the limit. At 63001 it is already [x] that causes the
// flush. The lines come within 3 seconds of the start, so the 20 second rule can't be the cause.
TEST_P(LogThreshold, BufferSizeRule) {
  const ThresholdCase& c = GetParam();
  Start(5);
  std::string big(c.buffered, 'b');
  Line(10, 0, 1, big);
  ASSERT_EQ(filter->accessLog.Buffered().size(), c.buffered);
  Line(10, 0, 2, "[x]");
  if (c.flushesAtOnce) {
    EXPECT_TRUE(Same(Records(), big));
    EXPECT_TRUE(Same(Buffer(), "[x]"));
    return;
  }
  EXPECT_TRUE(Same(Records(), ""));
  EXPECT_TRUE(Same(Buffer(), big + "[x]"));
  Line(10, 0, 3, "[y]");
  EXPECT_TRUE(Same(Records(), big + "[x]"));
  EXPECT_TRUE(Same(Buffer(), "[y]"));
}

INSTANTIATE_TEST_SUITE_P(Cases, LogThreshold, ::testing::ValuesIn(kThresholdCases),
                         [](const ::testing::TestParamInfo<ThresholdCase>& p) { return std::string(p.param.name); });

// An earlier time than the last flush makes nothing due, so the lines wait until the clock passes
// 10:00:20 again. The size rule doesn't depend on the clock: in the second part [5] and the large
// text make 63004 bytes, and [6] flushes them although the clock shows 9:00:01.
TEST_P(LogFlush, ClockSetBackWaitsForTheOldInstantButTheSizeRuleHolds) {
  Start(GetParam());
  Line(10, 0, 0, "[1]");
  Line(9, 0, 0, "[2]");  // an hour back
  Line(9, 59, 59, "[3]");
  Line(10, 0, 20, "[4]");
  EXPECT_TRUE(Same(Records(), ""));
  Line(10, 0, 21, "[5]");
  EXPECT_TRUE(Same(Records(), "[1][2][3][4]"));

  Line(9, 0, 0, std::string(63001, 'b'));
  Line(9, 0, 1, "[6]");
  EXPECT_TRUE(Same(Records(), "[1][2][3][4][5]" + std::string(63001, 'b')));
  EXPECT_TRUE(Same(Buffer(), "[6]"));
}

// The first append of a new day writes the gathered lines to the old file, opens the new one and
// only then buffers its own line. So [a] and [b] end yesterday's file, while [c] waits for a later
// flush into today's.
TEST_P(LogFlush, DayRollOverWritesOldLinesToTheOldFileAndTheNewLineLater) {
  Start(GetParam(), 2024, 3, 7, 23, 59, 30);
  Line(23, 59, 40, "[a]");
  Line(23, 59, 50, "[b]");
  SetLocalClock(2024, 3, 8, 0, 0, 5);
  // Calls the log directly because Line would set the date back to the 7th.
  filter->accessLog.AppendLine("[c]", 3);
  EXPECT_TRUE(Same(Records(), "[a][b]"));
  EXPECT_EQ(AccessLogPeer::DayStart(filter->accessLog), LocalToCalendar(2024, 3, 8, 0, 0, 0));
  const std::string newHeadingOnly = File("Kestrano2024_03_08.htm");
  EXPECT_NE(newHeadingOnly.find("# Record Create at 2024-03-08 00:00:05"), std::string::npos);
  EXPECT_TRUE(Same(Buffer(), "[c]"));

  // 21 seconds after the roll-over at 00:00:05, which started the interval anew.
  SetLocalClock(2024, 3, 8, 0, 0, 26);
  filter->accessLog.AppendLine("[d]", 3);
  EXPECT_TRUE(Same(File("Kestrano2024_03_08.htm"), newHeadingOnly + "[c]"));
  EXPECT_TRUE(Same(Records(), "[a][b]")) << "yesterday's file ends with its last records";
}

INSTANTIATE_TEST_SUITE_P(Ways, LogFlush, ::testing::Values(5, 6),
                         [](const ::testing::TestParamInfo<int>& p) { return "Iis" + std::to_string(p.param); });

// ---------------------------------------------------------------- kept lines

class LogKept : public LogDay, public ::testing::WithParamInterface<int> {};

// The failed flush at 10:00:21 closes the file but keeps its lines, and it counts as an attempt.
// So 10:00:30, 9 seconds later, only adds a line, and 10:00:42, 21 seconds later, opens the file
// again and writes all that was kept.
TEST_P(LogKept, FailedWriteKeepsTheLinesUntilTheFileIsBack) {
  Start(GetParam());
  Line(10, 0, 5, "[1]");
  Line(10, 0, 10, "[2]");
  platform::InjectFault(Fault::kWrite, 1);
  Line(10, 0, 21, "[3]");
  EXPECT_FALSE(AccessLogPeer::FileOpen(filter->accessLog)) << "a failed write loses the file";
  EXPECT_TRUE(Same(Buffer(), "[1][2][3]"));
  Line(10, 0, 30, "[4]");  // the next attempt comes 20 s after the last
  EXPECT_TRUE(Same(Buffer(), "[1][2][3][4]"));
  DebugCapture debug;
  Line(10, 0, 42, "[5]");
  EXPECT_TRUE(AccessLogPeer::FileOpen(filter->accessLog)) << "the lost file is opened again";
  EXPECT_EQ(debug.joined(), GetParam() == 5 ? "iis 5\n" : "iis 6\n");
  EXPECT_TRUE(Same(Buffer(), "[5]"));
  // The reopening is marked (this filter holds the atom), then the kept
  // lines follow, each once.
  std::string after = Records();
  const std::string kept = "[1][2][3][4]";
  // 155 bytes is the heading for an append to an existing file. The exact sum shows that there is
  // one such heading and that the four lines were not written twice.
  ASSERT_EQ(after.size(), 155 + kept.size());
  EXPECT_EQ(after.substr(0, 34), "<br><br><div align=center>Kestrano");
  EXPECT_NE(after.find("# Record Append at 2024-03-07 10:00:42"), std::string::npos);
  EXPECT_TRUE(Same(after.substr(155), kept));

  // Writes [5] without waiting for the interval, and without another heading, since the file is
  // still open.
  filter->accessLog.FlushNow();
  EXPECT_TRUE(Same(Records().substr(155), "[1][2][3][4][5]"));
}

// Sets up the log by hand instead of through Start, which asserts that the file is open. The
// single injected fault is used up by OpenDayFile, so the first flush finds a working file system
// again.
TEST_P(LogKept, NoFileAtStartupComesBackAtTheNextFlush) {
  platform::InjectFault(Fault::kOpenForAppend, 1);
  filter = MakeTestFilter();
  filter->config.iisMajorVersion = GetParam();
  // The version must be in the configuration before this line, as LogIsShared reads it from there.
  filter->accessLog.SetShared(LogIsShared(filter->config));
  filter->accessLog.SetDirectory((dir.path() + "/").c_str());
  SetLocalClock(2024, 3, 7, 10, 0, 0);
  filter->accessLog.StartClock(platform::CalendarNow());
  filter->accessLog.OpenDayFile(false);
  ASSERT_FALSE(AccessLogPeer::FileOpen(filter->accessLog));
  Line(10, 0, 5, "[1]");
  Line(10, 0, 21, "[2]");
  ASSERT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
  std::string file = File();
  // 459 bytes is the heading of a newly created file, and 3 more are the line [1]. The heading
  // carries the time of the late opening, 10:00:21, and not that of the failed one.
  ASSERT_EQ(file.size(), 459u + 3);
  EXPECT_NE(file.find("# Record Create at 2024-03-07 10:00:21"), std::string::npos);
  EXPECT_TRUE(Same(file.substr(459), "[1]"));
  EXPECT_TRUE(Same(Buffer(), "[2]"));
}

TEST_P(LogKept, ReopenIsTriedOncePerIntervalAndNothingIsLostMeanwhile) {
  platform::InjectFault(Fault::kOpenForAppend, -1);
  filter = MakeTestFilter();
  filter->config.iisMajorVersion = GetParam();
  filter->accessLog.SetShared(LogIsShared(filter->config));
  filter->accessLog.SetDirectory((dir.path() + "/").c_str());
  SetLocalClock(2024, 3, 7, 10, 0, 0);
  filter->accessLog.StartClock(platform::CalendarNow());
  DebugCapture debug;
  filter->accessLog.OpenDayFile(false);
  std::string expected;
  // One line a second for 70 seconds, two of them large enough for the size
  // rule: the opens come at 10:00:21, 10:00:42 and 10:01:03 only.
  for (int second = 1; second <= 70; ++second) {
    // The two large lines bring the buffer to over 80000 bytes at second 50, well above 63000.
    // From then on the size rule alone would try an opening with each line, so this shows that a
    // failed attempt holds it back too.
    std::string text = "[" + std::to_string(second) + "]";
    if (second == 30 || second == 50) text += std::string(40000, 's');
    expected += text;
    Line(10, second / 60, second % 60, text);
  }
  // One debug line per attempt to open: the one at the start and those at seconds 21, 42 and 63.
  EXPECT_EQ(debug.lines().size(), 4u) << debug.joined();
  EXPECT_FALSE(dir.Exists("Kestrano2024_03_07.htm"));
  EXPECT_TRUE(Same(Buffer(), expected));

  platform::ClearFaults();
  // 21 seconds after the last failed attempt at 10:01:03, so the next opening is due and, with the
  // faults cleared, succeeds.
  Line(10, 1, 24, "[next]");
  ASSERT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
  EXPECT_TRUE(Same(File().substr(459), expected));
  EXPECT_TRUE(Same(Buffer(), "[next]"));
}

// The flush at 23:59:52 fails, so both lines are still in memory when the day ends. They then
// belong to the new file, since the old one is no longer open, and Records stays empty to prove
// that yesterday's file wasn't touched again.
TEST_P(LogKept, LinesKeptOverMidnightGoToTheNewDaysFileOnce) {
  Start(GetParam(), 2024, 3, 7, 23, 59, 30);
  Line(23, 59, 35, "[a]");
  platform::InjectFault(Fault::kWrite, 1);
  Line(23, 59, 52, "[b]");
  ASSERT_FALSE(AccessLogPeer::FileOpen(filter->accessLog));
  // The day has passed: the roll-over opens the new file, and nothing is
  // opened before it.
  SetLocalClock(2024, 3, 8, 0, 0, 5);
  filter->accessLog.AppendLine("[c]", 3);
  ASSERT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
  const std::string heading = File("Kestrano2024_03_08.htm");
  EXPECT_EQ(heading.size(), 459u) << "one create heading and nothing else";
  // The roll-over wrote just the heading, so the kept lines wait for the ordinary interval, which
  // is over 21 seconds later.
  SetLocalClock(2024, 3, 8, 0, 0, 26);
  filter->accessLog.AppendLine("[d]", 3);
  EXPECT_TRUE(Same(File("Kestrano2024_03_08.htm"), heading + "[a][b][c]"));
  EXPECT_TRUE(Same(Records(), ""));
  EXPECT_TRUE(Same(Buffer(), "[d]"));
}

INSTANTIATE_TEST_SUITE_P(Ways, LogKept, ::testing::Values(5, 6),
                         [](const ::testing::TestParamInfo<int>& p) { return "Iis" + std::to_string(p.param); });

// Under the shared way a flush that cannot have the mutex keeps its lines;
// the file stays open and the next attempt comes by time, not at once by
// the size rule.
struct MutexFaultCase {
  const char* name;
  Fault fault;
};

const MutexFaultCase kMutexFaultCases[] = {
    {"NotHadInTime", Fault::kMutexWait},
    {"NotCreated", Fault::kMutexCreate},
};

class LogMutexFault : public LogDay, public ::testing::WithParamInterface<MutexFaultCase> {};

// Uses version 6 because only the shared way takes the mutex. At 10:00:03 the buffer is still over
// 63000 bytes, yet nothing is written: after a failed attempt the size rule waits for the
// interval, so that not every request has to wait for the mutex.
TEST_P(LogMutexFault, LinesStayAndAreWrittenByTheNextFlush) {
  Start(6);
  const std::string big(63001, 'b');
  Line(10, 0, 1, big);
  platform::InjectFault(GetParam().fault, 1);
  Line(10, 0, 2, "[a]");  // due by size; the mutex is not had
  EXPECT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
  EXPECT_TRUE(Same(Records(), ""));
  EXPECT_TRUE(Same(Buffer(), big + "[a]"));
  Line(10, 0, 3, "[b]");  // the fault is spent, but the next attempt waits
  EXPECT_TRUE(Same(Records(), ""));
  Line(10, 0, 23, "[c]");  // more than 20 s after the attempt at 10:00:02
  EXPECT_TRUE(Same(Records(), big + "[a][b]"));
  EXPECT_TRUE(Same(Buffer(), "[c]"));
  filter->accessLog.FlushNow();
  EXPECT_TRUE(Same(Records(), big + "[a][b][c]"));
}

// A mutex handed over abandoned (its holder died) is owned: the flush
// writes at once, and releases it, or the next flush could never have it.
TEST_F(LogDay, AnAbandonedMutexCountsAsHad) {
  Start(6);
  const std::string big(63001, 'b');
  Line(10, 0, 1, big);
  platform::InjectFault(Fault::kMutexAbandoned, 1);
  Line(10, 0, 2, "[a]");  // due by size
  EXPECT_TRUE(Same(Records(), big));
  EXPECT_TRUE(Same(Buffer(), "[a]"));
  // 21 seconds after the flush at 10:00:02, so due by time. It can write only if that flush gave
  // the mutex back.
  Line(10, 0, 23, "[b]");
  EXPECT_TRUE(Same(Records(), big + "[a]"));
}

INSTANTIATE_TEST_SUITE_P(Cases, LogMutexFault, ::testing::ValuesIn(kMutexFaultCases),
                         [](const ::testing::TestParamInfo<MutexFaultCase>& p) { return std::string(p.param.name); });

// With the mutex never to be had, lines gather until the buffer is full. Six lines of 20000 bytes
// stay; the seventh and eighth are dropped whole, so what was kept first survives and no line is
// cut.
TEST_F(LogDay, KeptLinesThatNoLongerFitAreDropped) {
  Start(6);
  platform::InjectFault(Fault::kMutexWait, -1);
  std::vector<std::string> lines;
  // Each line starts with its own letter, A to H, so that a comparison shows which of them were
  // kept.
  for (int i = 0; i < 8; ++i) lines.push_back(std::string(1, static_cast<char>('A' + i)) + std::string(19999, '.'));
  for (int i = 0; i < 8; ++i) Line(10, 0, 1 + i, lines[i]);
  // 120000 bytes kept; the seventh would need 140001 with its NUL.
  EXPECT_TRUE(Same(Buffer(), lines[0] + lines[1] + lines[2] + lines[3] + lines[4] + lines[5]));
  platform::ClearFaults();
  // The size rule made its failing attempt at 10:00:05, when the fifth line found 80000 bytes.
  // 10:00:30 is past the interval counted from there.
  Line(10, 0, 30, "[z]");
  EXPECT_TRUE(Same(Records(), lines[0] + lines[1] + lines[2] + lines[3] + lines[4] + lines[5]));
  EXPECT_TRUE(Same(Buffer(), "[z]"));
}

// ---------------------------------------------------------------- unload

TEST_F(LogDay, TerminateFilterWritesWhatIsGathered) {
  Start(6);
  Line(10, 0, 1, "[1]");
  Line(10, 0, 2, "[2]");
  EXPECT_EQ(EntryTerminateFilter(0), TRUE);
  EXPECT_TRUE(Same(Records(), "[1][2]"));
  EXPECT_EQ(filter->accessLog.Buffered(), "");
  filter.reset();
  EXPECT_TRUE(Same(Records(), "[1][2]")) << "nothing is written twice";
}

TEST_F(LogDay, TeardownWritesWhatIsStillGathered) {
  Start(5);
  Line(10, 0, 1, "[1]");
  Line(10, 0, 2, "[2]");
  // No call to Terminate comes before this, so the destructor alone has to write the lines.
  filter.reset();
  EXPECT_TRUE(Same(Records(), "[1][2]"));
}

// Three chances in turn: the write at 10:00:21 fails and loses the file, the opening at 10:00:42
// fails, and Terminate one second later must try again regardless of the interval, or the three
// lines would be lost with the process.
TEST_F(LogDay, UnloadOpensALostFileAgainAtOnce) {
  Start(5);
  Line(10, 0, 1, "[1]");
  platform::InjectFault(Fault::kWrite, 1);
  Line(10, 0, 21, "[2]");
  ASSERT_FALSE(AccessLogPeer::FileOpen(filter->accessLog));
  platform::InjectFault(Fault::kOpenForAppend, 1);
  Line(10, 0, 42, "[3]");  // the reopen of this interval fails
  ASSERT_FALSE(AccessLogPeer::FileOpen(filter->accessLog));
  // Unloading does not wait for the next interval: it is the last chance.
  SetLocalClock(2024, 3, 7, 10, 0, 43);
  EXPECT_EQ(filter->Terminate(0), TRUE);
  EXPECT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
  // Only the last opening succeeded, so exactly one append heading of 155 bytes stands before the
  // lines.
  EXPECT_TRUE(Same(Records().substr(155), "[1][2][3]"));
}

TEST(LogUnload, AFilterWithoutLogDirectoryWritesNowhere) {
  TempDir cwd;
  std::string previous = std::filesystem::current_path();
  // A file opened under a name without a directory would land in the current directory, so an
  // empty one is made current to catch it.
  std::filesystem::current_path(cwd.path());
  {
    auto filter = MakeTestFilter();
    SetLocalClock(2024, 3, 7, 10, 0, 0);
    filter->accessLog.AppendLine("[1]", 3);
    // Inside the block, so that the final write of the teardown also happens while the empty
    // directory is current.
    filter.reset();
  }
  // Restored before the temporary directory is destroyed, so that later tests don't run in a
  // directory that is gone.
  std::filesystem::current_path(previous);
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// ---------------------------------------------------------------- threads

TEST_F(LogDay, LinesFromManyThreadsEachArriveOnce) {
  Start(5);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        // Long enough that the size rule flushes now and then.
        std::string text = "<t" + std::to_string(t) + " i" + std::to_string(i) + std::string(40, '-') + ">";
        filter->accessLog.AppendLine(text.data(), text.size());
      }
    });
  }
  for (auto& th : threads) th.join();
  filter->accessLog.FlushNow();
  std::string all = Records();
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      // The dashes after the number keep the texts distinct: "i1-" isn't found inside "i10-", so a
      // second hit would be a real duplicate.
      std::string text = "<t" + std::to_string(t) + " i" + std::to_string(i) + std::string(40, '-') + ">";
      size_t at = all.find(text);
      ASSERT_NE(at, std::string::npos) << text;
      total += text.size();
      ASSERT_EQ(all.find(text, at + 1), std::string::npos) << text;
    }
  }
  // With each line found exactly once, equal sizes leave no room for stray bytes or for a torn
  // piece of a line.
  EXPECT_EQ(all.size(), total) << "nothing but the lines, each whole";
}

// Lines gathered by threads at once come out merged by their time stamps,
// each thread's in its own order, none lost, the size rule flushing in
// between; a thread whose clock steps back keeps its order.
TEST_F(LogDay, LinesOfManyThreadsComeOutInTimeOrder) {
  Start(6);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        // Stamps interleave the threads: line i of every thread before line i + 1.
        char text[96];
        int n = std::snprintf(text, sizeof text, "<%06d t%d %s>", i * kThreads + t, t, std::string(60, '-').c_str());
        // The third argument is the line's time stamp, given by hand here. Line i of thread t gets
        // 1000 + 8i + t, so no two numbered lines share a stamp.
        filter->accessLog.AppendLine(text, static_cast<size_t>(n), 1000 + i * kThreads + t);
      }
      // The clock stepped back: still after this thread's earlier lines.
      char last[32];
      int n = std::snprintf(last, sizeof last, "<back t%d>", t);
      // A stamp of 5 lies before all the others. Sorted by stamp alone, this line would jump ahead
      // of its own thread's lines.
      filter->accessLog.AppendLine(last, static_cast<size_t>(n), 5);
    });
  }
  for (auto& th : threads) th.join();
  filter->accessLog.FlushNow();
  const std::string all = Records();
  std::vector<int> order;
  // Holds the last number seen for each thread. It starts at -1 so that number 0 already counts as
  // an increase.
  std::vector<int> lastOfThread(kThreads, -1);
  for (size_t at = all.find('<'); at != std::string::npos; at = all.find('<', at + 1)) {
    if (all.compare(at, 6, "<back ") == 0) {
      // In "<back t3>" the digit is the eighth character, hence the offset of 7. One digit is
      // enough for 8 threads.
      int t = all[at + 7] - '0';
      EXPECT_EQ(lastOfThread[t], (kLines - 1) * kThreads + t) << "a thread's stepped-back line follows its others";
      // The largest value closes the thread: a numbered line after this one would fail the
      // increase check, and a second stepped-back line would fail the comparison above.
      lastOfThread[t] = INT32_MAX;
      continue;
    }
    int stamp = std::atoi(all.c_str() + at + 1);
    int t = stamp % kThreads;
    EXPECT_GT(stamp, lastOfThread[t]);
    lastOfThread[t] = stamp;
    order.push_back(stamp);
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(kThreads * kLines)) << "every line, once";
  // Lines flushed together are in time order; a flush that took one thread's
  // line before another thread had logged its earlier one is the only way
  // two may stand out of order, and each thread's stay in theirs (above).
  size_t inversions = 0;
  for (size_t i = 1; i < order.size(); ++i) inversions += order[i] < order[i - 1];
  // Of 2400 lines, fewer than 240 may be smaller than the one before. The margin is for flushes
  // that happen while threads are still logging, so how many there are varies from run to run.
  EXPECT_LT(inversions, order.size() / 10) << "merged by time, not by thread";
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(lastOfThread[t], INT32_MAX) << t;
}

// One flush with lines of several shards: exact time order.
TEST_F(LogDay, OneFlushMergesTheShardsByTime) {
  // Twenty short lines with the clock standing still make no flush due, so all of them are still
  // in memory when the order is checked.
  Start(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) {
        std::string text = "[" + std::to_string(i * 4 + t) + "]";
        // Each thread logs every fourth number, for example 1, 5, 9, 13 and 17 for thread 1, with
        // the number plus 100 as its stamp. Lines simply joined thread by thread would give a
        // different text.
        filter->accessLog.AppendLine(text.data(), text.size(), 100 + i * 4 + t);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read after all threads have ended, so no late line can disturb the order and the match can be
  // exact, unlike in the test above.
  EXPECT_EQ(Buffer(), "[0][1][2][3][4][5][6][7][8][9][10][11][12][13][14][15][16][17][18][19]");
}

}  // namespace
}  // namespace kestrano
