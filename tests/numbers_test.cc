// The one number reader and digit writer (base/numbers.h): its edge rules
// once, and what every numeric option and number-bearing list entry or URL
// part makes of the same edges through loading.
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "config/settings.h"
#include "test_support.h"

namespace kestrano {
namespace {

// ------------------------------------------------------------ the reader

struct ReadCase {
  // The suite uses this as the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  NumberForm form;
  const char* text;
  std::optional<int64_t> read;  // nullopt: refused
};

// The default form takes bare digits: no sign, no blanks, nothing after them. Leading zeros pass,
// so "007" is 7, and the cases read up to the largest int64_t and refuse the number after it.
constexpr NumberForm kPlain{};
constexpr NumberForm kBlanks{.blanksBefore = true, .blanksAfter = true};
// This form and kHeld differ only in `held`, which decides what a number out of range becomes:
// "101" is refused here, while kHeld reads it as 100.
constexpr NumberForm kSigned{.sign = true, .lowest = -100, .highest = 100};
constexpr NumberForm kHeld{.sign = true, .lowest = -100, .highest = 100, .held = true};
constexpr NumberForm kNoZeros{.leadingZeros = false};
// The most lenient form: it stops at the first byte that is no digit and gives 0 when there are no
// digits at all. So " -12abc" is -12 and a lone "-" is 0, and a number too large even for int64_t
// ends at the 32-bit bound.
constexpr NumberForm kPrefix{.blanksBefore = true, .sign = true, .restIgnored = true, .noDigitsIsZero = true,
                             .lowest = INT32_MIN, .highest = INT32_MAX, .held = true};
// The limit counts the digits written, not the size of the number: "0001" is refused for its four
// digits although its value is 1.
constexpr NumberForm kThreeDigits{.maxDigits = 3};

// Many rows come in pairs that give the same edge to two forms, one that takes it and one that
// does not. A change to one rule of the reader should therefore show up as a few named rows.
const ReadCase kReadCases[] = {
    {"PlainDigits", kPlain, "42", 42},
    {"EmptyIsRefused", kPlain, "", std::nullopt},
    {"EmptyIsZeroWhenAsked", kPrefix, "", 0},
    {"SignOnlyIsNoDigits", kPrefix, "-", 0},
    {"SignRefusedUnlessTaken", kPlain, "+4", std::nullopt},
    {"PlusTaken", kSigned, "+4", 4},
    {"MinusTaken", kSigned, "-4", -4},
    {"TwoSignsRefused", kSigned, "--4", std::nullopt},
    {"BlankBeforeRefusedUnlessTaken", kPlain, " 4", std::nullopt},
    {"BlankAfterRefusedUnlessTaken", kPlain, "4 ", std::nullopt},
    {"BlanksAroundTaken", kBlanks, "  4  ", 4},
    {"BlankInsideRefused", kBlanks, "4 4", std::nullopt},
    {"TabIsNoBlank", kBlanks, "\t4", std::nullopt},
    {"OnlyBlanksIsEmpty", kBlanks, "   ", std::nullopt},
    {"LeadingZerosTaken", kPlain, "007", 7},
    {"LeadingZerosRefusedWhenAsked", kNoZeros, "07", std::nullopt},
    {"LoneZeroIsNoLeadingZero", kNoZeros, "0", 0},
    {"RestRefused", kPlain, "4x", std::nullopt},
    {"RestIgnoredWhenAsked", kPrefix, " -12abc", -12},
    {"AboveRefused", kSigned, "101", std::nullopt},
    {"BelowRefused", kSigned, "-101", std::nullopt},
    {"AboveHeld", kHeld, "101", 100},
    {"BelowHeld", kHeld, "-101", -100},
    {"Int64MaxRead", kPlain, "9223372036854775807", INT64_MAX},
    {"PastInt64Refused", kPlain, "9223372036854775808", std::nullopt},
    {"FarPastInt64Held", kPrefix, "99999999999999999999999999", INT32_MAX},
    {"FarBelowInt64Held", kPrefix, "-99999999999999999999999999", INT32_MIN},
    {"MaxDigitsTaken", kThreeDigits, "999", 999},
    {"PastMaxDigitsRefused", kThreeDigits, "0001", std::nullopt},
};

class ReadNumberTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadNumberTest, ReadsByItsForm) {
  const ReadCase& c = GetParam();
  // A marker that no row of the table reads as its number, so an `out` that was written to by a
  // refused read cannot go unnoticed.
  int64_t out = 12345;
  bool ok = ReadNumber(c.text, c.form, &out);
  // An assertion that ends the test, since the value check below means something different for a
  // read text than for a refused one.
  ASSERT_EQ(ok, c.read.has_value());
  EXPECT_EQ(out, c.read.value_or(12345));  // a refused text leaves `out` as it was
}

INSTANTIATE_TEST_SUITE_P(Edges, ReadNumberTest, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

// A length bounds the text: a digit past it is not read.
TEST(ReadNumber, ReadsOnlyTheGivenBytes) {
  int64_t out = 0;
  // With a length of 2 the reader sees "12" and then the end. The "3" behind it must not count as
  // trailing text either, because kPlain would refuse the whole number for that.
  ASSERT_TRUE(ReadNumber("12345", 2, kPlain, &out));
  EXPECT_EQ(out, 12);
}

// ------------------------------------------------------------ the writer

TEST(AppendDecimal, WritesDigitsWidthAndSign) {
  struct Case {
    int64_t value;
    size_t width;
    const char* text;
  };
  // The width is a least number of digits and leaves the sign out: -5 at width 2 is "-05", and
  // 12345 at width 2 keeps all five digits. INT64_MIN is here because its magnitude,
  // 9223372036854775808, does not fit in an int64_t and a plain negation would overflow.
  const Case cases[] = {
      {0, 0, "0"},     {7, 2, "07"},     {2024, 4, "2024"}, {12345, 2, "12345"},
      {-5, 2, "-05"},  {-1, 0, "-1"},    {INT64_MAX, 0, "9223372036854775807"},
      {INT64_MIN, 0, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    TextBuilder b(buffer, sizeof buffer);
    ASSERT_TRUE(AppendDecimal(b, c.value, c.width));
    EXPECT_STREQ(buffer, c.text) << c.value << " width " << c.width;
  }
  // Three bytes hold two characters and the NUL, so the three digits of 123 are one too many and
  // the writer has to report it.
  char small[3];
  TextBuilder tight(small, sizeof small);
  EXPECT_FALSE(AppendDecimal(tight, 123));
}

// ------------------------------------------------------------ the options

// What each numeric option makes of a value through loading: the same
// edges (a sign, leading zeros, blanks, overflow, empty, trailing text) are
// taken or refused option by option as they always were.
struct OptionValueCase {
  const char* name;
  // The whole option text, which may be several lines: the store rows put kStore, with its line
  // end, in front of the option they test.
  std::string lines;
  // A plain function pointer that widens every setting to int64_t, so that numbers, counts and
  // flags of different types share one table.
  int64_t (*read)(const Settings&);
  int64_t expected;
};

int64_t ThreadCount(const Settings& s) { return s.threadcount; }
int64_t TokenSkew(const Settings& s) { return s.tokenskew; }
int64_t Prefix6(const Settings& s) { return s.threadprefix6; }
int64_t ClientMax(const Settings& s) { return s.threadclientmax; }
int64_t StoreTimeout(const Settings& s) { return s.threadStore.timeoutMs; }
int64_t StoreLease(const Settings& s) { return s.threadStore.leaseSeconds; }
int64_t StorePool(const Settings& s) { return s.threadStore.poolSize; }
// The bits of an entry are seen only through the size of the list: 1 when the entry was taken, 0
// when a bad one emptied the list.
int64_t Proxies(const Settings& s) { return static_cast<int64_t>(s.trustedProxies.count); }
// A flag read as 1 or 0. The rows with a bad port or database use it, because a refused store URL
// has no number to compare.
int64_t StoreValid(const Settings& s) { return s.threadStore.valid ? 1 : 0; }
int64_t StorePort(const Settings& s) { return s.threadStore.url.port; }
int64_t StoreDb(const Settings& s) { return s.threadStore.url.db; }

// This must stand above kOptionValues: the rows build their text from it while the table is
// initialised, and objects of one source file are initialised in the order they are written.
const std::string kStore = ";--threadstore=redis://h\n";

// An option answers a bad value in one of two ways, and the rows keep them apart. Some hold the
// number at a bound, as a lease of 3 becomes 5 and one of 100000 becomes 86400. Others drop it for
// a fixed value, as a prefix of 129 becomes 128 and a ten-digit client maximum becomes 100, even
// 0000000001.
const OptionValueCase kOptionValues[] = {
    // threadcount: blanks before, a sign, digits up to any other byte; below 1 is 1.
    {"CountPlain", ";--threadcount=3", ThreadCount, 3},
    {"CountBlankAndPlus", ";--threadcount= +3", ThreadCount, 3},
    {"CountNegative", ";--threadcount=-3", ThreadCount, 1},
    {"CountTrailingText", ";--threadcount=3 slots", ThreadCount, 3},
    {"CountLeadingZeros", ";--threadcount=007", ThreadCount, 7},
    {"CountEmpty", ";--threadcount=", ThreadCount, 1},
    {"CountTab", ";--threadcount=\t3", ThreadCount, 1},
    {"CountHuge", ";--threadcount=99999999999", ThreadCount, INT32_MAX},
    // tokenskew: the same reading, a negative number is 0.
    {"SkewPlain", ";--tokenskew=120", TokenSkew, 120},
    {"SkewNegative", ";--tokenskew=-5", TokenSkew, 0},
    {"SkewUnit", ";--tokenskew=5s", TokenSkew, 5},
    {"SkewHuge", ";--tokenskew=99999999999", TokenSkew, INT32_MAX},
    // threadprefix6: 1 to 9 digits with blanks around, 1..128, else 128.
    {"PrefixPlain", ";--threadprefix6=64", Prefix6, 64},
    {"PrefixBlanks", ";--threadprefix6= 64 ", Prefix6, 64},
    {"PrefixLeadingZero", ";--threadprefix6=064", Prefix6, 64},
    {"PrefixZero", ";--threadprefix6=0", Prefix6, 128},
    {"PrefixPast", ";--threadprefix6=129", Prefix6, 128},
    {"PrefixPlus", ";--threadprefix6=+64", Prefix6, 128},
    {"PrefixBlankInside", ";--threadprefix6=6 4", Prefix6, 128},
    // threadclientmax: the same digits, 0 and up, else 100.
    {"ClientMaxZero", ";--threadclientmax=0", ClientMax, 0},
    {"ClientMaxNineDigits", ";--threadclientmax=999999999", ClientMax, 999999999},
    {"ClientMaxTenDigits", ";--threadclientmax=1000000000", ClientMax, 100},
    {"ClientMaxTenDigitsWithZeros", ";--threadclientmax=0000000001", ClientMax, 100},
    {"ClientMaxNegative", ";--threadclientmax=-1", ClientMax, 100},
    // threadstoretimeout: blanks before only, no sign, held at 600000; else 50.
    {"TimeoutPlain", kStore + ";--threadstoretimeout=200", StoreTimeout, 200},
    {"TimeoutBlankBefore", kStore + ";--threadstoretimeout= 200", StoreTimeout, 200},
    {"TimeoutBlankAfter", kStore + ";--threadstoretimeout=200 ", StoreTimeout, 50},
    {"TimeoutZero", kStore + ";--threadstoretimeout=0", StoreTimeout, 50},
    {"TimeoutHuge", kStore + ";--threadstoretimeout=99999999999999999999999", StoreTimeout, 600000},
    {"TimeoutPlus", kStore + ";--threadstoretimeout=+200", StoreTimeout, 50},
    // threadstorelease: held between 5 and 86400; not a number is 60.
    {"LeaseShort", kStore + ";--threadstorelease=3", StoreLease, 5},
    {"LeaseLong", kStore + ";--threadstorelease=100000", StoreLease, 86400},
    {"LeaseText", kStore + ";--threadstorelease=x", StoreLease, 60},
    // threadstorepool: held at 1024, 0 is the default 32.
    {"PoolZero", kStore + ";--threadstorepool=0", StorePool, 32},
    {"PoolPast", kStore + ";--threadstorepool=2000", StorePool, 1024},
    {"PoolLeadingZero", kStore + ";--threadstorepool=01", StorePool, 1},
    // trustedproxy's bits: 0..32 (0..128), no leading zeros, else the list is emptied.
    {"BitsPlain", ";--trustedproxy=10.0.0.0/8", Proxies, 1},
    {"BitsZero", ";--trustedproxy=10.0.0.0/0", Proxies, 1},
    {"BitsLeadingZero", ";--trustedproxy=10.0.0.0/08", Proxies, 0},
    {"BitsPast", ";--trustedproxy=10.0.0.0/33", Proxies, 0},
    {"BitsEmpty", ";--trustedproxy=10.0.0.0/", Proxies, 0},
    {"BitsSix128", ";--trustedproxy=2001:db8::/128", Proxies, 1},
    {"BitsSixFourDigits", ";--trustedproxy=2001:db8::/0128", Proxies, 0},
    // The store URL's port (1..65535) and database (below 2^31), leading zeros taken.
    {"PortLeadingZero", ";--threadstore=redis://h:06379", StorePort, 6379},
    {"PortHighest", ";--threadstore=redis://h:65535", StorePort, 65535},
    {"PortPast", ";--threadstore=redis://h:65536", StoreValid, 0},
    {"PortZero", ";--threadstore=redis://h:0", StoreValid, 0},
    {"PortEmpty", ";--threadstore=redis://h:", StoreValid, 0},
    {"PortPlus", ";--threadstore=redis://h:+1", StoreValid, 0},
    {"DbHighest", ";--threadstore=redis://h/2147483647", StoreDb, 2147483647},
    {"DbPast", ";--threadstore=redis://h/2147483648", StoreValid, 0},
};

class OptionValueTest : public ::testing::TestWithParam<OptionValueCase> {};

TEST_P(OptionValueTest, KeepsWhatTheOptionTakes) {
  const OptionValueCase& c = GetParam();
  // Loading a threadcount line also writes to the debugger. The capture takes those lines, and
  // this test does not look at them.
  testing::DebugCapture quiet;
  Settings s;
  // The defaults go in before the text is loaded, because a row whose value is refused may expect
  // the default to be still there.
  ApplyDefaults(&s);
  testing::LoadSettings(&s, c.lines);
  EXPECT_EQ(c.read(s), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Options, OptionValueTest, ::testing::ValuesIn(kOptionValues),
                         [](const ::testing::TestParamInfo<OptionValueCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrano
