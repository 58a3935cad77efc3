#include "inspect/url_map.h"

#include <cstdint>
#include <cstring>

#include "base/bounded_text.h"

namespace kestrano {
namespace {

// The value of `digits` hexadecimal digits at `p`, or -1.
long HexRun(const char* p, size_t available, size_t digits) {
  if (available < digits) return -1;
  long v = 0;
  for (size_t i = 0; i < digits; ++i) {
    int d = HexDigitValue(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

class Writer {
 public:
  Writer(char* out, size_t capacity) : out_(out), cap_(capacity) {}
  void Put(char c) {
    if (len_ + 1 < cap_) out_[len_++] = c;
    else ok_ = false;
  }
  void PutCodePoint(long cp) {
    if (cp < 0x80) {
      Put(static_cast<char>(cp));
    } else if (cp < 0x800) {
      Put(static_cast<char>(0xC0 | (cp >> 6)));
      Put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      Put(static_cast<char>(0xE0 | (cp >> 12)));
      Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      Put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  size_t length() const { return len_; }
  void Truncate(size_t n) { len_ = n; }
  char At(size_t i) const { return out_[i]; }
  bool ok() const { return ok_; }

 private:
  char* out_;
  size_t cap_;
  size_t len_ = 0;
  bool ok_ = true;
};

// Ends the segment that began at `start`: the ':' suffix and trailing dots
// and spaces go, and "", "." and ".." are resolved against what came before;
// ".." never takes away the first `floor` bytes (a path's root).
void CloseSegment(Writer& w, size_t start, size_t floor = 0) {
  size_t end = w.length();
  for (size_t i = start; i < end; ++i) {
    if (w.At(i) == ':') {
      end = i;
      break;
    }
  }
  size_t kept = end - start;
  bool dotDot = kept == 2 && w.At(start) == '.' && w.At(start + 1) == '.';
  if (!dotDot) {
    while (end > start && (w.At(end - 1) == '.' || w.At(end - 1) == ' ')) --end;
  }
  if (dotDot) {
    // Back over the separator before this segment and the segment before it.
    size_t back = start > floor ? start - 1 : floor;
    while (back > floor && w.At(back - 1) != '/') --back;
    w.Truncate(back);
    return;
  }
  if (end == start) {
    // Nothing left of it (".", "...", ":x"): the segment names no entry.
    w.Truncate(start);
    return;
  }
  w.Truncate(end);
}

}  // namespace

bool MapUrlPath(const char* path, size_t length, char* out, size_t capacity, size_t* outLength) {
  Writer w(out, capacity);
  size_t segmentStart = 0;
  bool inSegment = false;
  for (size_t i = 0; i < length;) {
    char c = path[i];
    long cp = -1;
    size_t used = 1;
    if (c == '%') {
      if (i + 1 < length && (path[i + 1] == 'u' || path[i + 1] == 'U')) {
        long v = HexRun(path + i + 2, length - i - 2, 4);
        if (v > 0) {
          cp = (v >= 0xFF01 && v <= 0xFF5E) ? v - 0xFEE0 : v;
          used = 6;
        }
      } else {
        long v = HexRun(path + i + 1, length - i - 1, 2);
        if (v > 0) {
          cp = v;
          used = 3;
        }
      }
    }
    i += used;
    char decoded;
    if (cp < 0) {
      decoded = c;
    } else if (cp < 0x80 || used == 3) {
      decoded = static_cast<char>(cp);
    } else {
      if (!inSegment) {
        segmentStart = w.length();
        inSegment = true;
      }
      w.PutCodePoint(cp);
      continue;
    }
    if (decoded == '\\') decoded = '/';
    if (decoded == '/') {
      if (inSegment) CloseSegment(w, segmentStart);
      inSegment = false;
      // One separator ends what is written so far.
      if (w.length() == 0 || w.At(w.length() - 1) != '/') w.Put('/');
      continue;
    }
    if (!inSegment) {
      segmentStart = w.length();
      inSegment = true;
    }
    w.Put(decoded);
  }
  if (inSegment) CloseSegment(w, segmentStart);
  // A separator after the last name names that name: the server drops it
  // (and the empty, "." and blank segments after it) before it opens a file.
  if (w.length() > 1 && w.At(w.length() - 1) == '/') w.Truncate(w.length() - 1);
  if (!w.ok()) {
    if (capacity > 0) out[0] = '\0';
    *outLength = 0;
    return false;
  }
  out[w.length()] = '\0';
  *outLength = w.length();
  return true;
}

bool MappedExtensionToken(const char* mapped, size_t length, char* out, size_t capacity) {
  size_t lastSlash = 0;
  bool haveSlash = false;
  for (size_t i = 0; i < length; ++i) {
    if (mapped[i] == '/') {
      lastSlash = i;
      haveSlash = true;
    }
  }
  size_t segment = haveSlash ? lastSlash + 1 : 0;
  size_t dot = length;
  for (size_t i = length; i > segment; --i) {
    if (mapped[i - 1] == '.') {
      dot = i - 1;
      break;
    }
  }
  if (dot == length) return false;
  TextBuilder token(out, capacity);
  for (size_t i = dot; i < length; ++i) token.AppendChar(AsciiLower(mapped[i]));
  token.AppendChar('|');
  return token.ok();
}

bool ShortNameType(const char* mapped, size_t length, const TypeList& list, char* out, size_t capacity) {
  // The last segment must end in "~<digits>.<three characters>".
  if (length < 7 || list.empty()) return false;
  const char* ext = mapped + length - 4;
  if (ext[0] != '.') return false;
  for (int i = 1; i <= 3; ++i)
    if (ext[i] == '.' || ext[i] == '/' || ext[i] == '~') return false;
  const char* p = ext;
  size_t digits = 0;
  while (p > mapped && p[-1] >= '0' && p[-1] <= '9') {
    --p;
    ++digits;
  }
  if (digits == 0 || p == mapped || p[-1] != '~') return false;
  char shortToken[4];
  for (int i = 0; i < 4; ++i) shortToken[i] = AsciiLower(ext[i]);
  // Each list item is "|.ext|"; the first longer one that begins with the
  // short token is the type the short name stands for.
  size_t n = 0;
  const char* type = list.LongerType(shortToken, &n);
  if (type == nullptr || n + 2 > capacity) return false;
  std::memcpy(out, type, n);
  out[n] = '|';
  out[n + 1] = '\0';
  return true;
}

bool LimiterPathKey(const char* path, size_t length, char* out, size_t capacity) {
  size_t mappedLength = 0;
  if (capacity < 2 || !MapUrlPath(path, length, out, capacity - 1, &mappedLength)) {
    if (capacity > 0) out[0] = '\0';
    return false;
  }
  for (size_t i = 0; i < mappedLength; ++i) out[i] = AsciiLower(out[i]);
  out[mappedLength] = '|';
  out[mappedLength + 1] = '\0';
  return true;
}

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool PhysicalFilePath(const char* physical, char* out, size_t capacity, size_t* outLength) {
  const size_t length = std::strlen(physical);
  Writer w(out, capacity);
  size_t i = 0;
  // The root stays: a drive (C:) and one separator, or the one or two
  // separators of a rooted or a UNC path. A name can never climb above it.
  const bool drive = length >= 2 && physical[1] == ':' &&
                     ((physical[0] >= 'A' && physical[0] <= 'Z') || (physical[0] >= 'a' && physical[0] <= 'z'));
  if (drive) {
    w.Put(physical[0]);
    w.Put(':');
    i = 2;
  }
  for (size_t kept = 0; i < length && IsSeparator(physical[i]); ++i) {
    if (kept < (drive ? 1u : 2u)) w.Put('/');
    ++kept;
  }
  const size_t root = w.length();
  // Every name as the system reads it when it opens the path, by the rule
  // of a URL's segments without the decoding: a ":stream" suffix
  // (files::$INDEX_ALLOCATION, lake.jpg::$DATA) names the same file, and so
  // do trailing dots and blanks, "." and empty names, and ".." with the name
  // before it. Any spelling of a folder on the way is then one path, and one
  // key.
  size_t segmentStart = 0;
  bool inSegment = false;
  for (; i < length; ++i) {
    if (IsSeparator(physical[i])) {
      if (inSegment) CloseSegment(w, segmentStart, root);
      inSegment = false;
      if (w.length() > root && w.At(w.length() - 1) != '/') w.Put('/');
      continue;
    }
    if (!inSegment) {
      segmentStart = w.length();
      inSegment = true;
    }
    w.Put(physical[i]);
  }
  if (inSegment) CloseSegment(w, segmentStart, root);
  if (w.length() > root && w.At(w.length() - 1) == '/') w.Truncate(w.length() - 1);
  if (!w.ok()) {
    if (capacity > 0) out[0] = '\0';
    *outLength = 0;
    return false;
  }
  out[w.length()] = '\0';
  *outLength = w.length();
  return true;
}

bool PhysicalPathKey(const char* file, size_t length, char* out, size_t capacity) {
  if (length + 2 > capacity) {
    if (capacity > 0) out[0] = '\0';
    return false;
  }
  for (size_t i = 0; i < length; ++i) out[i] = AsciiLower(file[i] == '\\' ? '/' : file[i]);
  out[length] = '|';
  out[length + 1] = '\0';
  return true;
}

}  // namespace kestrano
