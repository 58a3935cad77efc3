#include "config/option_file.h"

#include <cstdint>
#include <cstring>

#include "base/bounded_text.h"
#include "base/numbers.h"
#include "platform/platform.h"

namespace kestrano {
namespace {

// What the findings know of an option's value (FindValue).
enum class ValueRule : uint8_t {
  kPlain,    // by its kind alone: a list over its capacity, a text cut
  kNumber,   // `number` reads it as the filter does; `accepts` says what it takes
  kKey,      // a secret that signs: cut, published or short
  kChoice,   // `valid` tells a choice the filter knows; `accepts` lists them
  kProxies,  // the trusted-proxy list: each entry an address or a block
  kStoreUrl, // a secret read by the store (its own findings come with the store)
};

// One option line: its text, where what it carries goes, and what the
// findings know of it. A new option is one entry here, its findings
// included.
struct OptionEntry {
  const char* text;
  OptionKind kind;
  bool* (*flag)(Settings&) = nullptr;   // kSwitch
  char* (*field)(Settings&) = nullptr;  // kText, and kList of a plain text (trustedproxy)
  // kList of a BarList: sets the list (and so its index) to the text.
  bool (*list)(Settings&, const char* text, size_t length) = nullptr;
  int32_t* (*seconds)(Settings&) = nullptr;  // kSeconds
  size_t capacity = 0;                  // kList, kText: with the NUL
  ValueRule rule = ValueRule::kPlain;
  bool secret = false;                           // no finding quotes its value
  int64_t (*number)(const char*) = nullptr;      // kNumber: what the filter uses for a text
  const char* accepts = nullptr;                 // kNumber, kChoice: in words
  bool (*valid)(const char*) = nullptr;          // kChoice
  const char* refused = nullptr;                 // kChoice: what the filter does with another value
};

// Leading blanks (the space character), an optional sign, then the digits
// up to the first other character; no digits give 0. A number beyond the
// signed 32-bit range is held at the range's end, which keeps its sign and
// so its verdict: a huge limit, or 1.
int64_t ReadDecimal(const char* text) {
  constexpr NumberForm kDecimal{.blanksBefore = true, .sign = true, .restIgnored = true, .noDigitsIsZero = true,
                                .lowest = INT32_MIN, .highest = INT32_MAX, .held = true};
  int64_t n = 0;
  ReadNumber(text, kDecimal, &n);
  return n;
}

// threadcount: a number below 1 gives 1.
int64_t ThreadCountOf(const char* text) {
  int64_t n = ReadDecimal(text);
  return n >= 1 ? n : 1;
}

// tokenskew, supergrace: a negative number gives 0.
int64_t SecondsOf(const char* text) {
  int64_t n = ReadDecimal(text);
  return n < 0 ? 0 : n;
}

bool IsKnownBinding(const char* text) {
  return text[0] == '\0' || std::strcmp(text, "addr") == 0 || std::strcmp(text, "net") == 0 ||
         std::strcmp(text, "none") == 0;
}

template <auto List>
bool SetListOf(Settings& s, const char* text, size_t length) {
  return (s.*List).Set(text, length);
}

// Every option in the order in which a line is tested against it. The order
// matters: a value option leaves its bare value in the line, and only the
// options after it see that value.
constexpr OptionEntry kOptions[] = {
    {.text = ";--threadcount=", .kind = OptionKind::kThreadCount, .rule = ValueRule::kNumber,
     .number = ThreadCountOf, .accepts = "a whole number of at least 1"},
    {.text = ";--threadblock=true", .kind = OptionKind::kSwitch, .flag = [](Settings& s) { return &s.threadblock; }},
    {.text = ";--threadsuperblock=true", .kind = OptionKind::kSwitch,
     .flag = [](Settings& s) { return &s.threadsuperblock; }},
    {.text = ";--threadprotecttype=", .kind = OptionKind::kList,
     .list = SetListOf<&Settings::threadprotecttype>, .capacity = decltype(Settings::threadprotecttype)::kCapacity},
    {.text = ";--threadonlyhost=", .kind = OptionKind::kList,
     .list = SetListOf<&Settings::threadonlyhost>, .capacity = decltype(Settings::threadonlyhost)::kCapacity},
    {.text = ";--threadfreehost=", .kind = OptionKind::kList,
     .list = SetListOf<&Settings::threadfreehost>, .capacity = decltype(Settings::threadfreehost)::kCapacity},
    {.text = ";--protecttype=", .kind = OptionKind::kList, .list = SetListOf<&Settings::protecttype>,
     .capacity = decltype(Settings::protecttype)::kCapacity},
    {.text = ";--superblock=true", .kind = OptionKind::kSwitch, .flag = [](Settings& s) { return &s.superblock; }},
    {.text = ";--superprotecttype=", .kind = OptionKind::kList,
     .list = SetListOf<&Settings::superprotecttype>, .capacity = decltype(Settings::superprotecttype)::kCapacity},
    {.text = ";--superkey=", .kind = OptionKind::kText, .field = [](Settings& s) -> char* { return s.superkey; },
     .capacity = sizeof(Settings::superkey), .rule = ValueRule::kKey, .secret = true},
    {.text = ";--msg=", .kind = OptionKind::kNote},
    {.text = ";--msglink=", .kind = OptionKind::kNote},
    {.text = ";--canlog=true", .kind = OptionKind::kSwitch, .flag = [](Settings& s) { return &s.canlog; }},
    {.text = ";--breferer=true", .kind = OptionKind::kSwitch, .flag = [](Settings& s) { return &s.breferer; }},
    {.text = ";--blockback=htm", .kind = OptionKind::kSwitch, .flag = [](Settings& s) { return &s.blockback; }},
    {.text = ";--blocklink=true", .kind = OptionKind::kSwitch, .flag = [](Settings& s) { return &s.blocklink; }},
    {.text = ";--onlyhost=", .kind = OptionKind::kList, .list = SetListOf<&Settings::onlyhost>,
     .capacity = decltype(Settings::onlyhost)::kCapacity},
    {.text = ";--freehost=", .kind = OptionKind::kList, .list = SetListOf<&Settings::freehost>,
     .capacity = decltype(Settings::freehost)::kCapacity},
    {.text = ";--superonlyhost=", .kind = OptionKind::kList,
     .list = SetListOf<&Settings::superonlyhost>, .capacity = decltype(Settings::superonlyhost)::kCapacity},
    {.text = ";--superfreehost=", .kind = OptionKind::kList,
     .list = SetListOf<&Settings::superfreehost>, .capacity = decltype(Settings::superfreehost)::kCapacity},
    {.text = ";--freesite=", .kind = OptionKind::kList, .list = SetListOf<&Settings::freesite>,
     .capacity = decltype(Settings::freesite)::kCapacity},
    // Tested after the 21 options of the file format, so no line that
    // configured an older installation changes meaning.
    {.text = ";--supersalt=", .kind = OptionKind::kText, .field = [](Settings& s) -> char* { return s.supersalt; },
     .capacity = sizeof(Settings::supersalt), .rule = ValueRule::kKey, .secret = true},
    {.text = ";--secureport=true", .kind = OptionKind::kSwitch, .flag = [](Settings& s) { return &s.secureport; }},
    {.text = ";--fetchmetadata=true", .kind = OptionKind::kSwitch,
     .flag = [](Settings& s) { return &s.fetchmetadata; }},
    // Expiring links, and the day token's grace after midnight.
    {.text = ";--tokenkey=", .kind = OptionKind::kText, .field = [](Settings& s) -> char* { return s.tokenkey; },
     .capacity = sizeof(Settings::tokenkey), .rule = ValueRule::kKey, .secret = true},
    {.text = ";--tokenkeyold=", .kind = OptionKind::kText,
     .field = [](Settings& s) -> char* { return s.tokenkeyold; }, .capacity = sizeof(Settings::tokenkeyold),
     .rule = ValueRule::kKey, .secret = true},
    {.text = ";--tokenbind=", .kind = OptionKind::kText, .field = [](Settings& s) -> char* { return s.tokenbind; },
     .capacity = sizeof(Settings::tokenbind), .rule = ValueRule::kChoice, .accepts = "addr, net or none",
     .valid = IsKnownBinding, .refused = "the filter does not load ('tokenbind error')"},
    {.text = ";--tokenskew=", .kind = OptionKind::kSeconds,
     .seconds = [](Settings& s) { return &s.tokenskew; }, .rule = ValueRule::kNumber,
     .number = SecondsOf, .accepts = "a whole number of seconds, 0 to 2147483647"},
    {.text = ";--supergrace=", .kind = OptionKind::kSeconds,
     .seconds = [](Settings& s) { return &s.supergrace; }, .rule = ValueRule::kNumber,
     .number = SecondsOf, .accepts = "a whole number of seconds, 0 to 2147483647"},
    // The cookie of scoped links: loading fails on a name no browser sends.
    {.text = ";--tokencookie=", .kind = OptionKind::kText, .field = [](Settings& s) -> char* { return s.tokencookie; },
     .capacity = sizeof(Settings::tokencookie), .rule = ValueRule::kChoice,
     .accepts = "a cookie name (visible characters, none of ()<>@,;:\\\"/[]?={})",
     .valid = [](const char* text) { return text[0] == '\0' || IsCookieName(text); },
     .refused = "the filter does not load ('tokencookie error')"},
    // Who the client is; startup reads the texts (ResolveSettings).
    {.text = ";--trustedproxy=", .kind = OptionKind::kList,
     .field = [](Settings& s) -> char* { return s.trustedproxy; }, .capacity = sizeof(Settings::trustedproxy),
     .rule = ValueRule::kProxies},
    {.text = ";--clientheader=", .kind = OptionKind::kText,
     .field = [](Settings& s) -> char* { return s.clientheader; }, .capacity = sizeof(Settings::clientheader)},
    {.text = ";--threadprefix6=", .kind = OptionKind::kText,
     .field = [](Settings& s) -> char* { return s.threadprefix6Text; }, .capacity = sizeof(Settings::threadprefix6Text),
     .rule = ValueRule::kNumber,
     .number = [](const char* text) -> int64_t {
       uint32_t n = 0;
       ReadThreadPrefix6(text, &n);
       return n;
     },
     .accepts = "a whole number from 1 to 128"},
    {.text = ";--threadclientmax=", .kind = OptionKind::kText,
     .field = [](Settings& s) -> char* { return s.threadclientmaxText; },
     .capacity = sizeof(Settings::threadclientmaxText), .rule = ValueRule::kNumber,
     .number = [](const char* text) -> int64_t {
       int32_t n = 0;
       ReadThreadClientMax(text, &n);
       return n;
     },
     .accepts = "a whole number from 0 (no cap) to 999999999"},
    {.text = ";--threadstore=", .kind = OptionKind::kText, .field = [](Settings& s) -> char* { return s.threadstore; },
     .capacity = sizeof(Settings::threadstore), .rule = ValueRule::kStoreUrl, .secret = true},
    {.text = ";--threadstoretimeout=", .kind = OptionKind::kText,
     .field = [](Settings& s) -> char* { return s.threadstoretimeout; },
     .capacity = sizeof(Settings::threadstoretimeout), .rule = ValueRule::kNumber,
     .number = [](const char* text) -> int64_t { return StoreTimeoutMsOf(text); },
     .accepts = "a whole number of milliseconds from 1 to 600000"},
    {.text = ";--threadstoreprefix=", .kind = OptionKind::kText,
     .field = [](Settings& s) -> char* { return s.threadstoreprefix; },
     .capacity = sizeof(Settings::threadstoreprefix)},
    {.text = ";--threadstorelease=", .kind = OptionKind::kText,
     .field = [](Settings& s) -> char* { return s.threadstorelease; }, .capacity = sizeof(Settings::threadstorelease),
     .rule = ValueRule::kNumber, .number = [](const char* text) -> int64_t { return StoreLeaseSecondsOf(text); },
     .accepts = "a whole number of seconds from 5 to 86400"},
    {.text = ";--threadstorepool=", .kind = OptionKind::kText,
     .field = [](Settings& s) -> char* { return s.threadstorepool; }, .capacity = sizeof(Settings::threadstorepool),
     .rule = ValueRule::kNumber, .number = [](const char* text) -> int64_t { return StorePoolSizeOf(text); },
     .accepts = "a whole number of connections from 1 to 1024"},
    // The browser's own refusal; startup reads the text (ResolveCorp).
    {.text = ";--corp=", .kind = OptionKind::kText, .field = [](Settings& s) -> char* { return s.corp; },
     .capacity = sizeof(Settings::corp), .rule = ValueRule::kChoice, .accepts = "same-site or same-origin",
     .valid = [](const char* text) {
       return text[0] == '\0' || std::strcmp(text, "same-site") == 0 || std::strcmp(text, "same-origin") == 0;
     },
     .refused = "no Cross-Origin-Resource-Policy is added ('corp error')"},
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

void ApplyThreadCount(Settings* settings, const char* value) {
  platform::DebugOutput(value);
  settings->threadcount = static_cast<int32_t>(ThreadCountOf(value));
  if (ReadDecimal(value) >= 1) platform::DebugOutput(">1");
}

// The line becomes the normalised list; the setting is emptied, whatever it
// held, and takes the list only when it is shorter than its capacity.
// True when the list was stored (an empty list included).
bool ApplyList(const OptionEntry& option, Settings* settings, char* line, size_t lineCapacity, bool lineWasCut) {
  bool normalised = NormaliseBarList(line, lineCapacity);
  if (!normalised) line[0] = '\0';
  size_t n = std::strlen(line);
  bool fits = normalised && !lineWasCut && n < option.capacity;
  if (!fits) n = 0;
  if (option.list != nullptr) return option.list(*settings, line, n) && fits;
  CopyText(option.field(*settings), option.capacity, line, n);
  return fits;
}

// ---------------------------------------------------------------- findings
//
// What a line does that its writer may not have meant. Nothing here changes
// a setting or sends a debugger text: the filter loads exactly as it would
// without a finding list.

constexpr size_t kLongestQuoted = 48;

void AppendNumber(TextBuilder& b, int64_t n) { AppendDecimal(b, n); }

// 'text' as read, at most kLongestQuoted bytes of it, control bytes as '?',
// and nothing from a ";--" on: a value may chain into later options on its
// line (";--threadcount=;--tokenkey=SECRET"), a secret's among them. Never
// for the value of a secret option.
void AppendQuoted(TextBuilder& b, const char* text) {
  b.AppendChar('\'');
  size_t n = 0;
  for (; text[n] != '\0' && n < kLongestQuoted && std::strncmp(text + n, ";--", 3) != 0; ++n) {
    unsigned char c = static_cast<unsigned char>(text[n]);
    b.AppendChar(c < 0x20 || c == 0x7f ? '?' : text[n]);
  }
  if (text[n] != '\0') b.Append("...");
  b.AppendChar('\'');
}

// The option's name as a line writes it: ";--canlog=" for ";--canlog=true".
size_t NameLength(const char* optionText) {
  const char* eq = std::strchr(optionText, '=');
  return eq == nullptr ? std::strlen(optionText) : static_cast<size_t>(eq - optionText) + 1;
}

// The option's word: its name without ";--" and "=".
size_t StemLength(const char* optionText) { return NameLength(optionText) - 4; }
const char* Stem(const char* optionText) { return optionText + 3; }

// What a line should say: the name of a value option, the whole text of a
// switch.
const char* WrittenForm(const OptionEntry& option, char* out, size_t capacity) {
  if (option.kind == OptionKind::kSwitch) return option.text;
  CopyText(out, capacity, option.text, NameLength(option.text));
  return out;
}

// Edit distance (insert, delete, replace: one each) of two option words.
size_t WordDistance(const char* a, size_t an, const char* b, size_t bn) {
  constexpr size_t kLongest = 64;
  if (an > kLongest) an = kLongest;
  if (bn > kLongest) bn = kLongest;
  size_t row[kLongest + 1];
  for (size_t j = 0; j <= bn; ++j) row[j] = j;
  for (size_t i = 1; i <= an; ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= bn; ++j) {
      size_t above = row[j];
      size_t best = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      if (row[j] + 1 < best) best = row[j] + 1;
      if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
      row[j] = best;
      diagonal = above;
    }
  }
  return row[bn];
}

bool IsWordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c); }

// The option nearest to `word` (its first `prefixOnly` bytes against each
// option's word when that is set), or nullptr when none is within a third of
// the word's length: a name that far is no slip.
const OptionEntry* Nearest(const char* word, size_t length, bool prefixOnly) {
  const OptionEntry* best = nullptr;
  size_t bestDistance = SIZE_MAX;
  for (const OptionEntry& option : kOptions) {
    size_t stem = StemLength(option.text);
    size_t compared = prefixOnly && length > stem ? stem : length;
    size_t d = WordDistance(word, compared, Stem(option.text), stem);
    if (d < bestDistance) {
      bestDistance = d;
      best = &option;
    }
  }
  size_t farthest = length / 3 > 1 ? length / 3 : 1;
  return bestDistance <= farthest ? best : nullptr;
}

// A line that begins with ";--" and a letter and set nothing. It quotes the
// line's name only where the name ends at its '=' and is no known option's
// name run on: ";--tokenkeySECRET" and ";--threadstore:redis://:pw@host" are
// reported by the option they begin with, their rest never shown.
void FindUnknownLine(const char* line, uint32_t number, FindingList* findings) {
  if (std::strncmp(line, ";--", 3) != 0 || !((line[3] >= 'a' && line[3] <= 'z') || (line[3] >= 'A' && line[3] <= 'Z')))
    return;
  const char* word = line + 3;
  size_t length = 0;
  while (IsWordChar(word[length])) ++length;
  const bool endsAtEquals = word[length] == '=';
  char message[kFindingMessageCapacity];
  char fix[kFindingFixCapacity];
  char form[kFindingOptionCapacity];
  TextBuilder m(message, sizeof message);
  TextBuilder f(fix, sizeof fix);

  // A switch's name with another value than its one.
  if (endsAtEquals) {
    for (const OptionEntry& option : kOptions) {
      if (option.kind != OptionKind::kSwitch || StemLength(option.text) != length ||
          std::strncmp(word, Stem(option.text), length) != 0)
        continue;
      char name[kFindingOptionCapacity];
      CopyText(name, sizeof name, option.text, NameLength(option.text));
      m.AppendChar('\'');
      m.Append(name);
      m.Append("' turns its setting on only with '");
      m.Append(option.text + NameLength(option.text));
      m.Append("', not ");
      AppendQuoted(m, word + length + 1);
      m.Append(": the line is a comment");
      f.Append("write ");
      f.Append(option.text);
      f.Append(" (nothing turns a switch off: remove the line to leave it off)");
      findings->Add(Severity::kError, FindingKind::kSwitchValue, number, option.text, message, fix);
      return;
    }
  }

  // A known option's word with more run on, or without its '='.
  const OptionEntry* begun = nullptr;
  size_t begunLength = 0;
  for (const OptionEntry& option : kOptions) {
    size_t stem = StemLength(option.text);
    if (stem > length || stem <= begunLength || std::strncmp(word, Stem(option.text), stem) != 0) continue;
    if (stem == length && endsAtEquals) continue;
    begun = &option;
    begunLength = stem;
  }
  if (begun != nullptr) {
    m.Append("';--");
    m.Append(Stem(begun->text), begunLength);
    m.Append("' is not followed by '=': the line is a comment");
    f.Append("write ");
    f.Append(WrittenForm(*begun, form, sizeof form));
    if (begun->kind != OptionKind::kSwitch) f.Append(" and the value right after the '='");
    findings->Add(Severity::kError, FindingKind::kUnknownOption, number, begun->text, message, fix);
    return;
  }

  const OptionEntry* near = Nearest(word, length, !endsAtEquals);
  if (endsAtEquals) {
    m.Append("';--");
    m.Append(word, length);
    m.Append("=' is no option: the line is a comment");
  } else {
    // Without its '=' the name may run into its value: none of it is shown.
    m.Append("the line begins with ';--' and a name that is no option: the line is a comment");
  }
  if (near != nullptr) {
    f.Append("write ");
    f.Append(WrittenForm(*near, form, sizeof form));
  } else {
    f.Append("write an option's name as the options table gives it, or begin a comment with ';' alone");
  }
  char name[kFindingOptionCapacity];
  TextBuilder n(name, sizeof name);
  if (endsAtEquals) {
    n.Append(";--");
    n.Append(word, length);
    n.AppendChar('=');
  }
  findings->Add(Severity::kError, FindingKind::kUnknownOption, number, n.ok() ? name : "", message, fix);
}

// Reads a number as written: blanks around, an optional sign, digits.
bool ReadAsWritten(const char* text, int64_t* out) {
  constexpr NumberForm kAsWritten{
      .blanksBefore = true, .blanksAfter = true, .sign = true, .maxDigits = 18, .lowest = INT64_MIN};
  return ReadNumber(text, kAsWritten, out);
}


// The fix of a value the option does not take: "write ;--NAME= and" what it
// takes, in the option table's own words.
void WriteWhatItAccepts(char (&fix)[kFindingFixCapacity], const char* name, const OptionEntry& option) {
  TextBuilder f(fix, sizeof fix);
  f.Append("write ");
  f.Append(name);
  f.Append(" and ");
  f.Append(option.accepts);
}

// The opening of a finding on a value an option does not take: 'NAME'
// takes WHAT IT ACCEPTS.
void AppendWhatItTakes(TextBuilder& m, const char* name, const OptionEntry& option) {
  m.AppendChar('\'');
  m.Append(name);
  m.Append("' takes ");
  m.Append(option.accepts);
}

void FindNumber(const OptionEntry& option, const char* value, const char* stored, uint32_t line,
                FindingList* findings) {
  const char* blanks = value;
  while (*blanks == ' ') ++blanks;
  if (*blanks == '\0') return;  // empty: the option's default
  int64_t written = 0;
  bool plain = ReadAsWritten(value, &written);
  int64_t used = option.number(stored);
  if (plain && used == written) return;
  char name[kFindingOptionCapacity];
  CopyText(name, sizeof name, option.text, NameLength(option.text));
  char message[kFindingMessageCapacity];
  TextBuilder m(message, sizeof message);
  AppendWhatItTakes(m, name, option);
  if (plain) {
    m.Append("; ");
    AppendNumber(m, written);
    m.Append(" is out of range");
  } else {
    m.Append(", not ");
    AppendQuoted(m, value);
  }
  m.Append(": the filter uses ");
  AppendNumber(m, used);
  char fix[kFindingFixCapacity];
  WriteWhatItAccepts(fix, name, option);
  findings->Add(Severity::kError, FindingKind::kNumber, line, option.text, message, fix);
}

void FindKey(const OptionEntry& option, const char* value, uint32_t line, FindingList* findings) {
  size_t length = std::strlen(value);
  if (length == 0) return;
  const bool salt = std::strcmp(option.text, ";--supersalt=") == 0;
  if (salt && std::strcmp(value, kDefaultSuperSalt) == 0) return;  // the built-in salt, as if not given
  const char* what = salt ? "salt" : "key";
  char message[kFindingMessageCapacity];
  char fix[kFindingFixCapacity];
  TextBuilder m(message, sizeof message);
  TextBuilder f(fix, sizeof fix);
  m.AppendChar('\'');
  m.Append(option.text);
  m.Append("' ");
  if (length >= option.capacity) {
    m.Append("is ");
    AppendNumber(m, static_cast<int64_t>(length));
    m.Append(" bytes, more than the ");
    AppendNumber(m, static_cast<int64_t>(option.capacity - 1));
    m.Append(" the filter keeps: it signs with the first ");
    AppendNumber(m, static_cast<int64_t>(option.capacity - 1));
    m.Append(", and links signed with the whole ");
    m.Append(what);
    m.Append(" are refused");
    f.Append("use a ");
    f.Append(what);
    f.Append(" of 16 to ");
    AppendNumber(f, static_cast<int64_t>(option.capacity - 1));
    f.Append(" bytes, the same in every page that signs links");
    findings->Add(Severity::kError, FindingKind::kTooLong, line, option.text, message, fix);
    return;
  }
  f.Append("set a ");
  f.Append(what);
  f.Append(" of your own: 16 to 63 random characters (e.g. openssl rand -hex 24), the same in every page "
           "that signs links");
  if (IsPublishedKey(value)) {
    m.Append("is a ");
    m.Append(what);
    m.Append(" published with Kestrano (its demo or its documentation): whoever has read it can sign links");
    findings->Add(Severity::kError, FindingKind::kWeakKey, line, option.text, message, fix);
  } else if (length < kShortestStrongKey) {
    m.Append("is ");
    AppendNumber(m, static_cast<int64_t>(length));
    m.Append(length == 1 ? " byte: a " : " bytes: a ");
    m.Append(what);
    m.Append(" shorter than 16 bytes is weak, it can be guessed");
    findings->Add(Severity::kWarning, FindingKind::kWeakKey, line, option.text, message, fix);
  }
}

void FindChoice(const OptionEntry& option, const char* stored, uint32_t line, FindingList* findings) {
  if (option.valid(stored)) return;
  char name[kFindingOptionCapacity];
  CopyText(name, sizeof name, option.text, NameLength(option.text));
  char message[kFindingMessageCapacity];
  TextBuilder m(message, sizeof message);
  AppendWhatItTakes(m, name, option);
  m.Append(", not ");
  AppendQuoted(m, stored);
  m.Append(": ");
  m.Append(option.refused);
  char fix[kFindingFixCapacity];
  WriteWhatItAccepts(fix, name, option);
  findings->Add(Severity::kError, FindingKind::kChoice, line, option.text, message, fix);
}

void FindProxies(const OptionEntry& option, const char* list, uint32_t line, FindingList* findings) {
  TrustedProxies parsed;
  if (ParseTrustedProxies(list, &parsed)) return;
  size_t entries = 0;
  bool named = false;
  for (const char* p = list; *p != '\0';) {
    if (*p == '|') {
      ++p;
      continue;
    }
    size_t n = std::strcspn(p, "|");
    ++entries;
    char one[kHostListCapacity];
    TextBuilder e(one, sizeof one);
    e.AppendChar('|');
    e.Append(p, n);
    e.AppendChar('|');
    TrustedProxies single;
    if (e.ok() && !ParseTrustedProxies(one, &single)) {
      char message[kFindingMessageCapacity];
      TextBuilder m(message, sizeof message);
      m.Append("the ';--trustedproxy=' entry ");
      one[n + 1] = '\0';
      AppendQuoted(m, one + 1);
      m.Append(" is no address or ADDRESS/BITS block: the list is emptied and no proxy is trusted");
      findings->Add(Severity::kError, FindingKind::kList, line, option.text, message,
                    "write each proxy as an address (192.0.2.5) or a block (10.0.0.0/8, 2001:db8::/32)");
      named = true;
    }
    p += n;
  }
  if (named) return;
  char message[kFindingMessageCapacity];
  TextBuilder m(message, sizeof message);
  m.Append("';--trustedproxy=' has ");
  AppendNumber(m, static_cast<int64_t>(entries));
  m.Append(" entries, more than the ");
  AppendNumber(m, static_cast<int64_t>(kTrustedProxyCapacity));
  m.Append(" it holds: the list is emptied and no proxy is trusted");
  char fix[kFindingFixCapacity];
  TextBuilder f(fix, sizeof fix);
  f.Append("join neighbouring proxies into blocks (ADDRESS/BITS), at most ");
  AppendNumber(f, static_cast<int64_t>(kTrustedProxyCapacity));
  f.Append(" entries");
  findings->Add(Severity::kError, FindingKind::kList, line, option.text, message, fix);
}

void FindListEmptied(const OptionEntry& option, const char* normalised, bool lineWasCut, uint32_t line,
                     FindingList* findings) {
  char message[kFindingMessageCapacity];
  TextBuilder m(message, sizeof message);
  if (lineWasCut) {
    m.Append("the line is longer than ");
    AppendNumber(m, static_cast<int64_t>(kOptionLineMaxLength));
    m.Append(" bytes: the list of '");
  } else {
    m.Append("the list of '");
  }
  m.Append(option.text);
  if (lineWasCut) {
    m.Append("' is emptied");
  } else {
    m.Append("' is ");
    AppendNumber(m, static_cast<int64_t>(std::strlen(normalised)));
    m.Append(" bytes, more than the ");
    AppendNumber(m, static_cast<int64_t>(option.capacity - 1));
    m.Append(" its setting holds: the setting is emptied");
  }
  char fix[kFindingFixCapacity];
  TextBuilder f(fix, sizeof fix);
  f.Append("shorten the list to at most ");
  AppendNumber(f, static_cast<int64_t>(option.capacity - 1));
  f.Append(" bytes, its bars included");
  findings->Add(Severity::kError, FindingKind::kTooLong, line, option.text, message, fix);
}

void FindTextCut(const OptionEntry& option, const char* value, uint32_t line, FindingList* findings) {
  size_t length = std::strlen(value);
  if (length < option.capacity) return;
  char name[kFindingOptionCapacity];
  CopyText(name, sizeof name, option.text, NameLength(option.text));
  char message[kFindingMessageCapacity];
  TextBuilder m(message, sizeof message);
  m.Append("the value of '");
  m.Append(name);
  m.Append("' is ");
  AppendNumber(m, static_cast<int64_t>(length));
  m.Append(" bytes, more than the ");
  AppendNumber(m, static_cast<int64_t>(option.capacity - 1));
  m.Append(" its setting keeps: the filter keeps the first ");
  AppendNumber(m, static_cast<int64_t>(option.capacity - 1));
  char fix[kFindingFixCapacity];
  TextBuilder f(fix, sizeof fix);
  f.Append("shorten it to at most ");
  AppendNumber(f, static_cast<int64_t>(option.capacity - 1));
  f.Append(" bytes");
  findings->Add(Severity::kError, FindingKind::kTooLong, line, option.text, message, fix);
}

// What the value an option took is, against what was written. `value` is
// what the line held for it (the normalised list of a list option), `stored`
// what its setting now holds.
void FindValue(const OptionEntry& option, Settings* settings, const char* value, bool listEmptied, bool lineWasCut,
               uint32_t line, FindingList* findings) {
  if (option.kind == OptionKind::kList) {
    if (listEmptied) FindListEmptied(option, value, lineWasCut, line, findings);
    else if (option.rule == ValueRule::kProxies) FindProxies(option, value, line, findings);
    return;
  }
  const char* stored = option.kind == OptionKind::kText ? option.field(*settings) : value;
  switch (option.rule) {
    case ValueRule::kNumber:
      if (option.kind == OptionKind::kText) FindTextCut(option, value, line, findings);
      FindNumber(option, value, stored, line, findings);
      break;
    case ValueRule::kKey:
      FindKey(option, value, line, findings);
      break;
    case ValueRule::kChoice:
      FindChoice(option, stored, line, findings);
      break;
    case ValueRule::kPlain:
      if (option.kind == OptionKind::kText) FindTextCut(option, value, line, findings);
      break;
    case ValueRule::kProxies:
    case ValueRule::kStoreUrl:
      break;
  }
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

bool ApplyOptionLine(Settings* settings, char* line, size_t capacity, bool lineWasCut,
                     OptionLineObserver* observer, FindingList* findings, uint32_t lineNumber) {
  bool matched = false;
  for (const OptionEntry& option : kOptions) {
    size_t n = std::strlen(option.text);
    // Byte for byte, case included; a shorter line stops at its NUL.
    if (std::strncmp(line, option.text, n) != 0) continue;
    matched = true;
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
        listEmptied = !ApplyList(option, settings, line, capacity, lineWasCut);
        break;
      case OptionKind::kText:
        // A key or salt of more than 63 bytes is cut to its first 63: the
        // field cannot hold more, and a longer one still signs with all it
        // keeps. Pages that sign links must use the same 63 bytes.
        CopyText(option.field(*settings), option.capacity, line);
        break;
      case OptionKind::kSeconds:
        *option.seconds(*settings) = static_cast<int32_t>(SecondsOf(line));
        break;
      case OptionKind::kNote:
      case OptionKind::kSwitch:
        break;
    }
    if (findings != nullptr) FindValue(option, settings, line, listEmptied, lineWasCut, lineNumber, findings);
    if (observer != nullptr) observer->OptionApplied(static_cast<size_t>(&option - kOptions), line, listEmptied);
  }
  if (!matched && findings != nullptr) FindUnknownLine(line, lineNumber, findings);
  return matched;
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
  LineAssembler(Settings* settings, OptionLineObserver* observer, FindingList* findings)
      : settings_(settings), observer_(observer), findings_(findings) {}

  void Feed(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      char c = data[i];
      if (findings_ != nullptr) Look(c);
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
    if (findings_ != nullptr) FindFileFormat();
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
    ++lineNumber_;
    if (observer_ != nullptr) observer_->LineRead(lineNumber_, line_, cut_);
    ApplyOptionLine(settings_, line_, sizeof line_, cut_, observer_, findings_, static_cast<uint32_t>(lineNumber_));
    length_ = 0;
    cut_ = false;
    pending_ = false;
  }

  // What the bytes say of the file's form, for the findings alone: its
  // first bytes, NULs, and CRs that end no line.
  void Look(char c) {
    if (offset_ < sizeof head_) head_[offset_] = static_cast<unsigned char>(c);
    ++offset_;
    if (c == '\0') sawNul_ = true;
    if (c == '\n') sawLf_ = true;
    if (lastWasCr_ && c != '\n' && loneCrLine_ == 0) loneCrLine_ = lineNumber_ + 1;
    lastWasCr_ = c == '\r';
  }

  void FindFileFormat() {
    if (lastWasCr_ && loneCrLine_ == 0) loneCrLine_ = lineNumber_;
    const char* fix = "save the file as plain text (ANSI, or UTF-8 without a byte order mark) with CR LF or LF line ends";
    bool bom = offset_ >= 3 && head_[0] == 0xEF && head_[1] == 0xBB && head_[2] == 0xBF;
    bool utf16 = offset_ >= 2 && ((head_[0] == 0xFF && head_[1] == 0xFE) || (head_[0] == 0xFE && head_[1] == 0xFF));
    if (utf16 || sawNul_) {
      findings_->Add(Severity::kError, FindingKind::kFileFormat, 0, "",
                     "the file is UTF-16 (it holds NUL bytes): the filter reads single bytes, so no line is an option",
                     fix);
      return;
    }
    if (bom) {
      findings_->Add(Severity::kError, FindingKind::kFileFormat, 1, "",
                     "the file begins with a UTF-8 byte order mark: the filter reads it as part of the first line, "
                     "which is then no option",
                     fix);
    }
    if (loneCrLine_ != 0 && !sawLf_) {
      findings_->Add(Severity::kError, FindingKind::kFileFormat, 0, "",
                     "the lines end with CR alone: the filter ends a line only at LF, so it reads the whole file as "
                     "one line and applies at most its first option",
                     fix);
    } else if (loneCrLine_ != 0) {
      findings_->Add(Severity::kWarning, FindingKind::kFileFormat, static_cast<uint32_t>(loneCrLine_), "",
                     "the line holds a CR that ends no line: the filter reads what follows it as part of the line",
                     fix);
    }
  }

  Settings* settings_;
  OptionLineObserver* observer_;
  FindingList* findings_;
  size_t lineNumber_ = 0;
  char line_[kOptionLineCapacity];
  size_t length_ = 0;
  bool cut_ = false;
  bool crHeld_ = false;   // the last byte was a CR, not yet placed
  bool pending_ = false;  // bytes of a line without its line end yet
  // For the findings only.
  unsigned char head_[3] = {};
  size_t offset_ = 0;
  bool sawNul_ = false;
  bool sawLf_ = false;
  bool lastWasCr_ = false;
  size_t loneCrLine_ = 0;  // the line of the first CR that ends no line
};

}  // namespace

void ApplyOptionText(Settings* settings, const char* data, size_t length, OptionLineObserver* observer,
                     FindingList* findings) {
  LineAssembler lines(settings, observer, findings);
  lines.Feed(data, length);
  lines.Finish();
}

bool ReadOptionFile(Settings* settings, const char* path, OptionLineObserver* observer, FindingList* findings) {
  platform::File file;
  if (!platform::OpenForRead(path, &file)) return false;
  LineAssembler lines(settings, observer, findings);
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
