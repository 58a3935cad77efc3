// What startup loading finds as it reads an installation: options that set
// nothing, values the filter reads otherwise than they are written, keys
// that anyone can guess, a file the reader cannot split into lines. The
// filter gathers them and goes on exactly as before; `kestrano-try check`
// prints them. Both come from the one reading, so they cannot disagree.
//
// A finding names its option and never quotes the value of a secret option
// (superkey, supersalt, tokenkey, tokenkeyold, threadstore), nor any text
// of a line that only looks like one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrano {

enum class Severity : uint8_t {
  kError,    // the filter does not load, or does not do what the line asks
  kWarning,  // the filter does what is written, but that is likely a slip
  kNote,     // worth knowing
};

// What a finding is about.
enum class FindingKind : uint8_t {
  kUnknownOption,   // a line that begins like an option but is none
  kSwitchValue,     // a switch written with another value than its one
  kNumber,          // a number the filter reads otherwise than written
  kChoice,          // a value that is none of the option's choices
  kTooLong,         // a value longer than its setting keeps
  kWeakKey,         // a key anyone can guess: published, or short
  kList,            // a list entry the filter cannot use
  kFileFormat,      // a byte order mark, UTF-16, CR-only line ends
  kRegistry,        // a registry value startup reads
};

constexpr size_t kFindingOptionCapacity = 40;
constexpr size_t kFindingMessageCapacity = 320;
constexpr size_t kFindingFixCapacity = 240;
// More than any file worth reading has; the rest are counted.
constexpr size_t kFindingsCapacity = 64;

struct Finding {
  Severity severity;
  FindingKind kind;
  uint32_t line;                          // of the option file, from 1; 0: the file or the registry
  char option[kFindingOptionCapacity];    // ";--threadcount=", ";--canlog=true", "logpath"; empty: none
  char message[kFindingMessageCapacity];  // what is wrong and what the filter does about it
  char fix[kFindingFixCapacity];          // what to write instead
};

// A fixed list: startup loading runs inside the host, where nothing is
// allocated. A finding that does not fit is counted in dropped().
class FindingList {
 public:
  void Clear() {
    count_ = 0;
    dropped_ = 0;
  }
  // Texts longer than their fields are cut.
  void Add(Severity severity, FindingKind kind, uint32_t line, const char* option, const char* message,
           const char* fix);

  size_t size() const { return count_; }
  const Finding& operator[](size_t i) const { return items_[i]; }
  size_t dropped() const { return dropped_; }

 private:
  Finding items_[kFindingsCapacity];
  size_t count_ = 0;
  size_t dropped_ = 0;
};

// The keys and salts published with Kestrano (its demo, its documentation):
// whoever has read them can sign links for a site that uses one.
bool IsPublishedKey(const char* key);
// A key shorter than this is weak.
constexpr size_t kShortestStrongKey = 16;

}  // namespace kestrano
