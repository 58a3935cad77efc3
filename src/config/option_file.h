// The option file, kestrano.ini: option lines that overwrite the settings'
// defaults once, at startup.
#pragma once

#include <cstddef>

#include "config/settings.h"

namespace kestrano {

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
bool ReadOptionFile(Settings* settings, const char* path);

// Applies the lines of `length` bytes of option text held in memory, by the
// same line rules as ReadOptionFile (for tools and fuzzing).
void ApplyOptionText(Settings* settings, const char* data, size_t length);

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
void ApplyOptionLine(Settings* settings, char* line, size_t capacity, bool lineWasCut = false);

// Turns a list value into its BarList text in place (bars around it, "||"
// to "|", blanks removed, A-Z lower-cased, a lone "|" emptied). False when
// the result does not fit `capacity`; `value` is then unchanged.
bool NormaliseBarList(char* value, size_t capacity);

}  // namespace kestrano
