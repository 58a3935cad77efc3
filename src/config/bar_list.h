// The bar-separated lists of the settings (|.jpg|.gif|, |shop.test|): each
// holds its text and an index made from the text when it is set, so that a
// request looks its type or host up instead of scanning the text. The text
// stays for what prints or checks a list. Set is the one way to write a
// list, so the index cannot fall behind its text.
//
// Every lookup gives exactly what the scan of the text gives, for any text
// and any token, the wider matches of the scan included: a type token
// matches the end of an item (".gz|" is in "|.tar.gz|"), and a token or host
// that holds a bar of its own is looked for in the text as before, since it
// may span items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrano {

// Capacities with the NUL.
constexpr size_t kTypeListCapacity = 256;
constexpr size_t kHostListCapacity = 4069;
constexpr size_t kFreeSiteCapacity = 8192;

namespace bar_list {

// FNV-1a: short keys, made once at load and once per lookup.
inline uint32_t HashOf(const char* key, size_t length) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i) {
    h ^= static_cast<unsigned char>(key[i]);
    h *= 16777619u;
  }
  return h;
}

// The bytes from `at` to the next bar or the end of the text.
inline size_t SpanToBar(const char* text, size_t at) {
  size_t n = 0;
  while (text[at + n] != '\0' && text[at + n] != '|') ++n;
  return n;
}

// A set of keys held as offsets into a list's text, by open addressing.
// Each key begins at a byte of its own, and a list's keys never begin at
// every byte of its capacity (a bar or the NUL ends each item), so a table
// with a slot per byte of that capacity is never full and every probe ends. A slot
// holds its key's offset plus one; a zero slot is empty, so a table of
// zero bytes is an empty set. `LengthAt` gives the length of the key that
// begins at an offset.
template <size_t Slots, size_t (*LengthAt)(const char*, size_t)>
class KeyIndex {
  static_assert((Slots & (Slots - 1)) == 0, "the slot count is a power of two");
  static_assert(Slots <= 65535, "an offset plus one fits a slot");

 public:
  static constexpr size_t kSlots = Slots;

  void Clear() { std::memset(slots_, 0, sizeof slots_); }

  // Adds the key that begins at `at`, unless an equal key is in already:
  // the first one added stays.
  void Add(const char* text, size_t at) {
    size_t length = LengthAt(text, at);
    for (size_t i = HashOf(text + at, length) & (Slots - 1);; i = (i + 1) & (Slots - 1)) {
      if (slots_[i] == 0) {
        slots_[i] = static_cast<uint16_t>(at + 1);
        return;
      }
      if (Equal(text, slots_[i] - 1u, text + at, length)) return;
    }
  }

  // The offset of the key equal to the `length` bytes at `key`, or -1.
  int32_t Find(const char* text, const char* key, size_t length) const {
    for (size_t i = HashOf(key, length) & (Slots - 1);; i = (i + 1) & (Slots - 1)) {
      if (slots_[i] == 0) return -1;
      size_t at = slots_[i] - 1u;
      if (Equal(text, at, key, length)) return static_cast<int32_t>(at);
    }
  }

 private:
  static bool Equal(const char* text, size_t at, const char* key, size_t length) {
    return LengthAt(text, at) == length && std::memcmp(text + at, key, length) == 0;
  }

  uint16_t slots_[Slots];
};

inline size_t FourBytes(const char*, size_t) { return 4; }

// A freesite entry's name: the entry up to its bar, less one trailing dot
// when there is more before it.
inline size_t EntryName(const char* text, size_t at) {
  size_t n = SpanToBar(text, at);
  return n > 1 && text[at + n - 1] == '.' ? n - 1 : n;
}

// What a dot entry (".partner.test") names below its dot: from the byte
// after the dot, less one trailing dot (the entry is longer than it by the
// dot, so any trailing dot goes).
inline size_t DomainName(const char* text, size_t at) {
  size_t n = SpanToBar(text, at);
  return n > 0 && text[at + n - 1] == '.' ? n - 1 : n;
}

// Copies the text with zeros after it, so that a list set to the same text
// is the same bytes whatever it held before. False (and an empty text) when
// it does not fit.
bool TakeText(char* field, size_t capacity, const char* text, size_t length);

// What every list is: its text, and Set, which takes a text and makes the
// list's index of it (`List::Index`).
template <class List, size_t Capacity>
class Indexed {
 public:
  static constexpr size_t kCapacity = Capacity;

  // Takes `text` (its `length` bytes) as the list and indexes it. A text of
  // kCapacity bytes or more does not fit: the list is then empty, and the
  // answer false.
  bool Set(const char* text, size_t length) {
    bool fits = TakeText(text_, sizeof text_, text, length);
    static_cast<List*>(this)->Index();
    return fits;
  }
  bool Set(const char* text) { return Set(text, std::strlen(text)); }
  void Clear() { Set("", 0); }

  const char* text() const { return text_; }
  bool empty() const { return text_[0] == '\0'; }

 protected:
  char text_[Capacity];
};

}  // namespace bar_list

// A list of types (protecttype, superprotecttype, threadprotecttype). The
// index holds every suffix of an item that begins with a dot, so a token
// ".ext|" is found as the scan finds it: at the end of any item.
class TypeList : public bar_list::Indexed<TypeList, kTypeListCapacity> {
 public:
  // Whether the list is not empty and its text holds `token`.
  bool HasToken(const char* token) const;

  // The first item, in the text's order, that is enclosed by bars, begins
  // with the four bytes of `shortType` (".jpe") and is longer, or nullptr;
  // `*length` is the item's length.
  const char* LongerType(const char* shortType, size_t* length) const;

 private:
  friend Indexed;
  void Index();

  bar_list::KeyIndex<512, bar_list::SpanToBar> suffixes_;
  bar_list::KeyIndex<256, bar_list::FourBytes> longer_;
  static_assert(decltype(suffixes_)::kSlots >= kCapacity && decltype(longer_)::kSlots >= kCapacity);
};

// A list of host names (onlyhost, freehost and their super and thread
// forms): the index holds every item enclosed by bars.
class HostList : public bar_list::Indexed<HostList, kHostListCapacity> {
 public:
  // Whether the list is not empty and its text holds `pattern` ("|host|").
  bool HasPattern(const char* pattern) const;
  // Whether an item names a site by the server's number for it (#3).
  bool NamesSites() const { return namesSites_; }

 private:
  friend Indexed;
  void Index();

  bar_list::KeyIndex<4096, bar_list::SpanToBar> items_;
  bool namesSites_ = false;
  static_assert(decltype(items_)::kSlots >= kCapacity);
};

// The free sites (freesite): entries between bars, the last one also
// without a bar after it. An entry frees exactly the host it names; an
// entry that begins with a dot (.partner.test) frees that domain itself and
// every host below it. No entry frees a host that only contains it
// (evilpartner.test, artner.test). A trailing dot of an entry does not
// count.
class FreeSiteList : public bar_list::Indexed<FreeSiteList, kFreeSiteCapacity> {
 public:
  // Whether the whole host name `host` (lower-case, as the Referer names
  // it) is a free site.
  bool Admits(const char* host) const;

 private:
  friend Indexed;
  void Index();

  bar_list::KeyIndex<8192, bar_list::EntryName> names_;
  bar_list::KeyIndex<8192, bar_list::DomainName> domains_;
  static_assert(decltype(names_)::kSlots >= kCapacity && decltype(domains_)::kSlots >= kCapacity);
};

}  // namespace kestrano
