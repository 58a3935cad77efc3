// The MD5 digest: the test suite of RFC 1321, the lengths around the block
// and padding boundaries, and the hexadecimal form.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "inspect/digest.h"

namespace kestrano {
namespace {

struct DigestCase {
  const char* name;
  std::string text;
  const char* hex;
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

// Letters a..z repeated up to `n` bytes.
std::string Alphabet(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

const DigestCase kDigestCases[] = {
    // RFC 1321, appendix A.5.
    {"RfcEmpty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"RfcA", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"RfcAbc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"RfcMessageDigest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"RfcAlphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"RfcAlphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"RfcDigits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // Around the padding: 55 bytes leave room for the length in one block,
    // 56 do not; 64 and 128 are whole blocks.
    {"Length55", Alphabet(55), "0d7ae056b2f015cd7dc67494efd658f1"},
    {"Length56", Alphabet(56), "31fcfb5165169eb55898e7e4cf34d19a"},
    {"Length57", Alphabet(57), "fd62afaf3aa1e2a52882cb464f5ccc4d"},
    {"Length63", Alphabet(63), "1b30c0670c15e7da3c2ba7bce77ebe99"},
    {"Length64", Alphabet(64), "a2eaf6295c32adc403865fd96a2f182b"},
    {"Length65", Alphabet(65), "eba2cce0ca8df47e62414a736b3105a2"},
    {"Length119", Alphabet(119), "b05187e08da41fa3ef16bd56afaafd99"},
    {"Length120", Alphabet(120), "62af9b597a9f55e16ab2b897387fc052"},
    {"Length127", Alphabet(127), "f41f37f8b5a7782d5cfeafc43e3d3c1c"},
    {"Length128", Alphabet(128), "3e8c1ccbd71838ef3df4b72e57fb9bf6"},
    {"Length1000", Alphabet(1000), "303fb697b589019cb3edba04b794e575"},
    // Bytes above 0x7f and a NUL inside: nothing is sign-extended or cut.
    {"EveryByteValue", AllBytes(), "e2c865db4162bed963bfaa9ef6ac18f0"},
};

class DigestHexTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(DigestHexTest, MatchesTheReferenceDigest) {
  const DigestCase& c = GetParam();
  char hex[kDigestHexCapacity];
  std::memset(hex, 'x', sizeof hex);
  DigestHex(c.text.data(), c.text.size(), hex);
  EXPECT_STREQ(hex, c.hex);

  // The raw bytes are the hexadecimal form, two digits per byte, in order.
  uint8_t raw[16];
  Md5(c.text.data(), c.text.size(), raw);
  for (int i = 0; i < 16; ++i) {
    unsigned expected = static_cast<unsigned>(std::stoul(std::string(c.hex + 2 * i, 2), nullptr, 16));
    EXPECT_EQ(raw[i], expected) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Md5, DigestHexTest, ::testing::ValuesIn(kDigestCases),
                         [](const ::testing::TestParamInfo<DigestCase>& p) { return std::string(p.param.name); });

TEST(DigestHex, ReadsExactlyTheGivenLength) {
  // The length decides, not a NUL: "abc" within a longer text, and a text
  // that the length cuts before its end.
  const char text[] = "abcdef";
  char hex[kDigestHexCapacity];
  DigestHex(text, 3, hex);
  EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  DigestHex(text, 0, hex);
  EXPECT_STREQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
  // Unaligned input: the same bytes one past an odd address.
  std::string shifted = "x" + Alphabet(65);
  DigestHex(shifted.data() + 1, 65, hex);
  EXPECT_STREQ(hex, "eba2cce0ca8df47e62414a736b3105a2");
}

}  // namespace
}  // namespace kestrano
