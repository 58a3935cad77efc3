#include "config/bar_list.h"

#include <cstring>

namespace kestrano {
namespace {

// A token or host of `length` bytes holds a bar when one is among them.
bool HoldsBar(const char* text, size_t length) { return std::memchr(text, '|', length) != nullptr; }

}  // namespace

bool bar_list::TakeText(char* field, size_t capacity, const char* text, size_t length) {
  bool fits = length < capacity;
  if (fits) std::memmove(field, text, length);
  std::memset(field + (fits ? length : 0), 0, capacity - (fits ? length : 0));
  return fits;
}

void TypeList::Index() {
  suffixes_.Clear();
  longer_.Clear();
  // Each item ended by a bar: from the start of the text or the bar before.
  size_t start = 0;
  for (size_t i = 0; text_[i] != '\0'; ++i) {
    if (text_[i] != '|') continue;
    for (size_t j = start; j < i; ++j) {
      if (text_[j] == '.') suffixes_.Add(text_, j);
    }
    if (start > 0 && text_[start] == '.' && i - start > 4) longer_.Add(text_, start);
    start = i + 1;
  }
}

bool TypeList::HasToken(const char* token) const {
  if (text_[0] == '\0') return false;
  size_t n = std::strlen(token);
  // ".ext|" with no other bar: the bar can only be an item's end, so the
  // token is in the text exactly when ".ext" ends an item.
  if (n >= 2 && token[0] == '.' && token[n - 1] == '|' && !HoldsBar(token, n - 1)) {
    return suffixes_.Find(text_, token, n - 1) >= 0;
  }
  return std::strstr(text_, token) != nullptr;
}

const char* TypeList::LongerType(const char* shortType, size_t* length) const {
  int32_t at = longer_.Find(text_, shortType, 4);
  if (at < 0) return nullptr;
  *length = bar_list::SpanToBar(text_, static_cast<size_t>(at));
  return text_ + at;
}

void HostList::Index() {
  items_.Clear();
  namesSites_ = false;
  // Each item with a bar before and after it, the empty one of "||" too.
  const char* bar = std::strchr(text_, '|');
  while (bar != nullptr) {
    const char* next = std::strchr(bar + 1, '|');
    if (next == nullptr) break;
    items_.Add(text_, static_cast<size_t>(bar + 1 - text_));
    if (bar[1] == '#') namesSites_ = true;
    bar = next;
  }
}

bool HostList::HasPattern(const char* pattern) const {
  if (text_[0] == '\0') return false;
  size_t n = std::strlen(pattern);
  // "|host|" with no bar in the host is in the text exactly when the host is
  // an item enclosed by bars.
  if (n >= 2 && pattern[0] == '|' && pattern[n - 1] == '|' && !HoldsBar(pattern + 1, n - 2)) {
    return items_.Find(text_, pattern + 1, n - 2) >= 0;
  }
  return std::strstr(text_, pattern) != nullptr;
}

void FreeSiteList::Index() {
  names_.Clear();
  domains_.Clear();
  for (size_t i = 0; text_[i] != '\0';) {
    if (text_[i] == '|') {
      ++i;
      continue;
    }
    names_.Add(text_, i);
    if (text_[i] == '.') domains_.Add(text_, i + 1);
    i += bar_list::SpanToBar(text_, i);
  }
}

bool FreeSiteList::Admits(const char* host) const {
  if (text_[0] == '\0') return false;
  size_t n = std::strlen(host);
  if (names_.Find(text_, host, n) >= 0 || domains_.Find(text_, host, n) >= 0) return true;
  // Below a dot entry: the host ends with the whole entry, dot included, and
  // has more before it.
  for (size_t i = 1; i < n; ++i) {
    if (host[i] == '.' && domains_.Find(text_, host + i + 1, n - i - 1) >= 0) return true;
  }
  return false;
}

}  // namespace kestrano
