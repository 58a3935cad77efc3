// Who the client is: the platform's address texts, the trustedproxy list and
// its matching at block edges, the walk over a forwarding header, the
// limiter key by IPv6 prefix and the network text of signed links. These
// need no host: each is a table over the pure functions. The same file runs
// under Wine against the Win32 backend.
#include "inspect/client_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "platform/platform.h"
#include "windows/address_cases.h"

namespace kestrano {
namespace {

using platform::AddressFamily;
using platform::FormatIpAddress;
using platform::IpAddress;
using platform::ParseIpAddress;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void. A
// text that does not parse is reported with its spelling, and the test goes on with whatever the
// parser left in a.
IpAddress Addr(const char* text) {
  IpAddress a;
  EXPECT_TRUE(ParseIpAddress(text, std::strlen(text), &a)) << text;
  return a;
}

// Reads a list and reports a refused one by its text. A refused list comes back with count 0, so a
// later trust check runs against no proxies instead of a half-read list.
TrustedProxies Proxies(const char* list) {
  TrustedProxies p;
  EXPECT_TRUE(ParseTrustedProxies(list, &p)) << list;
  return p;
}

// ---------------------------------------------------------------- platform

class AddressTextTest : public ::testing::TestWithParam<testing::AddressTextCase> {};

// Checks one text in both directions: text to numbers, numbers to canonical text, and the
// canonical text back to the same numbers.
TEST_P(AddressTextTest, ParsesAndFormats) {
  const testing::AddressTextCase& c = GetParam();
  IpAddress a;
  bool parsed = ParseIpAddress(c.text, std::strlen(c.text), &a);
  // Family 0 in the table marks a text that must be refused. ASSERT stops here on a mismatch,
  // since the checks below make sense only when the table and the parser agree.
  ASSERT_EQ(parsed, c.family != 0);
  if (!parsed) {
    // A refused text must leave the address without a family, so that it cannot pass for an IPv4
    // or IPv6 address.
    EXPECT_EQ(a.family, AddressFamily::kNone);
    return;
  }
  EXPECT_EQ(a.family, c.family == 4 ? AddressFamily::kIpv4 : AddressFamily::kIpv6);
  char text[kAddressTextCapacity];
  // The result is the length without the NUL, which is why it is compared with strlen of the
  // canonical text and can be handed straight back to the parser.
  size_t n = FormatIpAddress(a, text, sizeof text);
  EXPECT_EQ(std::string(text), c.canonical);
  EXPECT_EQ(n, std::strlen(c.canonical));
  // The canonical text reads back as the same numbers.
  IpAddress again;
  ASSERT_TRUE(ParseIpAddress(text, n, &again));
  // All 16 bytes are compared for IPv4 too, so the bytes an IPv4 address does not use must come
  // out the same from both parses.
  EXPECT_EQ(std::memcmp(again.bytes, a.bytes, 16), 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, AddressTextTest, ::testing::ValuesIn(testing::kAddressTextCases),
                         [](const ::testing::TestParamInfo<testing::AddressTextCase>& p) {
                           // gtest builds the test's name from this, so a case name must be unique
                           // in its table and hold only letters, digits and underscores.
                           return std::string(p.param.name);
                         });

// The parser takes a pointer and a length, which lets a caller read one hop in the middle of a
// longer header without copying it.
TEST(AddressText, ParsesOnlyTheGivenLength) {
  const char text[] = "192.0.2.7, 10.0.0.1";
  IpAddress a;
  ASSERT_TRUE(ParseIpAddress(text, 9, &a));
  // The twelve elements not named are zero. The comparison therefore fixes the layout: an IPv4
  // address lies in the first four bytes and the rest stay zero.
  const uint8_t expected[16] = {192, 0, 2, 7};
  EXPECT_EQ(std::memcmp(a.bytes, expected, 16), 0);
  // The tenth character is the comma. Trailing text makes the parse fail; it is not skipped.
  EXPECT_FALSE(ParseIpAddress(text, 10, &a));
  // A NUL inside the length is part of the text, not its end.
  const char withNul[] = "192.0.2.7\0";
  EXPECT_FALSE(ParseIpAddress(withNul, 10, &a));
  EXPECT_FALSE(ParseIpAddress(nullptr, 0, &a));
}

// The capacity counts the NUL: nine characters of address need ten bytes. With less room nothing
// is written but an empty string, never a shortened address that would name another client.
TEST(AddressText, FormatNeedsRoomForTheNul) {
  IpAddress a = Addr("192.0.2.7");
  char text[10];
  EXPECT_EQ(FormatIpAddress(a, text, 9), 0u);
  // text was not initialised, so the empty string here must have been written by the failed call.
  EXPECT_STREQ(text, "");
  EXPECT_EQ(FormatIpAddress(a, text, 10), 9u);
  EXPECT_STREQ(text, "192.0.2.7");
  // An address without a family has no text. The result is 0 although there is room, and the text
  // left by the call before is cleared.
  EXPECT_EQ(FormatIpAddress(IpAddress{}, text, sizeof text), 0u);
  EXPECT_STREQ(text, "");
}

// ---------------------------------------------------------------- the list

struct ListCase {
  // Becomes the last part of the test's name.
  const char* name;
  const char* list;
  // Whether the whole list is accepted; there is no partly accepted list.
  bool ok;
  // Entries held after the call, not counting empty ones. It is 0 for a refused list.
  size_t count;
};

// gtest finds this overload by the argument's type and prints the name when a case fails, instead
// of the bytes of the struct.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class TrustedListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(TrustedListTest, Parses) {
  const ListCase& c = GetParam();
  TrustedProxies p;
  // A parser that added to the old count would give 8 for a list of one entry, and one that
  // returned early on an error would leave 7. Both would fail the count check below.
  p.count = 7;  // whatever it held before
  EXPECT_EQ(ParseTrustedProxies(c.list, &p), c.ok);
  EXPECT_EQ(p.count, c.count);
}

std::string ListOf(size_t n) {
  std::string list = "|";
  for (size_t i = 0; i < n; ++i) list += "10.0.0." + std::to_string(i) + "|";
  return list;
}
// ListCase keeps only a pointer, so the text must outlive the cases. A string at namespace scope
// does; c_str() of a temporary inside the table would dangle.
const std::string kFullList = ListOf(kTrustedProxyCapacity);
// One entry more than fits. The list must be refused as a whole, not cut to the first
// kTrustedProxyCapacity entries.
const std::string kOverfullList = ListOf(kTrustedProxyCapacity + 1);

INSTANTIATE_TEST_SUITE_P(
    Lists, TrustedListTest,
    ::testing::Values(ListCase{"Empty", "", true, 0}, ListCase{"LoneBar", "|", true, 0},
                      ListCase{"Normalised", "|10.0.0.0/8|192.0.2.5|2001:db8::/32|", true, 3},
                      ListCase{"WithoutBars", "10.0.0.0/8|192.0.2.5", true, 2},
                      ListCase{"EmptyEntries", "||10.0.0.0/8|||", true, 1},
                      ListCase{"ZeroBits", "|0.0.0.0/0|::/0|", true, 2},
                      ListCase{"FullBits", "|192.0.2.5/32|2001:db8::1/128|", true, 2},
                      ListCase{"MappedBlock", "|::ffff:10.0.0.0/104|", true, 1},
                      ListCase{"AtCapacity", kFullList.c_str(), true, kTrustedProxyCapacity},
                      ListCase{"OverCapacity", kOverfullList.c_str(), false, 0},
                      ListCase{"Ipv4BitsTooMany", "|10.0.0.0/33|", false, 0},
                      ListCase{"Ipv6BitsTooMany", "|2001:db8::/129|", false, 0},
                      ListCase{"BitsMissing", "|10.0.0.0/|", false, 0},
                      ListCase{"BitsLeadingZero", "|10.0.0.0/08|", false, 0},
                      ListCase{"BitsNegative", "|10.0.0.0/-8|", false, 0},
                      ListCase{"TwoSlashes", "|10.0.0.0/8/8|", false, 0},
                      ListCase{"AddressShortForm", "|10.0/8|", false, 0},
                      ListCase{"HostName", "|proxy.example|", false, 0},
                      ListCase{"OneBadEntryEmptiesAll", "|10.0.0.0/8|garbage|192.0.2.5|", false, 0},
                      ListCase{"Bracketed", "|[2001:db8::1]|", false, 0},
                      ListCase{"Range", "|10.0.0.1-10.0.0.9|", false, 0}),
    [](const ::testing::TestParamInfo<ListCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- matching

struct MatchCase {
  // The name says which side of which block edge the address lies on.
  const char* name;
  const char* list;
  const char* address;
  // Expected answer for the address against the whole list, where one matching entry is enough.
  bool trusted;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class TrustedMatchTest : public ::testing::TestWithParam<MatchCase> {};

// Both texts go through the parsers first, so a case also fails, with the text shown, when its
// list or address does not parse.
TEST_P(TrustedMatchTest, Matches) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(IsTrustedProxy(Proxies(c.list), Addr(c.address)), c.trusted);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, TrustedMatchTest,
    ::testing::Values(
        // IPv4 blocks, one address either side of each edge.
        MatchCase{"Slash8BelowFirst", "|10.0.0.0/8|", "9.255.255.255", false},
        MatchCase{"Slash8First", "|10.0.0.0/8|", "10.0.0.0", true},
        MatchCase{"Slash8Last", "|10.0.0.0/8|", "10.255.255.255", true},
        MatchCase{"Slash8AboveLast", "|10.0.0.0/8|", "11.0.0.0", false},
        MatchCase{"Slash25BelowFirst", "|198.51.100.128/25|", "198.51.100.127", false},
        MatchCase{"Slash25First", "|198.51.100.128/25|", "198.51.100.128", true},
        MatchCase{"Slash25Last", "|198.51.100.128/25|", "198.51.100.255", true},
        MatchCase{"Slash25AboveLast", "|198.51.100.128/25|", "198.51.101.0", false},
        MatchCase{"Slash32Itself", "|192.0.2.5/32|", "192.0.2.5", true},
        MatchCase{"Slash32Below", "|192.0.2.5/32|", "192.0.2.4", false},
        MatchCase{"Slash32Above", "|192.0.2.5/32|", "192.0.2.6", false},
        MatchCase{"BareIpv4IsSlash32", "|192.0.2.5|", "192.0.2.50", false},
        MatchCase{"Slash0First", "|0.0.0.0/0|", "0.0.0.0", true},
        MatchCase{"Slash0Last", "|0.0.0.0/0|", "255.255.255.255", true},
        MatchCase{"HostBitsCleared", "|10.1.2.3/8|", "10.200.0.1", true},
        // IPv6 blocks.
        MatchCase{"Slash32BelowFirst6", "|2001:db8::/32|", "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
        MatchCase{"Slash32First6", "|2001:db8::/32|", "2001:db8::", true},
        MatchCase{"Slash32Last6", "|2001:db8::/32|", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
        MatchCase{"Slash32AboveLast6", "|2001:db8::/32|", "2001:db9::", false},
        MatchCase{"Slash63BelowFirst", "|2001:db8:0:2::/63|", "2001:db8:0:1:ffff:ffff:ffff:ffff", false},
        MatchCase{"Slash63First", "|2001:db8:0:2::/63|", "2001:db8:0:2::", true},
        MatchCase{"Slash63Last", "|2001:db8:0:2::/63|", "2001:db8:0:3:ffff:ffff:ffff:ffff", true},
        MatchCase{"Slash63AboveLast", "|2001:db8:0:2::/63|", "2001:db8:0:4::", false},
        MatchCase{"Slash128Itself", "|2001:db8::1/128|", "2001:db8::1", true},
        MatchCase{"Slash128Below", "|2001:db8::1/128|", "2001:db8::", false},
        MatchCase{"Slash128Above", "|2001:db8::1/128|", "2001:db8::2", false},
        MatchCase{"BareIpv6OtherSpelling", "|2001:0DB8:0:0::1|", "2001:db8::1", true},
        MatchCase{"Slash0Ipv6", "|::/0|", "2001:db8::1", true},
        // Families never cross; a mapped address is its IPv4 address.
        MatchCase{"Ipv4BlockNotIpv6", "|0.0.0.0/0|", "::1", false},
        MatchCase{"Ipv6BlockNotIpv4", "|::/0|", "10.1.2.3", false},
        MatchCase{"Ipv6SlashZeroNotMapped", "|::/0|", "::ffff:10.1.2.3", false},
        MatchCase{"MappedPeerInIpv4Block", "|10.0.0.0/8|", "::ffff:10.1.2.3", true},
        MatchCase{"MappedPeerOutsideIpv4Block", "|10.0.0.0/8|", "::ffff:11.0.0.0", false},
        MatchCase{"MappedBlockIsIpv4Block", "|::ffff:10.0.0.0/104|", "10.1.2.3", true},
        MatchCase{"MappedBlockAndMappedPeer", "|::ffff:10.0.0.0/104|", "::ffff:10.255.255.255", true},
        MatchCase{"MappedBlockEdge", "|::ffff:10.0.0.0/104|", "11.0.0.0", false},
        MatchCase{"CompatibleIsNotMapped", "|10.0.0.0/8|", "::10.1.2.3", false},
        MatchCase{"AnyOfSeveral", "|192.0.2.5|2001:db8::/32|10.0.0.0/8|", "10.9.9.9", true},
        MatchCase{"NoneOfSeveral", "|192.0.2.5|2001:db8::/32|10.0.0.0/8|", "192.0.2.6", false}),
    [](const ::testing::TestParamInfo<MatchCase>& p) { return std::string(p.param.name); });

TEST(TrustedMatch, EmptyListTrustsNobody) {
  // Value initialisation gives count 0 without calling the parser.
  TrustedProxies none{};
  EXPECT_FALSE(IsTrustedProxy(none, Addr("10.0.0.1")));
  // An address without a family, as a failed parse leaves it, must not match either.
  EXPECT_FALSE(IsTrustedProxy(none, IpAddress{}));
}

// ---------------------------------------------------------------- the client

constexpr const char kList[] = "|10.0.0.0/8|2001:db8:ffff::/48|";
constexpr const char kProxy[] = "10.0.0.1";

// One call of FindClient with its expected results. The last two members have defaults, so most
// rows leave them out. A row that sets the list must also spell out the kind, because aggregate
// initialisation goes in order.
struct ClientCase {
  const char* name;
  // The peer's address as the server reports it, which need not be a valid address.
  const char* remote;
  const char* header;  // nullptr: not sent
  // The exact text expected in the output: canonical when it comes from the header, unchanged when
  // it is the peer's own.
  const char* client;
  // Where the answer came from. It is checked apart from the text, as a header that is ignored and
  // a header that is unusable both end at the peer.
  ClientSource source;
  ClientHeaderKind kind = ClientHeaderKind::kHopList;
  const char* list = kList;
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class FindClientTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(FindClientTest, Finds) {
  const ClientCase& c = GetParam();
  TrustedProxies proxies = Proxies(c.list);
  char out[kAddressTextCapacity];
  // The buffer starts full of x without any NUL, so the text and its terminator must both come
  // from FindClient.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(FindClient(c.remote, c.header, c.kind, proxies, out), c.source);
  EXPECT_STREQ(out, c.client);
}

// Short names that keep each row of the table below to a line or two.
constexpr ClientSource kRemote = ClientSource::kRemoteAddr;
constexpr ClientSource kHeader = ClientSource::kHeader;
constexpr ClientHeaderKind kSingle = ClientHeaderKind::kSingleAddress;

INSTANTIATE_TEST_SUITE_P(
    Walk, FindClientTest,
    ::testing::Values(
        ClientCase{"OneHop", kProxy, "203.0.113.7", "203.0.113.7", kHeader},
        ClientCase{"TwoHops", kProxy, "203.0.113.7, 10.0.0.2", "203.0.113.7", kHeader},
        ClientCase{"SpoofedLeftPart", kProxy, "1.1.1.1, 10.0.0.9, 203.0.113.7", "203.0.113.7", kHeader},
        ClientCase{"TrustedHopInTheMiddle", kProxy, "198.51.100.9, 203.0.113.7, 10.0.0.3, 10.0.0.2", "203.0.113.7",
                   kHeader},
        ClientCase{"AllTrustedTakesLeftmost", kProxy, "10.0.0.4, 10.0.0.3", "10.0.0.4", kHeader},
        ClientCase{"GarbageAtTheRight", kProxy, "203.0.113.7, unknown", kProxy, kRemote},
        ClientCase{"GarbageEndsTheWalk", kProxy, "203.0.113.7, garbage, 10.0.0.3", "10.0.0.3", kHeader},
        ClientCase{"GarbageLeftOfTheClient", kProxy, "junk, 203.0.113.7", "203.0.113.7", kHeader},
        ClientCase{"ObfuscatedHop", kProxy, "_hidden, 10.0.0.3", "10.0.0.3", kHeader},
        ClientCase{"HeaderAbsent", kProxy, nullptr, kProxy, kRemote},
        ClientCase{"HeaderEmpty", kProxy, "", kProxy, kRemote},
        ClientCase{"HeaderOnlyBlanksAndCommas", kProxy, " ,\t, ", kProxy, kRemote},
        ClientCase{"UntrustedPeer", "198.51.100.1", "203.0.113.7", "198.51.100.1", kRemote},
        ClientCase{"UntrustedPeerBesideTrustedHops", "198.51.100.1", "10.0.0.2", "198.51.100.1", kRemote},
        ClientCase{"NoListIgnoresTheHeader", kProxy, "203.0.113.7", kProxy, kRemote, ClientHeaderKind::kHopList,
                   ""},
        ClientCase{"UnparsablePeerAsReported", "fe80::1%4", "203.0.113.7", "fe80::1%4", kRemote},
        // Spellings of a hop.
        ClientCase{"Ipv4Port", kProxy, "203.0.113.7:5678", "203.0.113.7", kHeader},
        ClientCase{"BracketsAndPort", kProxy, "[2001:db8::1]:443", "2001:db8::1", kHeader},
        ClientCase{"BracketsAlone", kProxy, "[2001:db8::1]", "2001:db8::1", kHeader},
        ClientCase{"BareIpv6Canonical", kProxy, "2001:DB8:0:0::1", "2001:db8::1", kHeader},
        ClientCase{"BlanksAndTabs", kProxy, "\t203.0.113.7 ,\t10.0.0.2 ", "203.0.113.7", kHeader},
        ClientCase{"EmptyElementsSkipped", kProxy, "203.0.113.7,,10.0.0.2,", "203.0.113.7", kHeader},
        ClientCase{"TrustedHopWithPort", kProxy, "203.0.113.7, 10.0.0.2:8080", "203.0.113.7", kHeader},
        ClientCase{"PortMissing", kProxy, "203.0.113.7:", kProxy, kRemote},
        ClientCase{"PortTooLong", kProxy, "203.0.113.7:123456", kProxy, kRemote},
        ClientCase{"PortNotDigits", kProxy, "203.0.113.7:http", kProxy, kRemote},
        ClientCase{"BracketUnclosed", kProxy, "[2001:db8::1", kProxy, kRemote},
        ClientCase{"AfterBracketNotPort", kProxy, "[2001:db8::1]x", kProxy, kRemote},
        ClientCase{"BracketedIpv4", kProxy, "[203.0.113.7]", kProxy, kRemote},
        ClientCase{"BlankInsideAnAddress", kProxy, "203.0.113. 7", kProxy, kRemote},
        ClientCase{"ShortFormIpv4", kProxy, "127.1", kProxy, kRemote},
        ClientCase{"LongHop", kProxy, "203.0.113.7, 1111111111111111111111111111111111111111111111111111111111111",
                   kProxy, kRemote},
        // IPv6 proxies and mapped addresses.
        ClientCase{"Ipv6Proxy", "2001:db8:ffff::5", "2001:db8:1::9", "2001:db8:1::9", kHeader},
        ClientCase{"Ipv6ProxyEdge", "2001:db8:fffe:ffff:ffff:ffff:ffff:ffff", "2001:db8:1::9",
                   "2001:db8:fffe:ffff:ffff:ffff:ffff:ffff", kRemote},
        ClientCase{"MappedPeerTrusted", "::ffff:10.0.0.1", "203.0.113.7", "203.0.113.7", kHeader},
        ClientCase{"MappedTrustedHop", kProxy, "203.0.113.7, ::ffff:10.0.0.2", "203.0.113.7", kHeader},
        ClientCase{"MappedClientKeepsItsForm", kProxy, "::FFFF:203.0.113.7", "::ffff:203.0.113.7", kHeader},
        // A single-address header.
        ClientCase{"SingleAddress", kProxy, "203.0.113.7", "203.0.113.7", kHeader, kSingle},
        ClientCase{"SingleTrustedAddressTaken", kProxy, "10.0.0.7", "10.0.0.7", kHeader, kSingle},
        ClientCase{"SingleWithBlanks", kProxy, " 2001:DB8::1 ", "2001:db8::1", kHeader, kSingle},
        ClientCase{"SingleBracketsAndPort", kProxy, "[2001:db8::1]:443", "2001:db8::1", kHeader, kSingle},
        ClientCase{"SingleNotAList", kProxy, "203.0.113.7, 10.0.0.2", kProxy, kRemote, kSingle},
        ClientCase{"SingleEmpty", kProxy, "", kProxy, kRemote, kSingle},
        ClientCase{"SingleGarbage", kProxy, "unknown", kProxy, kRemote, kSingle},
        ClientCase{"SingleFromUntrustedPeer", "198.51.100.1", "203.0.113.7", "198.51.100.1", kRemote, kSingle}),
    [](const ::testing::TestParamInfo<ClientCase>& p) { return std::string(p.param.name); });

// The names are given in lower case and without the colon. Only the hop list header gets the walk
// from the right; the other names tried here are read as one address.
TEST(FindClient, HeaderNameDecidesTheKind) {
  EXPECT_EQ(ClientHeaderKindOf("x-forwarded-for"), ClientHeaderKind::kHopList);
  EXPECT_EQ(ClientHeaderKindOf("cf-connecting-ip"), ClientHeaderKind::kSingleAddress);
  EXPECT_EQ(ClientHeaderKindOf("true-client-ip"), ClientHeaderKind::kSingleAddress);
  // The whole name must match: a longer name that merely begins with x-forwarded-for is not a hop
  // list.
  EXPECT_EQ(ClientHeaderKindOf("x-forwarded-for-not"), ClientHeaderKind::kSingleAddress);
}

TEST(FindClient, RemoteAddrCopiedAsReported) {
  // The limiter keyed on REMOTE_ADDR as the server wrote it: with no proxy
  // in play the text passes unchanged, even a spelling that is not canonical.
  TrustedProxies proxies = Proxies(kList);
  char out[kAddressTextCapacity];
  // The peer's third group is 0, outside 2001:db8:ffff::/48, so it is not trusted and the header's
  // address is left alone.
  EXPECT_EQ(FindClient("2001:DB8:0::7", "203.0.113.7", ClientHeaderKind::kHopList, proxies, out), kRemote);
  EXPECT_STREQ(out, "2001:DB8:0::7");
  // An empty peer text is no error: the output is an empty string, and the source is still the
  // remote address.
  EXPECT_EQ(FindClient("", nullptr, ClientHeaderKind::kHopList, proxies, out), kRemote);
  EXPECT_STREQ(out, "");
}

// ---------------------------------------------------------------- limiter key

struct KeyCase {
  const char* name;
  const char* client;
  // Leading bits of an IPv6 client that make up the key. The cases go from 1 to 128.
  unsigned prefix6;
  // Requests whose keys are equal text share one count in the limiter.
  const char* key;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class LimiterKeyTest : public ::testing::TestWithParam<KeyCase> {};

// Each case expects true, even for a client text that does not parse: such a text becomes the key
// as it stands.
TEST_P(LimiterKeyTest, Keys) {
  const KeyCase& c = GetParam();
  char out[kAddressTextCapacity];
  EXPECT_TRUE(LimiterClientKey(c.client, c.prefix6, out));
  EXPECT_STREQ(out, c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, LimiterKeyTest,
    ::testing::Values(
        // 128, the default: the text as before, byte for byte.
        KeyCase{"Full4", "192.0.2.7", 128, "192.0.2.7"},
        KeyCase{"Full6", "2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
        KeyCase{"FullKeepsSpelling", "2001:DB8::1", 128, "2001:DB8::1"},
        KeyCase{"FullKeepsMapped", "::ffff:192.0.2.7", 128, "::ffff:192.0.2.7"},
        KeyCase{"FullUnparsable", "fe80::1%4", 128, "fe80::1%4"},
        KeyCase{"FullEmpty", "", 128, ""},
        // 64: one key per /64; IPv4 whole.
        KeyCase{"Slash64", "2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::"},
        KeyCase{"Slash64PrivacyNeighbour", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::"},
        KeyCase{"Slash64NextNetwork", "2001:db8:1:3::1", 64, "2001:db8:1:3::"},
        KeyCase{"Slash64OtherSpelling", "2001:DB8:1:2:0:0:0:1", 64, "2001:db8:1:2::"},
        KeyCase{"Slash64Ipv4Whole", "192.0.2.7", 64, "192.0.2.7"},
        KeyCase{"Slash64Ipv4Neighbour", "192.0.2.8", 64, "192.0.2.8"},
        KeyCase{"Slash64MappedIsIpv4", "::ffff:192.0.2.7", 64, "192.0.2.7"},
        KeyCase{"Slash64Unparsable", "unknown", 64, "unknown"},
        // Other lengths cut inside a group.
        KeyCase{"Slash127", "2001:db8::3", 127, "2001:db8::2"},
        KeyCase{"Slash127MappedIsIpv4", "::ffff:192.0.2.7", 127, "192.0.2.7"},
        KeyCase{"Slash48", "2001:db8:1:2::1", 48, "2001:db8:1::"},
        KeyCase{"Slash1High", "8000::1", 1, "8000::"},
        KeyCase{"Slash1Low", "7fff::1", 1, "::"}),
    [](const ::testing::TestParamInfo<KeyCase>& p) { return std::string(p.param.name); });

TEST(LimiterKey, TextTooLongForTheSlotIsRefused) {
  // As many characters as the slot has bytes, which leaves no room for the NUL: the shortest text
  // that does not fit.
  std::string longText(kAddressTextCapacity, 'a');
  char out[kAddressTextCapacity];
  EXPECT_FALSE(LimiterClientKey(longText.c_str(), 128, out));
  // The output is still terminated, but it holds only a cut text. The caller must look at the
  // result before using it as a key, or clients with a common beginning would share one.
  EXPECT_EQ(std::strlen(out), kAddressTextCapacity - 1);
}

// ---------------------------------------------------------------- network

struct NetworkCase {
  const char* name;
  const char* client;
  // The expected text carries its prefix length, so an IPv4 and an IPv6 network cannot be the same
  // text.
  const char* network;  // nullptr: no network
};

void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

class NetworkTextTest : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(NetworkTextTest, Writes) {
  const NetworkCase& c = GetParam();
  char out[kAddressTextCapacity];
  // The result says whether the client has a network at all, which the table expresses by a
  // pointer that is not null.
  EXPECT_EQ(ClientNetworkText(c.client, out), c.network != nullptr);
  // On failure the output must be an empty string, not an untouched buffer.
  EXPECT_STREQ(out, c.network ? c.network : "");
}

INSTANTIATE_TEST_SUITE_P(
    Networks, NetworkTextTest,
    ::testing::Values(NetworkCase{"Ipv4", "192.0.2.7", "192.0.2.0/24"},
                      NetworkCase{"Ipv4LastOfNetwork", "192.0.2.255", "192.0.2.0/24"},
                      NetworkCase{"Ipv4NextNetwork", "192.0.3.0", "192.0.3.0/24"},
                      NetworkCase{"MappedIsIpv4", "::ffff:192.0.2.7", "192.0.2.0/24"},
                      NetworkCase{"Ipv6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                      NetworkCase{"Ipv6Short", "2001:db8::1", "2001:db8::/64"},
                      NetworkCase{"Ipv6UpperCase", "2001:DB8:1:2::FFFF", "2001:db8:1:2::/64"},
                      NetworkCase{"Ipv6FullNetwork", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                  "ffff:ffff:ffff:ffff::/64"},
                      NetworkCase{"Loopback6", "::1", "::/64"},
                      NetworkCase{"Unparsable", "fe80::1%4", nullptr}, NetworkCase{"Empty", "", nullptr}),
    [](const ::testing::TestParamInfo<NetworkCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrano
