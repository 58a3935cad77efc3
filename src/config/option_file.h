// The option file, kestrano.ini: option lines that overwrite the settings'
// defaults once, at startup.
#pragma once

#include <cstddef>

#include "config/settings.h"

namespace kestrano {

// Reads the file line by line (LF or CR LF; the last line also without a
// line end) and applies each line. False when the file cannot be opened.
bool ReadOptionFile(Settings* settings, const char* path);

// Tests `line` against the options in their order and applies each that
// matches. The line is changed in place: a value option removes its option
// text and leaves the value for the options that follow. `capacity` is the
// size of the line's buffer, which must hold the normalised list (two bytes
// more than the line).
void ApplyOptionLine(Settings* settings, char* line, size_t capacity);

// Turns a list value into its BarList text in place (bars around it, "||"
// to "|", blanks removed, A-Z lower-cased, a lone "|" emptied). False when
// the result does not fit `capacity`.
bool NormaliseBarList(char* value, size_t capacity);

}  // namespace kestrano
