// The option file, kestrano.ini: option lines that overwrite the settings'
// defaults once, at startup.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/findings.h"
#include "config/settings.h"

namespace kestrano {

// ------------------------------------------------------------ for tools
// What a checking tool sees of the option table and of the lines it
// applies. The filter itself never passes an observer.

// What an option line carries.
enum class OptionKind {
  kSwitch,       // the setting becomes on; the line stays as it is
  kThreadCount,  // a number of at least 1, echoed to the debugger
  kList,         // a BarList, stored only when it fits
  kText,         // taken as written
  kNote,         // a value that sets nothing
  kSeconds,      // a whole number of seconds, 0 and up (a negative one is 0)
};

// One option of the table: its text (";--protecttype=", ";--canlog=true"),
// its kind and, for kList and kText, the capacity of its setting with the
// NUL (0 otherwise).
struct OptionInfo {
  const char* text;
  OptionKind kind;
  size_t capacity;
};

// The options in the order a line is tested against them; `index` below
// OptionCount().
size_t OptionCount();
OptionInfo OptionAt(size_t index);

// Told what the application of each line does. Tools only; the calls come
// on the thread that reads the file.
class OptionLineObserver {
 public:
  virtual ~OptionLineObserver() = default;
  // Before a line is applied: its number in the file (from 1), its text as
  // read (without the line end; cut when `cut`).
  virtual void LineRead(size_t number, const char* line, bool cut) = 0;
  // For each option the line matched, in table order, once it is applied.
  // `value` is what the line holds for the option: the normalised list
  // (kList; empty when it did not fit the line buffer), the text (kText,
  // kThreadCount, kSeconds, kNote), or the rest of the line after the option text
  // (kSwitch). `listEmptied`: a kList value that did not fit (the line
  // buffer, the setting, or a cut line) and emptied its setting.
  virtual void OptionApplied(size_t index, const char* value, bool listEmptied) = 0;
};

// The line buffer of ReadOptionFile. A line holds at most
// kOptionLineCapacity - 3 bytes, which leaves room for the two bars that
// NormaliseBarList adds and the NUL. That is well beyond the longest list
// any setting stores (freesite: 8191 bytes).
constexpr size_t kOptionLineCapacity = 16384;
constexpr size_t kOptionLineMaxLength = kOptionLineCapacity - 3;

// Reads the file line by line (LF or CR LF; the last line also without a
// line end) in chunks through the platform's file operations, and applies
// each line. False when the file cannot be opened, and also when a read
// fails part way: startup loading is all or nothing, and a half-applied file
// is not the configuration the administrator wrote.
//
// A line longer than kOptionLineMaxLength is held cut to that length (the
// rest of it, up to its line end, is skipped and never read as a line of its
// own) and applied with `lineWasCut`.
//
// An `observer` is told of every line and every option it matched;
// `findings` gets what the reading found (see config/findings.h): lines that
// set nothing, values the filter reads otherwise than written, a file it
// cannot split into lines. Neither changes what is applied.
bool ReadOptionFile(Settings* settings, const char* path, OptionLineObserver* observer = nullptr,
                    FindingList* findings = nullptr);

// Applies the lines of `length` bytes of option text held in memory, by the
// same line rules as ReadOptionFile (for tools and fuzzing).
void ApplyOptionText(Settings* settings, const char* data, size_t length, OptionLineObserver* observer = nullptr,
                     FindingList* findings = nullptr);

// Tests `line` against the options in their order and applies each that
// matches. The line is changed in place: a value option removes its option
// text and leaves the value for the options that follow. `capacity` is the
// size of the line's buffer, which must hold the normalised list (two bytes
// more than the line); a list that does not fit it empties its setting and
// the line.
//
// `lineWasCut` says the line is the start of a longer one. A list option on
// it then empties its setting, as a list too long for its capacity does: the
// whole value was never seen, so it cannot be known to fit.
//
// An `observer` is told of each option the line matched (not of the line:
// that is the line reader's call). `findings` gets what is wrong with the
// line, numbered `lineNumber`. True when any option matched.
bool ApplyOptionLine(Settings* settings, char* line, size_t capacity, bool lineWasCut = false,
                     OptionLineObserver* observer = nullptr, FindingList* findings = nullptr,
                     uint32_t lineNumber = 0);

// Turns a list value into its BarList text in place (bars around it, "||"
// to "|", blanks removed, A-Z lower-cased, a lone "|" emptied). False when
// the result does not fit `capacity`; `value` is then unchanged.
bool NormaliseBarList(char* value, size_t capacity);

}  // namespace kestrano
