// The HMAC-SHA256 test cases of RFC 4231, shared by the Linux tests and the
// Win32 tests run under Wine. Case 5's published value is the first 128 bits
// only; `truncatedTo` says how many leading bytes a case gives.
#pragma once

#include <cstddef>
#include <string>

namespace kestrano::testing {

struct HmacVector {
  const char* name;
  std::string key;
  std::string data;
  const char* macHex;
  size_t truncatedTo;  // bytes of macHex to compare
};

inline std::string Repeat(unsigned char byte, size_t n) { return std::string(n, static_cast<char>(byte)); }

inline std::string Ascending(unsigned char first, unsigned char last) {
  std::string s;
  for (unsigned c = first; c <= last; ++c) s.push_back(static_cast<char>(c));
  return s;
}

inline const HmacVector* Rfc4231Vectors(size_t* count) {
  static const HmacVector vectors[] = {
      {"case1", Repeat(0x0b, 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", 32},
      {"case2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", 32},
      {"case3", Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe", 32},
      {"case4", Ascending(0x01, 0x19), Repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b", 32},
      {"case5", Repeat(0x0c, 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b", 16},
      {"case6", Repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", 32},
      {"case7", Repeat(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", 32},
  };
  *count = sizeof vectors / sizeof vectors[0];
  return vectors;
}

inline std::string ToHex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 15]);
  }
  return s;
}

}  // namespace kestrano::testing
