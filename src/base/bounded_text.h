// Bounded text: the one way the filter copies and appends NUL-terminated text
// into fixed buffers. Every operation keeps the destination NUL-terminated,
// never writes past its capacity and says whether the whole text fit.
#pragma once

#include <cstddef>
#include <cstring>

namespace kestrano {

// Length of `text`, looking at no more than `capacity` bytes.
inline size_t BoundedLength(const char* text, size_t capacity) {
  const void* nul = std::memchr(text, '\0', capacity);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : capacity;
}

// Copies the first `n` bytes of `src` into `dst` (capacity counts the NUL).
// Returns false when they do not fit; `dst` then holds what fits.
inline bool CopyText(char* dst, size_t capacity, const char* src, size_t n) {
  if (capacity == 0) return false;
  bool fits = n < capacity;
  size_t take = fits ? n : capacity - 1;
  std::memmove(dst, src, take);
  dst[take] = '\0';
  return fits;
}

inline bool CopyText(char* dst, size_t capacity, const char* src) {
  return CopyText(dst, capacity, src, std::strlen(src));
}

template <size_t N>
inline bool CopyText(char (&dst)[N], const char* src) {
  return CopyText(dst, N, src, std::strlen(src));
}

// Appends `n` bytes of `src` to the text already in `dst`.
// Returns false when they do not fit; `dst` then holds what fits.
inline bool AppendText(char* dst, size_t capacity, const char* src, size_t n) {
  size_t used = BoundedLength(dst, capacity);
  if (used >= capacity) return false;
  return CopyText(dst + used, capacity - used, src, n);
}

inline bool AppendText(char* dst, size_t capacity, const char* src) {
  return AppendText(dst, capacity, src, std::strlen(src));
}

template <size_t N>
inline bool AppendText(char (&dst)[N], const char* src) {
  return AppendText(dst, N, src, std::strlen(src));
}

// A cursor over a fixed buffer for building a text piece by piece without
// measuring it again at every step. Once a piece does not fit, `ok` stays
// false and later pieces are refused; the buffer always stays terminated.
class TextBuilder {
 public:
  TextBuilder(char* buffer, size_t capacity) : buf_(buffer), cap_(capacity) {
    if (cap_ > 0) buf_[0] = '\0';
    ok_ = cap_ > 0;
  }

  bool Append(const char* text, size_t n) {
    if (!ok_) return false;
    if (n >= cap_ - len_) {
      ok_ = false;
      return false;
    }
    std::memcpy(buf_ + len_, text, n);
    len_ += n;
    buf_[len_] = '\0';
    return true;
  }
  bool Append(const char* text) { return Append(text, std::strlen(text)); }
  bool AppendChar(char c) { return Append(&c, 1); }

  size_t length() const { return len_; }
  bool ok() const { return ok_; }
  const char* data() const { return buf_; }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
  bool ok_;
};

// ASCII-only lower-casing: A to Z and nothing else, so bytes of other code
// pages pass unchanged.
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline void AsciiLowerInPlace(char* text) {
  for (; *text; ++text) *text = AsciiLower(*text);
}

// The value of one hexadecimal digit of either case, or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kestrano
