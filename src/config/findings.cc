#include "config/findings.h"

#include <cstring>

#include "base/bounded_text.h"

namespace kestrano {
namespace {

// Every key, salt and placeholder that demo/, scripts/demo and the
// documentation show; a test reads those files and fails when one of their
// keys is missing here.
constexpr const char* kPublishedKeys[] = {
    "demo-site-key-change-me", "demo-salt-change-me", "demo-token-key-change-me", "demo-old-token-key",
    "demo-gallery-key",        "demo-salt-01",        "demo-token-key-01",        "Site Key 7",
    "Site Token Key",          "KEY",                 "SALT",                     "SECRET",
};

// Copies as much of `text` as fits, always terminated.
void CopyCut(char* out, size_t capacity, const char* text) {
  CopyText(out, capacity, text, BoundedLength(text, capacity - 1));
}

}  // namespace

void FindingList::Add(Severity severity, FindingKind kind, uint32_t line, const char* option, const char* message,
                      const char* fix) {
  if (count_ == kFindingsCapacity) {
    ++dropped_;
    return;
  }
  Finding& f = items_[count_++];
  f.severity = severity;
  f.kind = kind;
  f.line = line;
  CopyCut(f.option, sizeof f.option, option);
  CopyCut(f.message, sizeof f.message, message);
  CopyCut(f.fix, sizeof f.fix, fix);
}

bool IsPublishedKey(const char* key) {
  for (const char* published : kPublishedKeys) {
    if (std::strcmp(key, published) == 0) return true;
  }
  return false;
}

}  // namespace kestrano
