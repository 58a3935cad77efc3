// The registry file parser on arbitrary bytes. Whatever it accepts must be
// a consistent tree: every piece inside the decoded text, every value in a
// key it holds, and the lookups must find each key and the last definition
// of each value name. A refused file must leave no key. An ASCII input must
// parse the same once re-encoded as UTF-16LE with its byte order mark, as
// regedit writes the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "fuzz_support.h"
#include "platform/posix/registry_file.h"

namespace kestrano::fuzz {
namespace {

using platform::posix::FindRegistryKey;
using platform::posix::FindRegistryValue;
using platform::posix::ParseRegistryText;
using platform::posix::RegistrySpan;
using platform::posix::RegistryTree;
using platform::posix::RegistryType;

std::string Text(const RegistryTree& t, RegistrySpan span) { return std::string(t.text + span.offset, span.length); }

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool InText(const RegistryTree& t, RegistrySpan span) {
  return span.offset <= t.textLength && span.length <= t.textLength - span.offset;
}

void CheckTree(const RegistryTree& t) {
  Require(t.textLength <= sizeof t.text, "text length beyond its buffer");
  Require(t.keyCount <= platform::posix::kRegistryMaxKeys, "more keys than the table holds");
  Require(t.valueCount <= platform::posix::kRegistryMaxValues, "more values than the table holds");
  for (size_t i = 0; i < t.keyCount; ++i) {
    Require(InText(t, t.keys[i].path), "a key path outside the text");
    std::string path = Text(t, t.keys[i].path);
    Require(path.empty() || path.back() != '\\', "a key path with a trailing backslash");
    if (!t.keys[i].present || path.find('\0') != std::string::npos) continue;
    int found = FindRegistryKey(t, path.c_str());
    Require(found >= 0, "a present key is not found");
    Require(Lower(Text(t, t.keys[found].path)) == Lower(path), "a key lookup found another key");
    Require(FindRegistryKey(t, (path + "\\").c_str()) == found, "a trailing backslash changes the lookup");
  }
  // From the last value back: the first one met of each name in each key is
  // the definition that counts.
  std::set<std::pair<uint32_t, std::string>> seen;
  for (size_t i = t.valueCount; i-- > 0;) {
    const auto& v = t.values[i];
    Require(v.key < t.keyCount, "a value of a key the tree does not hold");
    Require(InText(t, v.name), "a value name outside the text");
    if (v.type == RegistryType::kString) Require(InText(t, v.text), "a value text outside the text");
    std::string name = Text(t, v.name);
    if (name.find('\0') != std::string::npos) continue;
    if (!seen.insert({v.key, Lower(name)}).second) continue;
    const auto* got = FindRegistryValue(t, static_cast<int>(v.key), name.c_str());
    const bool visible = t.keys[v.key].present && v.type != RegistryType::kDeleted;
    Require(got == (visible ? &v : nullptr), "a value lookup does not find the last definition");
  }
}

void CheckSameTree(const RegistryTree& a, const RegistryTree& b) {
  Require(a.keyCount == b.keyCount && a.valueCount == b.valueCount, "UTF-16 file: another number of keys or values");
  for (size_t i = 0; i < a.keyCount; ++i) {
    Require(a.keys[i].present == b.keys[i].present, "UTF-16 file: another key state");
    Require(Text(a, a.keys[i].path) == Text(b, b.keys[i].path), "UTF-16 file: another key path");
  }
  for (size_t i = 0; i < a.valueCount; ++i) {
    const auto& x = a.values[i];
    const auto& y = b.values[i];
    Require(x.key == y.key && x.type == y.type, "UTF-16 file: another value");
    Require(Text(a, x.name) == Text(b, y.name), "UTF-16 file: another value name");
    if (x.type == RegistryType::kString) Require(Text(a, x.text) == Text(b, y.text), "UTF-16 file: another text");
    if (x.type == RegistryType::kDword) Require(x.dword == y.dword, "UTF-16 file: another number");
  }
}

bool PlainAscii(const uint8_t* data, size_t size) {
  if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) return false;
  for (size_t i = 0; i < size; ++i)
    if (data[i] == 0 || data[i] >= 0x80) return false;
  return true;
}

}  // namespace
}  // namespace kestrano::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrano::fuzz::ProcessScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrano::fuzz;
  namespace posix = kestrano::platform::posix;
  // Several hundred KiB each: never on a stack.
  static auto* tree = new posix::RegistryTree;
  static auto* wide = new posix::RegistryTree;

  bool ok = posix::ParseRegistryText(reinterpret_cast<const char*>(data), size, tree);
  if (!ok) {
    Require(tree->keyCount == 0, "a refused file left keys behind");
  } else {
    CheckTree(*tree);
  }

  if (PlainAscii(data, size) && 2 * size + 2 <= posix::kRegistryFileCapacity) {
    std::unique_ptr<char[]> utf16(new char[2 * size + 2]);
    utf16[0] = static_cast<char>(0xFF);
    utf16[1] = static_cast<char>(0xFE);
    for (size_t i = 0; i < size; ++i) {
      utf16[2 + 2 * i] = static_cast<char>(data[i]);
      utf16[3 + 2 * i] = 0;
    }
    bool wideOk = posix::ParseRegistryText(utf16.get(), 2 * size + 2, wide);
    Require(wideOk == ok, "UTF-16 file accepted differently");
    if (ok) CheckSameTree(*tree, *wide);
  }
  return 0;
}
