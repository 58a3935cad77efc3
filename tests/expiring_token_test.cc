// The expiring-link decision against links signed independently: every
// signature below was computed with Python's hmac module from the message
// PATH "\n" EXPIRES "\n" BINDING, not with the code under test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "inspect/expiring_token.h"
#include "platform/platform.h"

namespace kestrano {
namespace {

using Result = ExpiringTokenResult;

// Ten decimal digits, the width the token's form demands, so a case gets nine with kE.substr(1)
// and eleven with "0" + kE. The signatures over this expiry are fixed text and have to be
// recomputed if it changes.
constexpr platform::CalendarTime kExpires = 1715086800;  // 2024-05-07T13:00:00Z
constexpr const char kKey[] = "Site Token Key";
constexpr const char kOldKey[] = "Old Token Key";

// /pics/cat.JPG?size=2 for 192.0.2.7 under kKey.
constexpr const char kCatSig[] = "cf5f9de1f147acd690e33431e13e76a4";
// /dl/my_file_v2.pdf bound to nothing, under kKey.
constexpr const char kUnderscoreSig[] = "1a7213d8d7fa6417fcfc419e84e75783";
// /d/a.PDF for 2001:db8:1:2::/64 under kKey.
constexpr const char kNet6Sig[] = "391dff202b1efaa219f9c93b496ff800";
// /d/a.pdf for 192.0.2.0/24 under kOldKey, and under "Other Key".
constexpr const char kOldSig[] = "abb4d31c2629b7ec6f4f4479109ce84a";
// No case passes "Other Key" as key or oldKey, so this well-formed signature has to be refused. It
// also serves as the forged one for /pics/cat.
constexpr const char kUnknownSig[] = "1f1dac8d83001221aedbccc3f40c71b6";
// /d/a.pdf bound to nothing under the empty key.
constexpr const char kEmptyKeySig[] = "0a6cf46b4d59186f6c4ccb1e1d004e42";
// /d/a.pdf?x=1?y bound to nothing under kKey: only the first "?" cuts.
constexpr const char kTwoMarksSig[] = "c9aaae33c27e6f7602b30db1c1a40ced";
// /d/a.pdf bound to nothing under kKey, expiring 9999999999.
constexpr const char kLastSecondSig[] = "86ea62d7c82581994723bd32766da7a9";

// Puts the token between the name and its extension: Link("/d/a", "9999999999", kLastSecondSig,
// ".pdf") gives "/d/a_9999999999_" + kLastSecondSig + ".pdf". Nothing is checked here, so cases
// can pass digits and signatures of the wrong length or letter case.
std::string Link(const std::string& before, const std::string& expires, const std::string& sig,
                 const std::string& after) {
  return before + "_" + expires + "_" + sig + after;
}

// One link with the settings it is checked under. The url is an owned string because Link builds
// it at run time; the pointers refer to literals and constant arrays that outlive the tests.
struct Case {
  const char* name;
  std::string url;
  const char* binding;
  const char* key;
  const char* oldKey;
  platform::CalendarTime now;
  // Seconds of grace after the expiry, with the last one included. With 60, the link for
  // 1715086800 still passes at 1715086860 and is expired at 1715086861.
  int64_t skew;
  Result result;
  // The URL with the token removed and the extension in lower case; nullptr in the refused cases,
  // where the test does not read it.
  const char* rewritten;  // on kValid
};

class ExpiringTokenTest : public ::testing::TestWithParam<Case> {
 protected:
  // Runs once before the first case of this suite. Tests under the plain ExpiringToken name belong
  // to another suite and do not get this call.
  static void SetUpTestSuite() { ASSERT_TRUE(platform::LoadTokenCrypto()); }
};

// Runs one table row through CheckExpiringToken and compares the decision, then the output buffer,
// which has to hold the rewritten URL on success and its old text otherwise.
TEST_P(ExpiringTokenTest, Decides) {
  const Case& c = GetParam();
  ExpiringTokenInput input;
  // The input points into the case's own string, which the test framework keeps alive for the
  // whole test, and the length travels separately.
  input.url = c.url.data();
  input.urlLength = c.url.size();
  input.binding = c.binding;
  input.key = c.key;
  input.oldKey = c.oldKey;
  input.now = c.now;
  input.skew = c.skew;
  // Room for the longest URL and its NUL, so size is not a reason for refusal here. The starting
  // text shows whether a refused link wrote to the buffer.
  char rewritten[kExpiringUrlMax + 1] = "untouched";
  size_t length = 0;
  EXPECT_EQ(CheckExpiringToken(input, rewritten, sizeof rewritten, &length), c.result);
  if (c.result == Result::kValid) {
    EXPECT_STREQ(rewritten, c.rewritten);
    // The reported length leaves out the NUL: "/pics/cat.jpg?size=2" gives 20.
    EXPECT_EQ(length, std::strlen(c.rewritten));
  } else {
    EXPECT_STREQ(rewritten, "untouched");
  }
}

// Strings at namespace scope in one file are initialised in the order they are defined, so kE has
// to stay above kCat, which is built from it.
const std::string kE = std::to_string(kExpires);
const std::string kCat = Link("/pics/cat", kE, kCatSig, ".JPG?size=2");

// The rows show the order of decisions: a malformed token gives kNoToken, a well-formed one with a
// wrong signature gives kBadSignature even when late, and the expiry counts after that. Each
// refused row should depart from a good link in the one point it tests, or another check may
// produce the result. The lambda at the end turns each name into part of the test's name, so names
// have to be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Links, ExpiringTokenTest,
    ::testing::Values(
        // Time: before, at and past the expiry, within and beyond the skew.
        Case{"before", kCat, "192.0.2.7", kKey, "", kExpires - 3600, 60, Result::kValid, "/pics/cat.jpg?size=2"},
        Case{"at", kCat, "192.0.2.7", kKey, "", kExpires, 60, Result::kValid, "/pics/cat.jpg?size=2"},
        Case{"skew_last", kCat, "192.0.2.7", kKey, "", kExpires + 60, 60, Result::kValid, "/pics/cat.jpg?size=2"},
        Case{"skew_past", kCat, "192.0.2.7", kKey, "", kExpires + 61, 60, Result::kExpired, nullptr},
        Case{"no_skew", kCat, "192.0.2.7", kKey, "", kExpires + 1, 0, Result::kExpired, nullptr},
        Case{"long_ago", kCat, "192.0.2.7", kKey, "", kExpires + 86400 * 365, 60, Result::kExpired, nullptr},
        Case{"last_second", Link("/d/a", "9999999999", kLastSecondSig, ".pdf"), "", kKey, "", kExpires, 60,
             Result::kValid, "/d/a.pdf"},
        // The signature is checked first: a forged expired link is forged.
        Case{"forged_expired", Link("/pics/cat", kE, kUnknownSig, ".JPG?size=2"), "192.0.2.7", kKey, "",
             kExpires + 86400, 60, Result::kBadSignature, nullptr},
        // What the signature covers.
        Case{"wrong_name", Link("/pics/dog", kE, kCatSig, ".JPG?size=2"), "192.0.2.7", kKey, "", kExpires, 60,
             Result::kBadSignature, nullptr},
        Case{"wrong_directory", Link("/img/cat", kE, kCatSig, ".JPG?size=2"), "192.0.2.7", kKey, "", kExpires, 60,
             Result::kBadSignature, nullptr},
        Case{"changed_query", Link("/pics/cat", kE, kCatSig, ".JPG?size=3"), "192.0.2.7", kKey, "", kExpires, 60,
             Result::kBadSignature, nullptr},
        Case{"dropped_query", Link("/pics/cat", kE, kCatSig, ".JPG"), "192.0.2.7", kKey, "", kExpires, 60,
             Result::kBadSignature, nullptr},
        Case{"extension_case", Link("/pics/cat", kE, kCatSig, ".jpg?size=2"), "192.0.2.7", kKey, "", kExpires, 60,
             Result::kBadSignature, nullptr},
        Case{"changed_expiry", Link("/pics/cat", std::to_string(kExpires + 3600), kCatSig, ".JPG?size=2"),
             "192.0.2.7", kKey, "", kExpires, 60, Result::kBadSignature, nullptr},
        Case{"other_address", kCat, "192.0.2.8", kKey, "", kExpires, 60, Result::kBadSignature, nullptr},
        Case{"unbound_check", kCat, "", kKey, "", kExpires, 60, Result::kBadSignature, nullptr},
        Case{"two_marks", Link("/d/a", kE, kTwoMarksSig, ".pdf?x=1?y"), "", kKey, "", kExpires, 60, Result::kValid,
             "/d/a.pdf?x=1?y"},
        // The form: hexadecimal in lower case only, exactly 10 and 32 digits.
        Case{"upper_hex", Link("/pics/cat", kE, "CF5F9DE1F147ACD690E33431E13E76A4", ".JPG?size=2"), "192.0.2.7",
             kKey, "", kExpires, 60, Result::kNoToken, nullptr},
        Case{"one_upper_digit", Link("/pics/cat", kE, "cf5f9de1f147acd690e33431e13e76A4", ".JPG?size=2"),
             "192.0.2.7", kKey, "", kExpires, 60, Result::kNoToken, nullptr},
        Case{"nine_digits", Link("/pics/cat", kE.substr(1), kCatSig, ".JPG?size=2"), "192.0.2.7", kKey, "",
             kExpires, 60, Result::kNoToken, nullptr},
        Case{"eleven_digits", Link("/pics/cat", "0" + kE, kCatSig, ".JPG?size=2"), "192.0.2.7", kKey, "", kExpires,
             60, Result::kNoToken, nullptr},
        Case{"sig_31", Link("/pics/cat", kE, std::string(kCatSig).substr(1), ".JPG?size=2"), "192.0.2.7", kKey, "",
             kExpires, 60, Result::kNoToken, nullptr},
        Case{"sig_33", Link("/pics/cat", kE, std::string("0") + kCatSig, ".JPG?size=2"), "192.0.2.7", kKey, "",
             kExpires, 60, Result::kNoToken, nullptr},
        Case{"no_extension", "/pics/cat_" + kE + "_" + kCatSig, "192.0.2.7", kKey, "", kExpires, 60,
             Result::kNoToken, nullptr},
        Case{"token_in_directory", Link("/pics/cat", kE, kCatSig, ".JPG/file?size=2"), "192.0.2.7", kKey, "",
             kExpires, 60, Result::kNoToken, nullptr},
        Case{"no_leading_byte", Link("", kE, kCatSig, ".JPG"), "", kKey, "", kExpires, 60, Result::kNoToken,
             nullptr},
        // Names with "_" of their own, and a network binding.
        Case{"underscores", Link("/dl/my_file_v2", kE, kUnderscoreSig, ".pdf"), "", kKey, "", kExpires, 60,
             Result::kValid, "/dl/my_file_v2.pdf"},
        Case{"net6", Link("/d/a", kE, kNet6Sig, ".PDF"), "2001:db8:1:2::/64", kKey, "", kExpires, 60,
             Result::kValid, "/d/a.pdf"},
        Case{"net6_other", Link("/d/a", kE, kNet6Sig, ".PDF"), "2001:db8:1:3::/64", kKey, "", kExpires, 60,
             Result::kBadSignature, nullptr},
        // Keys: the old one while rotating, never an unknown or an empty one.
        Case{"old_key", Link("/d/a", kE, kOldSig, ".pdf"), "192.0.2.0/24", kKey, kOldKey, kExpires, 60,
             Result::kValid, "/d/a.pdf"},
        Case{"old_key_expired", Link("/d/a", kE, kOldSig, ".pdf"), "192.0.2.0/24", kKey, kOldKey, kExpires + 61, 60,
             Result::kExpired, nullptr},
        Case{"old_key_only_as_old", Link("/d/a", kE, kOldSig, ".pdf"), "192.0.2.0/24", kKey, "", kExpires, 60,
             Result::kBadSignature, nullptr},
        Case{"old_key_as_key", Link("/d/a", kE, kOldSig, ".pdf"), "192.0.2.0/24", kOldKey, "", kExpires, 60,
             Result::kValid, "/d/a.pdf"},
        Case{"unknown_key", Link("/d/a", kE, kUnknownSig, ".pdf"), "192.0.2.0/24", kKey, kOldKey, kExpires, 60,
             Result::kBadSignature, nullptr},
        Case{"empty_key_never_tried", Link("/d/a", kE, kEmptyKeySig, ".pdf"), "", "", "", kExpires, 60,
             Result::kBadSignature, nullptr},
        Case{"empty_key_not_old", Link("/d/a", kE, kEmptyKeySig, ".pdf"), "", kKey, "", kExpires, 60,
             Result::kBadSignature, nullptr}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Directory and file name carry underscores and digits of their own, and the query has a dot. A
// search from the left, or one that ran into the query, would cut in the wrong place.
TEST(ExpiringToken, FindsTheTokenFromTheRightOfTheName) {
  std::string url = Link("/a_1_b/x_2024", kE, kCatSig, ".Tar?q=1.2");
  ExpiringTokenParts parts;
  ASSERT_TRUE(FindExpiringToken(url.data(), url.size(), &parts));
  // tokenStart is the index of the "_" before the expiry, here 13. The token takes 1 + 10 + 1 + 32
  // = 44 characters, which puts dot at 57 and pathEnd at 61.
  EXPECT_EQ(url.substr(0, parts.tokenStart), "/a_1_b/x_2024");
  // The finder reports the extension as it was spelled. The signature covers that spelling, so it
  // must not be lower-cased at this stage.
  EXPECT_EQ(url.substr(parts.dot, parts.pathEnd - parts.dot), ".Tar");
  EXPECT_EQ(url.substr(parts.pathEnd), "?q=1.2");
  EXPECT_EQ(parts.expires, kExpires);
  // The signature is read by its fixed count of 32, since in the URL the extension follows it
  // directly.
  EXPECT_EQ(std::string(parts.signature, 32), kCatSig);
}

TEST(ExpiringToken, BuildsTheMessageWithinItsBuffer) {
  char message[kExpiringMessageCapacity];
  size_t length = 0;
  // The URL has 10 bytes and the binding 12, so the message is 10 + 1 + 10 + 1 + 12 = 34 bytes. It
  // is compared by length, not as a terminated string.
  ASSERT_TRUE(BuildExpiringMessage("/d/a.pdf?x", 10, "1715086800", "192.0.2.0/24", 12, message, &length));
  EXPECT_EQ(std::string(message, length), "/d/a.pdf?x\n1715086800\n192.0.2.0/24");
  // Both variable parts at their limits at once: the largest message the buffer has to hold.
  std::string longest(kExpiringUrlMax, 'a');
  std::string binding(kExpiringBindingMax, 'b');
  EXPECT_TRUE(BuildExpiringMessage(longest.data(), longest.size(), "1715086800", binding.data(), binding.size(),
                                   message, &length));
  // The 12 is the ten digits of the expiry and the two newlines.
  EXPECT_EQ(length, kExpiringUrlMax + 12 + kExpiringBindingMax);
  // One byte more in the binding refuses the whole message. A shortened binding would sign
  // something other than what the caller asked about.
  EXPECT_FALSE(BuildExpiringMessage(longest.data(), longest.size(), "1715086800", (binding + "b").data(),
                                    binding.size() + 1, message, &length));
}

TEST(ExpiringToken, TooLongOrTooSmallIsNeverValid) {
  // Loaded here because this test does not use the ExpiringTokenTest fixture and may be run alone.
  ASSERT_TRUE(platform::LoadTokenCrypto());
  ExpiringTokenInput input;
  input.url = kCat.data();
  input.urlLength = kCat.size();
  input.binding = "192.0.2.7";
  input.key = kKey;
  // Exactly at the expiry, which still counts as in time, so the refusals below come from sizes
  // and not from the clock.
  input.now = kExpires;
  char small[20];  // "/pics/cat.jpg?size=2" needs 21 with its NUL
  size_t length = 0;
  // A correctly signed link is still refused when its rewritten URL does not fit, and the caller
  // sees the same result as for a forgery.
  EXPECT_EQ(CheckExpiringToken(input, small, sizeof small, &length), Result::kBadSignature);
  // 20 characters and the NUL fill this exactly, which fixes the boundary between 20 and 21 bytes.
  char exact[21];
  EXPECT_EQ(CheckExpiringToken(input, exact, sizeof exact, &length), Result::kValid);
  EXPECT_STREQ(exact, "/pics/cat.jpg?size=2");

  // A binding longer than any address or network is refused, not cut.
  std::string binding = "192.0.2.7" + std::string(kExpiringBindingMax, ' ');
  // The binding is passed without a length, so it needs c_str(). Its first nine characters are the
  // right address, yet the whole text is over the limit by nine.
  input.binding = binding.c_str();
  EXPECT_EQ(CheckExpiringToken(input, exact, sizeof exact, &length), Result::kBadSignature);

  // A URL past the longest the filter inspects has no token to read.
  std::string longUrl = std::string(kExpiringUrlMax, 'a') + kCat;
  // The tail is a correctly signed link, so a search from the right would find a token if the
  // length were not tested. Pointer and length have to change together.
  input.url = longUrl.data();
  input.urlLength = longUrl.size();
  // Back to the right address, so the overlong binding cannot be what refuses this URL.
  input.binding = "192.0.2.7";
  char big[2048];
  EXPECT_EQ(CheckExpiringToken(input, big, sizeof big, &length), Result::kNoToken);
}

}  // namespace
}  // namespace kestrano
