// The option file on arbitrary bytes. Each input is applied twice: line by
// line through ApplyOptionLine, each line in a heap buffer of exactly the
// size the function asks for (so that a write past it is caught), and as a
// whole file through ReadOptionFile. Both must leave the same settings, and
// those settings must be well formed: every list a BarList that fits its
// field, the key and the salt terminated, threadcount at least 1. Each list's
// index must answer as the scan of its text for keys cut from the input.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/option_file.h"
#include "config/settings.h"
#include "fuzz_support.h"
#include "support/bar_list_reference.h"

namespace kestrano::fuzz {
namespace {

struct ListField {
  const char* name;
  const char* (*field)(const Settings&);
  size_t capacity;
};

#define KESTRANO_LIST(name) \
  {#name, [](const Settings& s) { return s.name.text(); }, decltype(Settings::name)::kCapacity}
const ListField kLists[] = {
    KESTRANO_LIST(threadprotecttype), KESTRANO_LIST(threadonlyhost), KESTRANO_LIST(threadfreehost),
    KESTRANO_LIST(protecttype),       KESTRANO_LIST(superprotecttype), KESTRANO_LIST(onlyhost),
    KESTRANO_LIST(freehost),          KESTRANO_LIST(superonlyhost),  KESTRANO_LIST(superfreehost),
    KESTRANO_LIST(freesite),
};
#undef KESTRANO_LIST

// Empty, or bars around lower-case items with no blank, shorter than the
// field.
void CheckBarList(const char* list, size_t capacity, const char* what) {
  size_t n = strnlen(list, capacity);
  if (n == capacity) Broken(what);
  if (n == 0) return;
  if (n < 2 || list[0] != '|' || list[n - 1] != '|') Broken(what);
  for (size_t i = 0; i < n; ++i)
    if (list[i] == ' ' || (list[i] >= 'A' && list[i] <= 'Z')) Broken(what);
}

void CheckWellFormed(Settings& s) {
  for (const ListField& l : kLists) CheckBarList(l.field(s), l.capacity, l.name);
  Require(strnlen(s.superkey, sizeof s.superkey) < sizeof s.superkey, "superkey not terminated");
  Require(strnlen(s.supersalt, sizeof s.supersalt) < sizeof s.supersalt, "supersalt not terminated");
  Require(s.threadcount >= 1, "threadcount below 1");
}

// The pieces of the input between line ends and bars (at most 64 of them,
// of at most 64 bytes, NULs left out): the items the lists were made of,
// with and without what surrounds them.
std::vector<std::string> KeysOf(const uint8_t* data, size_t size) {
  std::vector<std::string> keys{""};
  std::string piece;
  for (size_t i = 0; i <= size && keys.size() < 64; ++i) {
    char c = i < size ? static_cast<char>(data[i]) : '\n';
    if (c == '\n' || c == '|') {
      keys.push_back(piece);
      if (piece.size() > 1) keys.push_back(piece.substr(1));
      piece.clear();
    } else if (c != '\0' && piece.size() < 64) {
      piece += c;
    }
  }
  return keys;
}

void CheckIndexed(const Settings& s, const std::vector<std::string>& keys) {
  using testing::ScanFreeSite;
  using testing::ScanLongerType;
  using testing::TextHolds;
  const TypeList* types[] = {&s.protecttype, &s.superprotecttype, &s.threadprotecttype};
  const HostList* hosts[] = {&s.onlyhost, &s.freehost, &s.superonlyhost, &s.superfreehost, &s.threadonlyhost,
                             &s.threadfreehost};
  for (const std::string& key : keys) {
    std::string token = "." + key + "|";
    std::string pattern = "|" + key + "|";
    for (const TypeList* list : types) {
      Require(list->HasToken(token.c_str()) == TextHolds(list->text(), token.c_str()), "type index: token");
      Require(list->HasToken(key.c_str()) == TextHolds(list->text(), key.c_str()), "type index: other token");
      if (key.size() >= 4) {
        size_t n = 0;
        const char* type = list->LongerType(key.c_str(), &n);
        Require((type == nullptr ? std::string() : std::string(type, n)) == ScanLongerType(list->text(), key.c_str()),
                "type index: longer type");
      }
    }
    for (const HostList* list : hosts) {
      Require(list->HasPattern(pattern.c_str()) == TextHolds(list->text(), pattern.c_str()), "host index");
    }
    Require(s.freesite.Admits(key.c_str()) == ScanFreeSite(s.freesite.text(), key.c_str()), "free site index");
  }
}

void CheckSame(Settings& a, Settings& b) {
  Require(a.threadcount == b.threadcount, "file and lines differ: threadcount");
  Require(a.threadblock == b.threadblock && a.threadsuperblock == b.threadsuperblock && a.superblock == b.superblock &&
              a.canlog == b.canlog && a.breferer == b.breferer && a.blockback == b.blockback &&
              a.blocklink == b.blocklink,
          "file and lines differ: a switch");
  for (const ListField& l : kLists) {
    if (std::strcmp(l.field(a), l.field(b)) != 0) {
      std::string what = std::string("file and lines differ: ") + l.name;
      Broken(what.c_str());
    }
  }
  Require(std::strcmp(a.superkey, b.superkey) == 0, "file and lines differ: superkey");
  Require(std::strcmp(a.supersalt, b.supersalt) == 0, "file and lines differ: supersalt");
}

// A line is the text up to LF; a CR right before the LF belongs to the line
// end. A line longer than the reader's line buffer is applied cut, and
// marked so.
void ApplyLine(Settings* s, const uint8_t* text, size_t n) {
  bool cut = n > kOptionLineMaxLength;
  if (cut) n = kOptionLineMaxLength;
  size_t capacity = cut ? kOptionLineCapacity : n + 3;
  std::unique_ptr<char[]> line(new char[capacity]);
  std::memcpy(line.get(), text, n);
  line[n] = '\0';
  ApplyOptionLine(s, line.get(), capacity, cut);
}

void ApplyLines(Settings* s, const uint8_t* data, size_t size) {
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '\n') continue;
    size_t end = i;
    if (end > start && data[end - 1] == '\r') --end;
    ApplyLine(s, data + start, end - start);
    start = i + 1;
  }
  // The last line counts without a line end too.
  if (start < size) ApplyLine(s, data + start, size - start);
}

const std::string& OptionFilePath() {
  static const std::string path = ProcessScratchDir() + "/kestrano.ini";
  return path;
}

void WriteWhole(const uint8_t* data, size_t size) {
  int fd = open(OptionFilePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Broken("cannot write the option file");
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) Broken("cannot write the option file");
    data += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace
}  // namespace kestrano::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrano::fuzz::ProcessScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrano;
  using namespace kestrano::fuzz;
  // About 130 KiB each: kept off the stack, as the filter keeps its own.
  static Settings viaLines;
  static Settings viaFile;
  std::memset(static_cast<void*>(&viaLines), 0x5a, sizeof viaLines);
  std::memset(static_cast<void*>(&viaFile), 0xa5, sizeof viaFile);
  ApplyDefaults(&viaLines);
  ApplyDefaults(&viaFile);

  ApplyLines(&viaLines, data, size);
  CheckWellFormed(viaLines);
  CheckIndexed(viaLines, KeysOf(data, size));

  WriteWhole(data, size);
  Require(ReadOptionFile(&viaFile, OptionFilePath().c_str()), "an existing option file was not read");
  CheckWellFormed(viaFile);
  CheckSame(viaLines, viaFile);
  return 0;
}
