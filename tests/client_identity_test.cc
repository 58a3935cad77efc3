// Who the client is, through the whole filter: the client found behind a
// trusted proxy for the limiter, the day token and the log line; the
// limiter's key with threadprefix6; threadclientmax over the whole table;
// and what startup makes of the options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/option_file.h"
#include "config/settings.h"
#include "fake_host.h"
#include "frame/anti_leech_filter.h"
#include "inspect/digest.h"
#include "inspect/client_lookup.h"
#include "installation.h"
#include "request_builder.h"
#include "support/access_log_peer.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::AccessLogPeer;
using testing::kContinue;
using testing::Req;
using testing::kFinished;
using testing::kTestLimitBody;
using testing::kThreadLimitVerdict;

// The usual peer in these tests. It is trusted only where a case's options name it in
// trustedproxy.
constexpr const char kProxy[] = "10.0.0.1";

// A test filter with the option lines applied as startup applies them.
std::unique_ptr<AntiLeechFilter> MakeFilter(const std::string& options) {
  // Each call makes a filter of its own, so slots and log lines of one test do not reach another.
  auto filter = testing::MakeTestFilter();
  Settings& s = filter->config.settings;
  ApplyOptionText(&s, options.data(), options.size());
  // Must come after the option text: this step turns the trustedproxy text into the parsed list
  // and clientheader into the name to fetch. Without it the filter would run on the values from
  // before the options.
  ResolveSettings(&s);
  return filter;
}

// Turns on the limiter for .zip files, and the log that shows its refusals. Cases append their own
// lines, so this text has to end with a newline.
constexpr const char kLimiter[] = ";--threadblock=true\n;--threadprotecttype=.zip\n;--canlog=true\n";

// ---------------------------------------------------------------- the limiter

struct Step {
  // The peer of the connection, sent as REMOTE_ADDR.
  const char* remote;
  const char* header;  // the client header's value; nullptr: none sent
  const char* url;
  // Sent as SERVER_NAME, to tell sites apart in the cases about the cap per client.
  const char* host;
  // Expected outcome, set by choosing Get or Refused below.
  bool refused;
};

// A request that must pass. The default file and site are the same in each step that leaves them
// out, so such steps compete for the same slots and differ only in the client.
Step Get(const char* remote, const char* header, const char* url = "/files/a.zip", const char* host = "site.test") {
  return Step{remote, header, url, host, false};
}
// The same request as from Get, but one the limiter must turn away.
Step Refused(const char* remote, const char* header, const char* url = "/files/a.zip",
             const char* host = "site.test") {
  return Step{remote, header, url, host, true};
}

struct LimitCase {
  const char* name;
  // Comes after kLimiter in one option text, so each line needs its own ;-- and newline.
  const char* options;  // after kLimiter
  // The key under which the fake request holds the header, colon included.
  const char* headerName;
  // Run in order against one filter; a step's outcome depends on the slots taken by those before
  // it.
  std::vector<Step> steps;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// The colon belongs to the name. The filter asks for the name in lower case, so these tests rely
// on the fake host matching header names without regard to case.
constexpr const char kXff[] = "X-Forwarded-For:";

const LimitCase kLimitCases[] = {
    {"ForwardedClientsCountApart", ";--trustedproxy=10.0.0.1\n", kXff,
     {Get(kProxy, "192.0.2.7"), Get(kProxy, "192.0.2.8"), Refused(kProxy, "192.0.2.7"),
      Refused(kProxy, "192.0.2.8")}},
    {"WithoutTheOptionTheProxyIsOneClient", "", kXff,
     {Get(kProxy, "192.0.2.7"), Refused(kProxy, "192.0.2.8")}},
    {"ProxyWithoutHeaderIsItself", ";--trustedproxy=10.0.0.1\n", kXff,
     {Get(kProxy, nullptr), Refused(kProxy, ""), Get(kProxy, "192.0.2.7"), Refused(kProxy, "garbage")}},
    {"SpoofedHeaderFromAnUntrustedPeerIgnored", ";--trustedproxy=10.0.0.1\n", kXff,
     {Get("192.0.2.50", "192.0.2.7"), Refused("192.0.2.50", "192.0.2.8"),
      // The address it claimed is a client of its own.
      Get(kProxy, "192.0.2.7")}},
    {"TwoHopsAndASpoofedLeftPart", ";--trustedproxy=10.0.0.0/8\n", kXff,
     {Get("10.0.0.1", "203.0.113.9, 192.0.2.7, 10.0.0.2"), Refused("10.0.0.3", "198.51.100.1,192.0.2.7"),
      Get("10.0.0.3", "192.0.2.7, 192.0.2.8")}},
    {"ASingleAddressHeader", ";--trustedproxy=10.0.0.1\n;--clientheader=CF-Connecting-IP\n", "cf-connecting-ip:",
     {Get(kProxy, "192.0.2.7"), Get(kProxy, "[2001:db8::1]:443"), Refused(kProxy, "2001:DB8:0::1"),
      // A list is no single address: the proxy itself.
      Get(kProxy, "192.0.2.7, 192.0.2.8"), Refused(kProxy, "192.0.2.9, 192.0.2.8")}},
    {"Prefix128CountsEachPrivacyAddress", "", kXff,
     {Get("2001:db8:1:2::a", nullptr), Get("2001:db8:1:2:ffff::b", nullptr)}},
    {"Prefix64CountsTheNetwork", ";--threadprefix6=64\n", kXff,
     {Get("2001:db8:1:2::a", nullptr), Refused("2001:db8:1:2:ffff::b", nullptr),
      Get("2001:db8:1:3::a", nullptr),
      // IPv4 clients still count by their whole address.
      Get("192.0.2.7", nullptr), Get("192.0.2.8", nullptr)}},
    {"Prefix64MappedIsItsIpv4Address", ";--threadprefix6=64\n", kXff,
     {Get("::ffff:192.0.2.7", nullptr), Refused("192.0.2.7", nullptr)}},
    {"Prefix128MappedIsItsOwnText", "", kXff,
     {Get("::ffff:192.0.2.7", nullptr), Get("192.0.2.7", nullptr)}},
    {"Prefix64OfForwardedClients", ";--threadprefix6=64\n;--trustedproxy=2001:db8:ff::/48\n", kXff,
     {Get("2001:db8:ff::1", "2001:db8:1:2::a"), Refused("2001:db8:ff::2", "2001:db8:1:2:ffff::b"),
      Get("2001:db8:ff::2", "2001:db8:1:3::a")}},
    {"ClientMaxAcrossSitesAndUrls", ";--threadcount=9\n;--threadclientmax=2\n", kXff,
     {Get("192.0.2.7", nullptr, "/a.zip", "one.test"), Get("192.0.2.7", nullptr, "/b.zip", "two.test"),
      Refused("192.0.2.7", nullptr, "/c.zip", "three.test"), Refused("192.0.2.7", nullptr, "/a.zip", "one.test"),
      Get("192.0.2.8", nullptr, "/c.zip", "three.test")}},
    {"NoClientMaxWithZero", ";--threadcount=9\n;--threadclientmax=0\n", kXff,
     {Get("192.0.2.7", nullptr, "/a.zip", "one.test"), Get("192.0.2.7", nullptr, "/b.zip", "two.test"),
      Get("192.0.2.7", nullptr, "/c.zip", "three.test"), Get("192.0.2.7", nullptr, "/d.zip", "three.test")}},
    {"ClientMaxBelowThreadcount", ";--threadcount=3\n;--threadclientmax=1\n", kXff,
     {Get("192.0.2.7", nullptr), Refused("192.0.2.7", nullptr)}},
    {"ClientMaxCountsTheForwardedClient", ";--trustedproxy=10.0.0.1\n;--threadcount=9\n;--threadclientmax=1\n", kXff,
     {Get(kProxy, "192.0.2.7", "/a.zip"), Get(kProxy, "192.0.2.8", "/b.zip"),
      Refused(kProxy, "192.0.2.7", "/c.zip", "other.test")}},
    {"ClientMaxCountsTheNetwork", ";--threadprefix6=64\n;--threadcount=9\n;--threadclientmax=1\n", kXff,
     {Get("2001:db8:1:2::a", nullptr, "/a.zip"), Refused("2001:db8:1:2::b", nullptr, "/b.zip", "other.test")}},
};

class LimitTest : public ::testing::TestWithParam<LimitCase> {};

// Plays the steps of a case as downloads that all stay open, and checks the status, the response
// and the log line for each.
TEST_P(LimitTest, CountsTheClientAsFound) {
  const LimitCase& c = GetParam();
  // The clock stands still for the whole case, so no slot grows old between two steps.
  testing::SetLocalClock(2024, 5, 7, 10, 0, 0);
  auto filter = MakeFilter(std::string(kLimiter) + c.options);
  // Marks the log as written at the present moment of the test clock, so this has to follow
  // SetLocalClock. The checks below need the lines to stay in the buffer.
  AccessLogPeer::SetLastWrite(filter->accessLog, platform::CalendarNow());
  testing::FakeHost host;
  // Counted up before each use, so each step is a connection of its own, starting at 1. None of
  // them is ended, which keeps the earlier slots taken.
  int connection = 0;
  for (const Step& step : c.steps) {
    // Names the failing step of the case. The null check is needed because a std::string cannot be
    // built from a null pointer.
    SCOPED_TRACE(std::string(step.remote) + " " + (step.header ? step.header : "(none)") + " " + step.url);
    testing::FakeRequest r = Req({{"url", step.url}, {"SERVER_NAME", step.host}, {"REMOTE_ADDR", step.remote}});
    // A null header leaves the entry out, while an empty string sends a header without a value.
    // The cases use both.
    if (step.header != nullptr) r.otherHeaders[c.headerName] = step.header;
    // The buffer grows over the steps, so its length before the request marks where this step's
    // own lines begin.
    size_t logBefore = filter->accessLog.Buffered().size();
    DWORD status = host.Preproc(r, ++connection);
    // If the buffer were emptied in between, it could be shorter than logBefore and substr would
    // throw.
    std::string logged = std::string(filter->accessLog.Buffered()).substr(logBefore);
    if (step.refused) {
      EXPECT_EQ(status, kFinished);
      // Tells the limiter's refusal from another one that would also finish the request.
      EXPECT_NE(host.sent.find(kTestLimitBody), std::string::npos);
      EXPECT_NE(logged.find(kThreadLimitVerdict), std::string::npos);
    } else {
      EXPECT_EQ(status, kContinue);
      // A passing step may follow a refused one on the same host, so this relies on the host
      // starting each request with sent empty.
      EXPECT_EQ(host.sent, "");
      EXPECT_EQ(logged, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LimitTest, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& p) { return std::string(p.param.name); });

// A client at its cap gets a slot again once one of its downloads ends, on
// any site.
TEST(ClientMax, AnEndedDownloadFreesRoom) {
  testing::SetLocalClock(2024, 5, 7, 10, 0, 0);
  // The limit per file is 9 and never reached here; only the cap of 2 for the client can refuse.
  auto filter = MakeFilter(std::string(kLimiter) + ";--threadcount=9\n;--threadclientmax=2\n");
  testing::FakeHost host;
  // No REMOTE_ADDR is given, so all requests come from the default client of Req.
  auto request = [](const char* url, const char* site) { return Req({{"url", url}, {"SERVER_NAME", site}}); };
  EXPECT_EQ(host.Preproc(request("/a.zip", "one.test"), 1), kContinue);
  EXPECT_EQ(host.Preproc(request("/b.zip", "two.test"), 2), kContinue);
  // Connections 1 and 2 hold both slots. A new file on a new site does not help, because the cap
  // counts over the whole table.
  EXPECT_EQ(host.Preproc(request("/c.zip", "three.test"), 3), kFinished);
  // Ends connection 1, which leaves only connection 2 counted.
  host.EndOfRequest(1);
  EXPECT_EQ(host.Preproc(request("/c.zip", "three.test"), 4), kContinue);
  // Connections 2 and 4 now fill the cap again: one ended download makes room for one new one, not
  // more.
  EXPECT_EQ(host.Preproc(request("/d.zip", "four.test"), 5), kFinished);
}

// A stale slot of the client (past the 30 minutes of the live window) does
// not count toward its cap, on another site either.
TEST(ClientMax, StaleSlotsDoNotCount) {
  auto filter = MakeFilter(std::string(kLimiter) + ";--threadcount=9\n;--threadclientmax=1\n");
  testing::FakeHost host;
  testing::FakeRequest r = Req({{"url", "/a.zip"}, {"SERVER_NAME", "one.test"}});
  testing::SetLocalClock(2024, 5, 7, 10, 0, 0);
  EXPECT_EQ(host.Preproc(r, 1), kContinue);
  // Another site from here on, so the slot from the first request can matter only through the
  // client's cap.
  r.serverName = "two.test";
  // Exactly 30 minutes after the first request its slot still counts; the edge belongs to the live
  // window.
  testing::SetLocalClock(2024, 5, 7, 10, 30, 0);
  EXPECT_EQ(host.Preproc(r, 2), kFinished);
  // One second later the slot is stale. The request passing also shows that the refused one a
  // second earlier took no slot, since that slot would be fresh and fill the cap of 1.
  testing::SetLocalClock(2024, 5, 7, 10, 30, 1);
  EXPECT_EQ(host.Preproc(r, 3), kContinue);
}

// ---------------------------------------------------------------- the fetches

struct FetchCase {
  const char* name;
  const char* options;
  const char* remote;
  // How often the filter may ask the host for the client header during one request.
  int headerFetches;
};

void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

class HeaderFetchTest : public ::testing::TestWithParam<FetchCase> {};

// The header is read only from a trusted peer: without trustedproxy the
// filter fetches exactly what it fetched before.
TEST_P(HeaderFetchTest, OnlyFromATrustedPeer) {
  const FetchCase& c = GetParam();
  auto filter = MakeFilter(std::string(kLimiter) + c.options);
  testing::FakeHost host;
  // The header is sent in each case, so a count of 0 means that the filter did not ask, not that
  // there was nothing to find.
  testing::FakeRequest r = Req({{"url", "/files/a.zip"}, {"REMOTE_ADDR", c.remote}, {kXff, "192.0.2.7"}});
  host.Preproc(r, 1);
  EXPECT_EQ(host.FetchCount("x-forwarded-for:"), c.headerFetches);
  // The peer's address is asked for once, whether or not the header is read after it.
  EXPECT_EQ(host.FetchCount("REMOTE_ADDR"), 1);
  if (c.headerFetches > 0) {
    // The larger buffer is asked for at once, so a long header needs no second fetch.
    EXPECT_EQ(host.LastFetchSize("x-forwarded-for:"), kClientHeaderFetchSize);
  }
  std::vector<std::string> names;
  for (const auto& fetch : host.fetches) names.push_back(fetch.name);
  if (c.headerFetches == 0) {
    // The exact names in their order. Any fetch added for requests without a trusted peer fails
    // here.
    EXPECT_EQ(names, (std::vector<std::string>{"url", "SERVER_NAME", "REMOTE_ADDR", "INSTANCE_ID"}));
  }
}

// A peer with a zone, such as fe80::1%4, does not parse and so cannot match the list: it is
// treated like an untrusted one. The trusted case uses a block instead of a single address.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderFetchTest,
                         ::testing::Values(FetchCase{"NoTrustedProxy", "", kProxy, 0},
                                           FetchCase{"UntrustedPeer", ";--trustedproxy=10.0.0.1\n", "10.0.0.2", 0},
                                           FetchCase{"UnparsablePeer", ";--trustedproxy=10.0.0.1\n", "fe80::1%4", 0},
                                           FetchCase{"TrustedPeer", ";--trustedproxy=10.0.0.0/8\n", kProxy, 1}),
                         [](const ::testing::TestParamInfo<FetchCase>& p) { return std::string(p.param.name); });

// Padding does not make the client the proxy: a header past the old 1023
// bytes is read whole and its rightmost hop counts; one too long even for
// the larger fetch is an unknown client, which the limiter refuses.
TEST(HeaderFetch, APaddedHeaderIsReadOrRefused) {
  auto filter = MakeFilter(std::string(kLimiter) + ";--trustedproxy=10.0.0.1\n");
  testing::FakeHost host;
  testing::FakeRequest r = Req({{"url", "/files/a.zip"}, {"REMOTE_ADDR", kProxy}});
  // Each repeat is 13 characters, so the loop stops after 308 of them, at 4004 characters.
  std::string hops;
  while (hops.size() < 4000) hops += "203.0.113.9, ";
  r.otherHeaders[kXff] = hops + "192.0.2.7";
  EXPECT_EQ(host.Preproc(r, 1), kContinue);
  // The same client padded otherwise is still the same client.
  r.otherHeaders[kXff] = hops + hops + "192.0.2.7";
  // Twice the padding, yet the client found is the same one, whose slot is still held by
  // connection 1.
  EXPECT_EQ(host.Preproc(r, 2), kFinished);
  r.otherHeaders[kXff] = "192.0.2.8";
  // Another client through the same proxy passes, so the refusal before it was not aimed at the
  // proxy.
  EXPECT_EQ(host.Preproc(r, 3), kContinue);
  // The padding alone reaches the size of the fetch, so the hop added at its end cannot fit any
  // more.
  std::string huge;
  while (huge.size() < kClientHeaderFetchSize) huge += "203.0.113.9, ";
  r.otherHeaders[kXff] = huge + "192.0.2.9";
  EXPECT_EQ(host.Preproc(r, 4), kFinished);
  // rfind with position 0 looks only at the start of the text, so this checks that the response
  // begins with the 400 status line. The limiter's own refusal is told apart that way.
  EXPECT_EQ(host.sent.rfind("HTTP/1.1 400", 0), 0u) << host.sent;
}

// ---------------------------------------------------------------- the log line

struct LogCase {
  const char* name;
  const char* options;
  const char* remote;
  const char* header;
  // The text expected between the time and the link, in the exact spelling.
  const char* logged;  // the address field
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class LogAddressTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogAddressTest, ShowsTheClientAsFound) {
  const LogCase& c = GetParam();
  testing::SetLocalClock(2024, 5, 7, 10, 0, 0);
  // blocklink refuses the image request with a foreign referer made below, and canlog has the
  // refusal written to the log.
  auto filter = MakeFilter(std::string(";--blocklink=true\n;--canlog=true\n") + c.options);
  AccessLogPeer::SetLastWrite(filter->accessLog, platform::CalendarNow());
  testing::FakeHost host;
  testing::FakeRequest r =
      Req({{"url", "/img/a.jpg"}, {"REMOTE_ADDR", c.remote}, {"referer", "http://other.test/page.htm"}});
  if (c.header != nullptr) r.otherHeaders[kXff] = c.header;
  // Only a refused request has the line looked for here, so there is no point in going on without
  // one.
  ASSERT_EQ(host.Preproc(r, 1), kFinished);
  std::string log(filter->accessLog.Buffered());
  EXPECT_NE(log.find(std::string("10:00:00.000 ") + c.logged + " <a href=\"http://site.test"), std::string::npos)
      << log;
}

// An address taken from the header is logged in canonical text without brackets and port:
// [2001:DB8:0::1]:443 becomes 2001:db8::1. REMOTE_ADDR is not rewritten, so 2001:DB8::1 keeps its
// capitals.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogAddressTest,
    ::testing::Values(LogCase{"Forwarded", ";--trustedproxy=10.0.0.1\n", kProxy, "192.0.2.7", "192.0.2.7"},
                      LogCase{"ForwardedIpv6InCanonicalText", ";--trustedproxy=10.0.0.1\n", kProxy,
                              "[2001:DB8:0::1]:443", "2001:db8::1"},
                      LogCase{"TheProxyWithoutHeader", ";--trustedproxy=10.0.0.1\n", kProxy, nullptr, kProxy},
                      LogCase{"SpoofedFromAnUntrustedPeer", ";--trustedproxy=10.0.0.1\n", "192.0.2.50",
                              "192.0.2.7", "192.0.2.50"},
                      LogCase{"OptionOff", "", kProxy, "192.0.2.7", kProxy},
                      // REMOTE_ADDR keeps the server's spelling.
                      LogCase{"RemoteAddrAsReported", "", "2001:DB8::1", nullptr, "2001:DB8::1"}),
    [](const ::testing::TestParamInfo<LogCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- day tokens

struct TokenCase {
  const char* name;
  const char* options;
  const char* remote;
  const char* header;
  // The address put into the token, which may differ from the client the filter finds.
  const char* signedFor;
  // True when the filter must accept the token, which needs signedFor to equal the text of the
  // client it finds.
  bool valid;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class DayTokenClientTest : public ::testing::TestWithParam<TokenCase> {};

// Makes a token the way a site would and checks that the filter accepts it only for the client it
// was signed for.
TEST_P(DayTokenClientTest, IsBoundToTheClientAsFound) {
  const TokenCase& c = GetParam();
  testing::SetLocalClock(2024, 5, 7, 10, 0, 0);
  auto filter = MakeFilter(std::string(";--blocklink=true\n;--superblock=true\n;--superprotecttype=.pdf\n"
                                       ";--superkey=Site Key 7\n") +
                           c.options);
  // The parts are joined without separators, in this order: file name with extension, key, client
  // address, salt and date. The key must be the one given as superkey above, and the date the day
  // set on the clock; a change in either place alone breaks the valid cases.
  std::string input = std::string("report.pdfSite Key 7") + c.signedFor + kDefaultSuperSalt + "2024-05-07";
  char token[kDigestHexCapacity];
  DigestHex(input.data(), input.size(), token);
  testing::FakeHost host;
  // The token stands between the name and the extension, so the .pdf that superprotecttype looks
  // for is still at the end.
  testing::FakeRequest r = Req({{"url", std::string("/docs/report") + token + ".pdf"}, {"REMOTE_ADDR", c.remote}});
  if (c.header != nullptr) r.otherHeaders[kXff] = c.header;
  DWORD status = host.Preproc(r, 1);
  if (c.valid) {
    EXPECT_EQ(status, kContinue);
    // With a valid token the request goes on under the URL without it, which is the file that
    // exists on the site.
    EXPECT_EQ(host.mappedUrl, std::string("/docs/report.pdf"));
  } else {
    EXPECT_EQ(status, kFinished);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DayTokenClientTest,
    ::testing::Values(
        TokenCase{"ForTheForwardedClient", ";--trustedproxy=10.0.0.1\n", kProxy, "192.0.2.7", "192.0.2.7", true},
        TokenCase{"ForTheProxyBehindIt", ";--trustedproxy=10.0.0.1\n", kProxy, "192.0.2.7", kProxy, false},
        TokenCase{"ForwardedIpv6SignsTheCanonicalText", ";--trustedproxy=10.0.0.1\n", kProxy, "2001:DB8:0:0::1",
                  "2001:db8::1", true},
        TokenCase{"SpoofedFromAnUntrustedPeer", ";--trustedproxy=10.0.0.1\n", "192.0.2.50", "192.0.2.7",
                  "192.0.2.7", false},
        TokenCase{"OptionOffTheProxy", "", kProxy, "192.0.2.7", kProxy, true}),
    [](const ::testing::TestParamInfo<TokenCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- startup

struct OptionCase {
  const char* name;
  const char* options;
  // The full debug output expected while the options are resolved; empty when nothing may be said.
  std::vector<std::string> messages;
  size_t proxies;
  uint32_t prefix6;
  int32_t clientMax;
  // The name the filter will fetch: lower case, with the colon already added.
  const char* headerFetch;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class ClientOptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ClientOptionsTest, ResolvesAtStartup) {
  const OptionCase& c = GetParam();
  // Has to exist before ResolveSettings, which is where the messages come from.
  testing::DebugCapture debug;
  Settings s;
  // Defaults come first and the option text goes over them, so an option that a case leaves out is
  // checked at its default.
  ApplyDefaults(&s);
  ApplyOptionText(&s, c.options, std::strlen(c.options));
  ResolveSettings(&s);
  // Compares the whole list, so an additional message fails as much as a missing one.
  EXPECT_EQ(debug.lines(), c.messages);
  EXPECT_EQ(s.trustedProxies.count, c.proxies);
  if (c.proxies == 0) {
    // A refused list also clears the option's text, so the text and the parsed count agree that no
    // proxy is set.
    EXPECT_STREQ(s.trustedproxy, "");
  }
  EXPECT_EQ(s.threadprefix6, c.prefix6);
  EXPECT_EQ(s.threadclientmax, c.clientMax);
  EXPECT_STREQ(s.clientHeaderFetch, c.headerFetch);
}

// A value out of range is reported and replaced by the default, not moved to the nearest edge:
// threadprefix6=129 gives 128 and threadprefix6=0 gives 128 as well, not 1. Blanks around a value
// or a list entry are accepted. An empty clientheader gives the default name without a message. In
// TooManyEntries the 33 addresses are each valid, so only their number can be the reason for the
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientOptionsTest,
    ::testing::Values(
        OptionCase{"Defaults", "", {}, 0, 128, 100, "x-forwarded-for:"},
        OptionCase{"AList", ";--trustedproxy=10.0.0.0/8 | 192.0.2.5|2001:DB8::/32\n", {}, 3, 128, 100,
                   "x-forwarded-for:"},
        OptionCase{"ABadEntryEmptiesTheList", ";--trustedproxy=10.0.0.0/8|proxy.test\n", {"trustedproxy error\n"}, 0,
                   128, 100, "x-forwarded-for:"},
        OptionCase{"TooManyEntries",
                   ";--trustedproxy=10.0.0.1|10.0.0.2|10.0.0.3|10.0.0.4|10.0.0.5|10.0.0.6|10.0.0.7|10.0.0.8|10.0.0.9|"
                   "10.0.0.10|10.0.0.11|10.0.0.12|10.0.0.13|10.0.0.14|10.0.0.15|10.0.0.16|10.0.0.17|10.0.0.18|"
                   "10.0.0.19|10.0.0.20|10.0.0.21|10.0.0.22|10.0.0.23|10.0.0.24|10.0.0.25|10.0.0.26|10.0.0.27|"
                   "10.0.0.28|10.0.0.29|10.0.0.30|10.0.0.31|10.0.0.32|10.0.0.33\n",
                   {"trustedproxy error\n"}, 0, 128, 100, "x-forwarded-for:"},
        OptionCase{"HeaderLowerCased", ";--clientheader=CF-Connecting-IP\n", {}, 0, 128, 100, "cf-connecting-ip:"},
        OptionCase{"EmptyHeaderIsTheDefault", ";--clientheader=\n", {}, 0, 128, 100, "x-forwarded-for:"},
        OptionCase{"Prefix64", ";--threadprefix6=64\n", {}, 0, 64, 100, "x-forwarded-for:"},
        OptionCase{"PrefixEdges", ";--threadprefix6=1\n", {}, 0, 1, 100, "x-forwarded-for:"},
        OptionCase{"PrefixZero", ";--threadprefix6=0\n", {"threadprefix6 error\n"}, 0, 128, 100, "x-forwarded-for:"},
        OptionCase{"Prefix129", ";--threadprefix6=129\n", {"threadprefix6 error\n"}, 0, 128, 100, "x-forwarded-for:"},
        OptionCase{"PrefixNotANumber", ";--threadprefix6=/64\n", {"threadprefix6 error\n"}, 0, 128, 100,
                   "x-forwarded-for:"},
        OptionCase{"ClientMax", ";--threadclientmax= 20 \n", {}, 0, 128, 20, "x-forwarded-for:"},
        OptionCase{"ClientMaxNegative", ";--threadclientmax=-1\n", {"threadclientmax error\n"}, 0, 128, 100,
                   "x-forwarded-for:"},
        OptionCase{"ClientMaxTooLong", ";--threadclientmax=12345678901\n", {"threadclientmax error\n"}, 0, 128, 100,
                   "x-forwarded-for:"}),
    [](const ::testing::TestParamInfo<OptionCase>& p) { return std::string(p.param.name); });

// A bad list is told while the filter loads, and the filter still loads,
// with no proxy trusted.
TEST(ClientOptionsLoad, ABadListIsToldAndLoadingGoesOn) {
  // 33 bits are more than an IPv4 address has, so the only entry of the list is bad.
  testing::Installation inst({";--trustedproxy=10.0.0.0/33", ";--threadblock=true", ";--threadprotecttype=.zip"});
  // Created before Load, since the message is given while the filter loads.
  testing::DebugCapture debug;
  testing::LoadedFilter loaded = inst.Load();
  ASSERT_TRUE(loaded.ok);
  std::vector<std::string> lines = debug.lines();
  // Searches for the one line instead of comparing the whole list, as loading may say other things
  // too.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "trustedproxy error\n"), lines.end());
  EXPECT_EQ(loaded.filter->config.settings.trustedProxies.count, 0u);
  EXPECT_STREQ(loaded.filter->config.settings.trustedproxy, "");
}

TEST(ClientOptionsLoad, AGoodListLoadsQuietly) {
  testing::Installation inst({";--trustedproxy=10.0.0.0/8|2001:db8::/32"});
  testing::DebugCapture debug;
  testing::LoadedFilter loaded = inst.Load();
  ASSERT_TRUE(loaded.ok);
  // Other messages are allowed here; only a line containing the word error fails, and it is
  // printed.
  for (const std::string& line : debug.lines()) EXPECT_EQ(line.find("error"), std::string::npos) << line;
  // Both families are kept, one entry each, which shows that the list was read and not just passed
  // over in silence.
  EXPECT_EQ(loaded.filter->config.settings.trustedProxies.count, 2u);
}

}  // namespace
}  // namespace kestrano
