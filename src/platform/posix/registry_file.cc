/*
 * Turns the text of a registry export into a flat table of keys and values, and looks entries up
 * in it. ParseRegistryText first decodes the bytes to UTF-8 in the tree's own text buffer; Parser
 * then walks that buffer and records names, paths and strings as offset and length spans into it,
 * so the entries mean something only together with that text. Deletions mark entries and leave
 * them in place, which keeps key indexes stable. A reader takes an index from FindRegistryKey and
 * hands it to FindRegistryValue.
 */
#include "platform/posix/registry_file.h"

#include <cstring>

#include "base/bounded_text.h"

namespace kestrano::platform::posix {
namespace {

constexpr char kHeader[] = "Windows Registry Editor Version 5.00";
constexpr char kLocalMachine[] = "HKEY_LOCAL_MACHINE";

// Keys and values seen before the first section, and those of other hives
// or of a deleted key, have nowhere to go.
constexpr long kNoSectionYet = -2;
// Values under a dropped section are still checked for syntax and then discarded, whereas a value
// before any section fails the whole parse.
constexpr long kDropped = -1;

bool EqualNoCase(const char* a, size_t an, const char* b, size_t bn) {
  if (an != bn) return false;
  for (size_t i = 0; i < an; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// ------------------------------------------------------------ decoding

bool Put(RegistryTree* t, uint32_t byte) {
  // The buffer's last byte is never filled, so a text of exactly the capacity is refused.
  if (t->textLength + 1 >= kRegistryTextCapacity) return false;
  t->text[t->textLength++] = static_cast<char>(byte);
  return true;
}

// The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 82 AC. If
// the buffer fills midway the first bytes stay behind, but the false result ends the parse.
bool PutUtf8(RegistryTree* t, uint32_t u) {
  if (u < 0x80) return Put(t, u);
  if (u < 0x800) return Put(t, 0xC0 | (u >> 6)) && Put(t, 0x80 | (u & 0x3F));
  if (u < 0x10000) return Put(t, 0xE0 | (u >> 12)) && Put(t, 0x80 | ((u >> 6) & 0x3F)) && Put(t, 0x80 | (u & 0x3F));
  return Put(t, 0xF0 | (u >> 18)) && Put(t, 0x80 | ((u >> 12) & 0x3F)) && Put(t, 0x80 | ((u >> 6) & 0x3F)) &&
         Put(t, 0x80 | (u & 0x3F));
}

// UTF-16LE (after its byte order mark) into UTF-8, the POSIX counterpart of
// the ANSI text that RegQueryValueExA hands out.
bool DecodeUtf16(const unsigned char* p, size_t n, RegistryTree* t) {
  if (n % 2 != 0) return false;
  for (size_t i = 0; i < n; i += 2) {
    uint32_t u = p[i] | (static_cast<uint32_t>(p[i + 1]) << 8);
    if (u == 0) return false;
    // A low surrogate is consumed together with its high one below, so one met here stands alone
    // and is refused.
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (n - i < 4) return false;
      uint32_t low = p[i + 2] | (static_cast<uint32_t>(p[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each surrogate gives ten bits: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = U+1F600. The
      // extra step of two below skips the low unit.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (!PutUtf8(t, u)) return false;
  }
  return true;
}

// The byte order mark picks the decoder and is not stored, since the header must be the first
// thing in the text. Without a UTF-16 mark the bytes are copied unchanged, and a NUL fails either
// way.
bool Decode(const unsigned char* p, size_t n, RegistryTree* t) {
  if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) return DecodeUtf16(p + 2, n - 2, t);
  if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    p += 3;
    n -= 3;
  }
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == 0 || !Put(t, p[i])) return false;
  }
  return true;
}

// ------------------------------------------------------------ parsing

// Walks the decoded text line by line. Quoted texts are unescaped in place:
// the result never runs ahead of what has been read, so it only overwrites
// bytes of its own line that are already parsed.
class Parser {
 public:
  explicit Parser(RegistryTree* tree) : t_(tree) {}

  bool Run() {
    size_t b, e;
    if (!NextLine(&b, &e)) return false;
    if (!LineIs(b, e, kHeader)) return false;
    while (NextLine(&b, &e)) {
      while (b < e && IsBlank(t_->text[b])) ++b;
      // Only blank lines and those starting with a semicolon are skipped; any other line that is
      // neither a section nor a value fails the parse.
      if (b == e || t_->text[b] == ';') continue;
      bool ok = false;
      if (t_->text[b] == '[') ok = Section(b, e);
      else if (t_->text[b] == '"' || t_->text[b] == '@') ok = Value(b, e);
      if (!ok) return false;
    }
    return true;
  }

 private:
  // The next physical line without its line end and trailing blanks.
  bool NextLine(size_t* begin, size_t* end) {
    if (pos_ >= t_->textLength) return false;
    size_t b = pos_;
    const void* lf = std::memchr(t_->text + b, '\n', t_->textLength - b);
    size_t e = lf ? static_cast<size_t>(static_cast<const char*>(lf) - t_->text) : t_->textLength;
    // The position moves past the whole line before it is parsed, so unescaping within the line
    // cannot disturb where the next one starts. A line feed at the very end of the text yields no
    // extra empty line.
    pos_ = lf ? e + 1 : e;
    if (e > b && t_->text[e - 1] == '\r') --e;
    while (e > b && IsBlank(t_->text[e - 1])) --e;
    *begin = b;
    *end = e;
    return true;
  }

  // The header is compared byte for byte, case included.
  bool LineIs(size_t b, size_t e, const char* want) const {
    size_t n = std::strlen(want);
    return e - b == n && std::memcmp(t_->text + b, want, n) == 0;
  }

  RegistrySpan Span(size_t b, size_t e) const {
    return RegistrySpan{static_cast<uint32_t>(b), static_cast<uint32_t>(e - b)};
  }

  // For [HKEY_LOCAL_MACHINE\Software\X] the stored path is Software\X, without the hive. The
  // section chosen here stays in key_ and receives the values that follow until the next section.
  bool Section(size_t b, size_t e) {
    if (e - b < 2 || t_->text[e - 1] != ']') return false;
    ++b;
    --e;
    bool deletion = t_->text[b] == '-';
    if (deletion) ++b;
    const void* sep = std::memchr(t_->text + b, '\\', e - b);
    size_t hiveEnd = sep ? static_cast<size_t>(static_cast<const char*>(sep) - t_->text) : e;
    // This also refuses [] and [-], where nothing is left to name a hive.
    if (hiveEnd == b) return false;
    if (!EqualNoCase(t_->text + b, hiveEnd - b, kLocalMachine, sizeof kLocalMachine - 1)) {
      key_ = kDropped;
      return true;
    }
    // A section naming the hive alone gets an empty path, which stands for the hive's root.
    size_t pathBegin = sep ? hiveEnd + 1 : e;
    size_t pathEnd = e;
    while (pathEnd > pathBegin && t_->text[pathEnd - 1] == '\\') --pathEnd;
    RegistrySpan path = Span(pathBegin, pathEnd);
    if (deletion) {
      DeleteKeyTree(path);
      key_ = kDropped;
      return true;
    }
    // The search includes keys marked as deleted, so a key that is deleted and then opened again
    // gets its old index back. Its earlier values stay deleted; only values listed from here on
    // count.
    long found = FindKey(path);
    if (found < 0) {
      if (t_->keyCount >= kRegistryMaxKeys) return false;
      found = static_cast<long>(t_->keyCount++);
      t_->keys[found].path = path;
    }
    t_->keys[found].present = true;
    key_ = found;
    return true;
  }

  long FindKey(RegistrySpan path) const {
    for (size_t i = 0; i < t_->keyCount; ++i) {
      const RegistrySpan& k = t_->keys[i].path;
      if (EqualNoCase(t_->text + k.offset, k.length, t_->text + path.offset, path.length)) return static_cast<long>(i);
    }
    return -1;
  }

  // [-key] removes the key, its values and every key below it.
  void DeleteKeyTree(RegistrySpan path) {
    const char* p = t_->text + path.offset;
    for (size_t i = 0; i < t_->keyCount; ++i) {
      const RegistrySpan& k = t_->keys[i].path;
      const char* kp = t_->text + k.offset;
      bool same = EqualNoCase(kp, k.length, p, path.length);
      // The separator test keeps siblings apart: deleting A\B also removes A\B\C but not A\BC. An
      // empty path removes every key seen so far.
      bool below = path.length == 0 ||
                   (k.length > path.length && kp[path.length] == '\\' && EqualNoCase(kp, path.length, p, path.length));
      if (!same && !below) continue;
      t_->keys[i].present = false;
      for (size_t v = 0; v < t_->valueCount; ++v) {
        if (t_->values[v].key == i) t_->values[v].type = RegistryType::kDeleted;
      }
    }
  }

  // A quoted text starting at `*i`, with \\ and \" resolved in place.
  bool Quoted(size_t* i, size_t e, RegistrySpan* out) {
    size_t r = *i + 1;
    size_t w = r;
    size_t start = r;
    while (r < e) {
      char c = t_->text[r];
      if (c == '"') {
        *out = Span(start, w);
        *i = r + 1;
        return true;
      }
      if (c == '\\') {
        // Any other escape, or a backslash as the line's last character, fails the parse instead
        // of being kept literally.
        if (r + 1 >= e || (t_->text[r + 1] != '\\' && t_->text[r + 1] != '"')) return false;
        c = t_->text[r + 1];
        ++r;
      }
      t_->text[w++] = c;
      ++r;
    }
    return false;  // no closing quote on the line
  }

  bool Value(size_t b, size_t e) {
    if (key_ == kNoSectionYet) return false;
    RegistryValueEntry v{};
    size_t i = b;
    if (t_->text[i] == '@') {
      // The default value is stored under an empty name, the same as one written with empty
      // quotes.
      v.name = Span(i, i);
      ++i;
    } else if (!Quoted(&i, e, &v.name)) {
      return false;
    }
    while (i < e && IsBlank(t_->text[i])) ++i;
    if (i >= e || t_->text[i] != '=') return false;
    ++i;
    while (i < e && IsBlank(t_->text[i])) ++i;
    if (i >= e) return false;

    const char* d = t_->text + i;
    size_t left = e - i;
    if (*d == '"') {
      // Nothing may follow the closing quote; trailing blanks are already gone from the line.
      if (!Quoted(&i, e, &v.text) || i != e) return false;
      v.type = RegistryType::kString;
    } else if (*d == '-') {
      if (left != 1) return false;
      // The deletion is recorded as an entry of its own, which hides earlier entries of that name
      // because lookups run from the newest back.
      v.type = RegistryType::kDeleted;
    } else if (left >= 6 && EqualNoCase(d, 6, "dword:", 6)) {
      size_t digits = left - 6;
      // Eight hex digits are the most that fit 32 bits, so n cannot overflow; dword:0000001f gives
      // 31.
      if (digits < 1 || digits > 8) return false;
      uint32_t n = 0;
      for (size_t k = 0; k < digits; ++k) {
        int h = HexDigitValue(d[6 + k]);
        if (h < 0) return false;
        n = n * 16 + static_cast<uint32_t>(h);
      }
      v.type = RegistryType::kDword;
      v.dword = n;
    } else if (left >= 3 && EqualNoCase(d, 3, "hex", 3)) {
      if (!Hex(i + 3, e, &v)) return false;
    } else {
      return false;
    }

    // The test waits until here because a hex list may span lines: a dropped value has to be read
    // to its end, or its continuation lines would be taken for new entries.
    if (key_ == kDropped) return true;
    if (t_->valueCount >= kRegistryMaxValues) return false;
    v.key = static_cast<uint32_t>(key_);
    t_->values[t_->valueCount++] = v;
    return true;
  }

  // hex:00,01 or hex(N):00,01, a comma and a backslash carrying the list on
  // to the next line. Only a REG_DWORD in this form (hex(4) with four bytes)
  // is kept as a number; the other kinds are present but not readable here.
  bool Hex(size_t i, size_t e, RegistryValueEntry* v) {
    // A list without a number in brackets keeps this kind; the number itself is read as
    // hexadecimal.
    uint32_t kind = 3;  // REG_BINARY
    if (i < e && t_->text[i] == '(') {
      ++i;
      size_t digits = 0;
      kind = 0;
      while (i < e && HexDigitValue(t_->text[i]) >= 0) {
        kind = kind * 16 + static_cast<uint32_t>(HexDigitValue(t_->text[i]));
        ++i;
        if (++digits > 8) return false;
      }
      if (digits == 0 || i >= e || t_->text[i] != ')') return false;
      ++i;
    }
    if (i >= e || t_->text[i] != ':') return false;
    ++i;
    unsigned char first[4] = {0, 0, 0, 0};
    size_t count = 0;
    bool expectByte = false;  // after a comma
    for (;;) {
      while (i < e && IsBlank(t_->text[i])) ++i;
      if (i == e) {
        // A list may be empty, but it may not end in a comma.
        if (expectByte) return false;
        break;
      }
      // The backslash counts as a continuation only after a comma and as the last character of its
      // line. From then on i and e describe the next line, whose leading blanks the loop skips.
      if (expectByte && t_->text[i] == '\\' && i + 1 == e) {
        size_t nb, ne;
        if (!NextLine(&nb, &ne)) return false;
        i = nb;
        e = ne;
        continue;
      }
      if (count > 0 && !expectByte) {
        if (t_->text[i] != ',') return false;
        expectByte = true;
        ++i;
        continue;
      }
      if (i + 2 > e) return false;
      int hi = HexDigitValue(t_->text[i]);
      int lo = HexDigitValue(t_->text[i + 1]);
      if (hi < 0 || lo < 0) return false;
      // Only four bytes are kept, but the count goes on, so that a longer list is not mistaken for
      // a number.
      if (count < 4) first[count] = static_cast<unsigned char>(hi * 16 + lo);
      ++count;
      i += 2;
      expectByte = false;
    }
    if (kind == 4 && count == 4) {
      v->type = RegistryType::kDword;
      // The bytes come lowest first: hex(4):1f,00,00,00 gives 31.
      v->dword = first[0] | (static_cast<uint32_t>(first[1]) << 8) | (static_cast<uint32_t>(first[2]) << 16) |
                 (static_cast<uint32_t>(first[3]) << 24);
    } else {
      v->type = RegistryType::kOther;
    }
    return true;
  }

  RegistryTree* t_;
  size_t pos_ = 0;
  // Either an index into the tree's keys or one of the two negative marks; both marks must be
  // ruled out before it is cast to a value's key.
  long key_ = kNoSectionYet;
};

}  // namespace

bool ParseRegistryText(const char* data, size_t length, RegistryTree* out) {
  out->textLength = 0;
  out->keyCount = 0;
  out->valueCount = 0;
  // The size check, decoding and parsing run in this order and stop at the first failure.
  bool ok = length <= kRegistryFileCapacity && Decode(reinterpret_cast<const unsigned char*>(data), length, out) &&
            Parser(out).Run();
  // A failed parse leaves no partial result: with both counts at zero, lookups find nothing.
  if (!ok) {
    out->keyCount = 0;
    out->valueCount = 0;
  }
  return ok;
}

// The subkey is relative to HKEY_LOCAL_MACHINE and must not be null. Trailing backslashes are
// ignored, as they are for section paths, and an empty subkey means the root.
int FindRegistryKey(const RegistryTree& tree, const char* subkey) {
  size_t n = std::strlen(subkey);
  while (n > 0 && subkey[n - 1] == '\\') --n;
  for (size_t i = 0; i < tree.keyCount; ++i) {
    const RegistryKeyEntry& k = tree.keys[i];
    if (k.present && EqualNoCase(RegistryTextOf(tree, k.path), k.path.length, subkey, n)) return static_cast<int>(i);
  }
  return -1;
}

const RegistryValueEntry* FindRegistryValue(const RegistryTree& tree, int key, const char* name) {
  // The -1 of a failed key lookup may be passed straight in and gives null.
  if (key < 0 || static_cast<size_t>(key) >= tree.keyCount || !tree.keys[key].present) return nullptr;
  if (name == nullptr) name = "";
  size_t n = std::strlen(name);
  // The last entry for a name wins. After "A"=dword:1 and then "A"=- the result is null; a further
  // "A"=dword:2 makes it 2. The pointer refers into the tree, so parsing into that tree again
  // changes what it shows.
  for (size_t i = tree.valueCount; i-- > 0;) {
    const RegistryValueEntry& v = tree.values[i];
    if (v.key != static_cast<uint32_t>(key)) continue;
    if (!EqualNoCase(RegistryTextOf(tree, v.name), v.name.length, name, n)) continue;
    return v.type == RegistryType::kDeleted ? nullptr : &v;
  }
  return nullptr;
}

}  // namespace kestrano::platform::posix
