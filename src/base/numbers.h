// Decimal numbers in text: the one reader every option, list entry and URL
// part is read by, and the one writer of digits. Each caller states the
// form it takes (NumberForm) instead of writing its own loop, so that an
// edge (a sign, a leading zero, a blank, an overflow, an empty text) is
// decided in one place and tested there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/bounded_text.h"

namespace kestrano {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// What a text must look like to be read as a number, and what becomes of
// one out of range. Blanks are spaces only (a tab is text).
struct NumberForm {
  bool blanksBefore = false;  // spaces before the sign or digits are skipped
  bool blanksAfter = false;   // spaces after the digits are skipped
  bool sign = false;          // an optional '+' or '-' before the digits
  bool leadingZeros = true;   // false: a number of two or more digits may not begin with 0
  // The digits end at the first other byte, which ends the reading: the rest
  // is ignored instead of refusing the text.
  bool restIgnored = false;
  bool noDigitsIsZero = false;  // a text without digits is 0 instead of refused
  size_t maxDigits = 0;         // more digits than this are refused; 0: any number
  int64_t lowest = 0;
  int64_t highest = INT64_MAX;
  bool held = false;  // a value out of [lowest, highest] is held at the end it passed; else refused
};

// Reads the `length` bytes of `text` by `form`. False when the text is
// refused; `*out` is then unchanged.
constexpr bool ReadNumber(const char* text, size_t length, const NumberForm& form, int64_t* out) {
  size_t i = 0;
  if (form.blanksBefore)
    while (i < length && text[i] == ' ') ++i;
  bool negative = false;
  if (form.sign && i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t first = i;
  // The magnitude, held just past INT64_MAX so that it never wraps.
  constexpr uint64_t kCeiling = static_cast<uint64_t>(INT64_MAX) + 1;
  uint64_t magnitude = 0;
  for (; i < length && IsDigit(text[i]); ++i) {
    if (form.maxDigits != 0 && i - first == form.maxDigits) return false;
    if (magnitude < kCeiling) {
      magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
      if (magnitude > kCeiling) magnitude = kCeiling;
    }
  }
  const size_t digits = i - first;
  if (!form.restIgnored) {
    if (form.blanksAfter)
      while (i < length && text[i] == ' ') ++i;
    if (i != length) return false;
  }
  if (digits == 0) {
    if (!form.noDigitsIsZero) return false;
    *out = 0;
    return true;
  }
  if (!form.leadingZeros && digits > 1 && text[first] == '0') return false;
  int64_t value = 0;
  if (negative) {
    value = magnitude >= kCeiling ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    value = magnitude >= kCeiling ? INT64_MAX : static_cast<int64_t>(magnitude);
  }
  // A magnitude past 2^63 - 1 is out of range either way.
  const bool overflowed = magnitude >= kCeiling;
  if (value < form.lowest || (overflowed && negative)) {
    if (!form.held) return false;
    value = form.lowest;
  } else if (value > form.highest || (overflowed && !negative)) {
    if (!form.held) return false;
    value = form.highest;
  }
  *out = value;
  return true;
}

// A NUL-terminated text.
inline bool ReadNumber(const char* text, const NumberForm& form, int64_t* out) {
  return ReadNumber(text, std::strlen(text), form, out);
}

// Appends `value` in decimal, with at least `width` digits (zeros in
// front), and a '-' before a negative one. False when it does not fit.
inline bool AppendDecimal(TextBuilder& out, int64_t value, size_t width = 0) {
  char digits[24];
  size_t i = sizeof digits;
  // Widened before negating, so that the most negative value stays defined.
  uint64_t u = value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
  do {
    digits[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (sizeof digits - i < width && i > 1) digits[--i] = '0';
  if (value < 0) digits[--i] = '-';
  return out.Append(digits + i, sizeof digits - i);
}

}  // namespace kestrano
