#include "config/option_file.h"

#include <cstdint>
#include <cstring>

#include "base/bounded_text.h"
#include "platform/platform.h"

namespace kestrano {
namespace {

// One option line: its text, and where what it carries goes.
struct OptionEntry {
  const char* text;
  OptionKind kind;
  bool* (*flag)(Settings&);   // kSwitch
  char* (*field)(Settings&);  // kList, kText; kSeconds: the bytes of its int32_t
  size_t capacity;            // kList, kText: with the NUL
};

// Every option in the order in which a line is tested against it. The order
// matters: a value option leaves its bare value in the line, and only the
// options after it see that value.
constexpr OptionEntry kOptions[] = {
    {";--threadcount=", OptionKind::kThreadCount, nullptr, nullptr, 0},
    {";--threadblock=true", OptionKind::kSwitch, [](Settings& s) { return &s.threadblock; }, nullptr, 0},
    {";--threadsuperblock=true", OptionKind::kSwitch, [](Settings& s) { return &s.threadsuperblock; }, nullptr, 0},
    {";--threadprotecttype=", OptionKind::kList, nullptr, [](Settings& s) -> char* { return s.threadprotecttype; },
     sizeof(Settings::threadprotecttype)},
    {";--threadonlyhost=", OptionKind::kList, nullptr, [](Settings& s) -> char* { return s.threadonlyhost; },
     sizeof(Settings::threadonlyhost)},
    {";--threadfreehost=", OptionKind::kList, nullptr, [](Settings& s) -> char* { return s.threadfreehost; },
     sizeof(Settings::threadfreehost)},
    {";--protecttype=", OptionKind::kList, nullptr, [](Settings& s) -> char* { return s.protecttype; },
     sizeof(Settings::protecttype)},
    {";--superblock=true", OptionKind::kSwitch, [](Settings& s) { return &s.superblock; }, nullptr, 0},
    {";--superprotecttype=", OptionKind::kList, nullptr, [](Settings& s) -> char* { return s.superprotecttype; },
     sizeof(Settings::superprotecttype)},
    {";--superkey=", OptionKind::kText, nullptr, [](Settings& s) -> char* { return s.superkey; },
     sizeof(Settings::superkey)},
    {";--msg=", OptionKind::kNote, nullptr, nullptr, 0},
    {";--msglink=", OptionKind::kNote, nullptr, nullptr, 0},
    {";--canlog=true", OptionKind::kSwitch, [](Settings& s) { return &s.canlog; }, nullptr, 0},
    {";--breferer=true", OptionKind::kSwitch, [](Settings& s) { return &s.breferer; }, nullptr, 0},
    {";--blockback=htm", OptionKind::kSwitch, [](Settings& s) { return &s.blockback; }, nullptr, 0},
    {";--blocklink=true", OptionKind::kSwitch, [](Settings& s) { return &s.blocklink; }, nullptr, 0},
    {";--onlyhost=", OptionKind::kList, nullptr, [](Settings& s) -> char* { return s.onlyhost; },
     sizeof(Settings::onlyhost)},
    {";--freehost=", OptionKind::kList, nullptr, [](Settings& s) -> char* { return s.freehost; },
     sizeof(Settings::freehost)},
    {";--superonlyhost=", OptionKind::kList, nullptr, [](Settings& s) -> char* { return s.superonlyhost; },
     sizeof(Settings::superonlyhost)},
    {";--superfreehost=", OptionKind::kList, nullptr, [](Settings& s) -> char* { return s.superfreehost; },
     sizeof(Settings::superfreehost)},
    {";--freesite=", OptionKind::kList, nullptr, [](Settings& s) -> char* { return s.freesite; },
     sizeof(Settings::freesite)},
    // Tested after the 21 options of the file format, so no line that
    // configured an older installation changes meaning.
    {";--supersalt=", OptionKind::kText, nullptr, [](Settings& s) -> char* { return s.supersalt; },
     sizeof(Settings::supersalt)},
    {";--secureport=true", OptionKind::kSwitch, [](Settings& s) { return &s.secureport; }, nullptr, 0},
    {";--fetchmetadata=true", OptionKind::kSwitch, [](Settings& s) { return &s.fetchmetadata; }, nullptr, 0},
    // Expiring links, and the day token's grace after midnight.
    {";--tokenkey=", OptionKind::kText, nullptr, [](Settings& s) -> char* { return s.tokenkey; },
     sizeof(Settings::tokenkey)},
    {";--tokenkeyold=", OptionKind::kText, nullptr, [](Settings& s) -> char* { return s.tokenkeyold; },
     sizeof(Settings::tokenkeyold)},
    {";--tokenbind=", OptionKind::kText, nullptr, [](Settings& s) -> char* { return s.tokenbind; },
     sizeof(Settings::tokenbind)},
    {";--tokenskew=", OptionKind::kSeconds, nullptr,
     [](Settings& s) -> char* { return reinterpret_cast<char*>(&s.tokenskew); }, 0},
    {";--supergrace=", OptionKind::kSeconds, nullptr,
     [](Settings& s) -> char* { return reinterpret_cast<char*>(&s.supergrace); }, 0},
    {";--tokencookie=", OptionKind::kText, nullptr, [](Settings& s) -> char* { return s.tokencookie; },
     sizeof(Settings::tokencookie)},
    // Who the client is; startup reads the texts (ResolveClientOptions).
    {";--trustedproxy=", OptionKind::kList, nullptr, [](Settings& s) -> char* { return s.trustedproxy; },
     sizeof(Settings::trustedproxy)},
    {";--clientheader=", OptionKind::kText, nullptr, [](Settings& s) -> char* { return s.clientheader; },
     sizeof(Settings::clientheader)},
    {";--threadprefix6=", OptionKind::kText, nullptr, [](Settings& s) -> char* { return s.threadprefix6Text; },
     sizeof(Settings::threadprefix6Text)},
    {";--threadclientmax=", OptionKind::kText, nullptr, [](Settings& s) -> char* { return s.threadclientmaxText; },
     sizeof(Settings::threadclientmaxText)},
    {";--threadstore=", OptionKind::kText, nullptr, [](Settings& s) -> char* { return s.threadstore; },
     sizeof(Settings::threadstore)},
    {";--threadstoretimeout=", OptionKind::kText, nullptr,
     [](Settings& s) -> char* { return s.threadstoretimeout; }, sizeof(Settings::threadstoretimeout)},
    {";--threadstoreprefix=", OptionKind::kText, nullptr, [](Settings& s) -> char* { return s.threadstoreprefix; },
     sizeof(Settings::threadstoreprefix)},
    {";--threadstorelease=", OptionKind::kText, nullptr, [](Settings& s) -> char* { return s.threadstorelease; },
     sizeof(Settings::threadstorelease)},
    // The browser's own refusal; startup reads the text (ResolveCorp).
    {";--corp=", OptionKind::kText, nullptr, [](Settings& s) -> char* { return s.corp; }, sizeof(Settings::corp)},
};

// Removes every occurrence of `text` from `line`, in one pass from the left
// over non-overlapping occurrences. Writing never overtakes reading, so the
// occurrences are found in the line as it was.
void RemoveEvery(char* line, const char* text, size_t n) {
  size_t w = 0;
  size_t r = 0;
  while (line[r] != '\0') {
    if (std::strncmp(line + r, text, n) == 0) {
      r += n;
    } else {
      line[w++] = line[r++];
    }
  }
  line[w] = '\0';
}

// Leading blanks (the space character), an optional sign, then the digits
// up to the first other character; no digits give 0. A number beyond the
// signed 32-bit range is held at the range's end, which keeps its sign and
// so its verdict: a huge limit, or 1.
int64_t ReadDecimal(const char* text) {
  while (*text == ' ') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (n <= INT32_MAX) n = n * 10 + (*text - '0');
  }
  if (negative) n = -n;
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  return n;
}

void ApplyThreadCount(Settings* settings, const char* value) {
  platform::DebugOutput(value);
  int64_t n = ReadDecimal(value);
  if (n >= 1) {
    settings->threadcount = static_cast<int32_t>(n);
    platform::DebugOutput(">1");
  } else {
    settings->threadcount = 1;
  }
}

// The line becomes the normalised list; the setting is emptied, whatever it
// held, and takes the list only when it is shorter than its capacity.
// True when the list was stored (an empty list included).
bool ApplyList(char* field, size_t fieldCapacity, char* line, size_t lineCapacity, bool lineWasCut) {
  bool normalised = NormaliseBarList(line, lineCapacity);
  if (!normalised) line[0] = '\0';
  field[0] = '\0';
  if (!normalised || lineWasCut) return false;
  size_t n = std::strlen(line);
  if (n >= fieldCapacity) return false;
  CopyText(field, fieldCapacity, line, n);
  return true;
}

}  // namespace

size_t OptionCount() { return sizeof kOptions / sizeof kOptions[0]; }

OptionInfo OptionAt(size_t index) {
  const OptionEntry& option = kOptions[index];
  return OptionInfo{option.text, option.kind, option.capacity};
}

bool NormaliseBarList(char* value, size_t capacity) {
  size_t n = std::strlen(value);
  if (n + 3 > capacity) return false;
  // A bar in front and a bar behind.
  std::memmove(value + 1, value, n);
  value[0] = '|';
  value[n + 1] = '|';
  value[n + 2] = '\0';
  // Then "||" to "|", one pass from the left over non-overlapping pairs:
  // "|||" keeps two bars.
  size_t w = 0;
  for (size_t r = 0; value[r] != '\0';) {
    if (value[r] == '|' && value[r + 1] == '|') {
      value[w++] = '|';
      r += 2;
    } else {
      value[w++] = value[r++];
    }
  }
  value[w] = '\0';
  // Blanks out (tabs stay), A-Z to a-z.
  w = 0;
  for (size_t r = 0; value[r] != '\0'; ++r) {
    if (value[r] != ' ') value[w++] = AsciiLower(value[r]);
  }
  value[w] = '\0';
  // A lone bar is no list.
  if (w == 1 && value[0] == '|') value[0] = '\0';
  return true;
}

void ApplyOptionLine(Settings* settings, char* line, size_t capacity, bool lineWasCut,
                     OptionLineObserver* observer) {
  for (const OptionEntry& option : kOptions) {
    size_t n = std::strlen(option.text);
    // Byte for byte, case included; a shorter line stops at its NUL.
    if (std::strncmp(line, option.text, n) != 0) continue;
    if (option.kind == OptionKind::kSwitch) {
      // Whatever follows the option text is ignored, and the line stays, so
      // no later option can match it.
      *option.flag(*settings) = true;
      if (observer != nullptr) observer->OptionApplied(static_cast<size_t>(&option - kOptions), line + n, false);
      continue;
    }
    RemoveEvery(line, option.text, n);
    bool listEmptied = false;
    switch (option.kind) {
      case OptionKind::kThreadCount:
        ApplyThreadCount(settings, line);
        break;
      case OptionKind::kList:
        listEmptied = !ApplyList(option.field(*settings), option.capacity, line, capacity, lineWasCut);
        break;
      case OptionKind::kText:
        // A key or salt of more than 63 bytes is cut to its first 63: the
        // field cannot hold more, and a longer one still signs with all it
        // keeps. Pages that sign links must use the same 63 bytes.
        CopyText(option.field(*settings), option.capacity, line);
        break;
      case OptionKind::kSeconds: {
        int64_t value = ReadDecimal(line);
        int32_t seconds = value < 0 ? 0 : static_cast<int32_t>(value);
        std::memcpy(option.field(*settings), &seconds, sizeof seconds);
        break;
      }
      case OptionKind::kNote:
      case OptionKind::kSwitch:
        break;
    }
    if (observer != nullptr) observer->OptionApplied(static_cast<size_t>(&option - kOptions), line, listEmptied);
  }
}

namespace {

// Splits bytes into lines as they arrive, in chunks of any size, and applies
// each: LF ends a line, a CR right before it belongs to the line end, a line
// longer than the buffer is held cut and its rest skipped up to its line end.
//
// A CR is held back until the next byte shows what it is: the start of a
// CR LF line end, or a byte of the line (before any other byte, and at the
// end of the file). So CR LF and LF end the same line, even one of the
// longest length the buffer holds whole.
class LineAssembler {
 public:
  LineAssembler(Settings* settings, OptionLineObserver* observer) : settings_(settings), observer_(observer) {}

  void Feed(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      char c = data[i];
      if (c == '\n') {
        crHeld_ = false;
        EndLine();
        continue;
      }
      if (crHeld_) Keep('\r');
      crHeld_ = c == '\r';
      if (!crHeld_) Keep(c);
      pending_ = true;
    }
  }

  // The last line counts without a line end, and a CR that ends the file
  // is its last byte.
  void Finish() {
    if (crHeld_) Keep('\r');
    crHeld_ = false;
    if (pending_) EndLine();
  }

 private:
  void Keep(char c) {
    if (length_ < kOptionLineMaxLength) {
      line_[length_++] = c;
    } else {
      cut_ = true;
    }
  }

  void EndLine() {
    line_[length_] = '\0';
    if (observer_ != nullptr) observer_->LineRead(++lineNumber_, line_, cut_);
    ApplyOptionLine(settings_, line_, sizeof line_, cut_, observer_);
    length_ = 0;
    cut_ = false;
    pending_ = false;
  }

  Settings* settings_;
  OptionLineObserver* observer_;
  size_t lineNumber_ = 0;
  char line_[kOptionLineCapacity];
  size_t length_ = 0;
  bool cut_ = false;
  bool crHeld_ = false;   // the last byte was a CR, not yet placed
  bool pending_ = false;  // bytes of a line without its line end yet
};

}  // namespace

void ApplyOptionText(Settings* settings, const char* data, size_t length, OptionLineObserver* observer) {
  LineAssembler lines(settings, observer);
  lines.Feed(data, length);
  lines.Finish();
}

bool ReadOptionFile(Settings* settings, const char* path, OptionLineObserver* observer) {
  platform::File file;
  if (!platform::OpenForRead(path, &file)) return false;
  LineAssembler lines(settings, observer);
  char chunk[4096];
  bool ok = true;
  for (;;) {
    size_t got = 0;
    if (!platform::ReadFile(file, chunk, sizeof chunk, &got)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    lines.Feed(chunk, got);
  }
  if (ok) lines.Finish();
  platform::CloseFile(&file);
  return ok;
}

}  // namespace kestrano
