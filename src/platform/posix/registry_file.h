// The registry on POSIX: a parser over the bytes of a file in the registry
// export format (what regedit writes and imports), and lookups in what it
// found. The parser reads nothing but its input and never past `length`, so
// a fuzz target can drive it directly; registry_posix.cc reads the file.
//
// Accepted: a UTF-16LE file with its byte order mark, or UTF-8/ASCII with or
// without one; lines ended by CR LF or LF; the first line
// "Windows Registry Editor Version 5.00"; [HKEY_LOCAL_MACHINE\...] sections
// and [-...] sections that delete a key with its subkeys; "name" or @ for the
// default value, then "text" (escapes \\ and \"), dword:XXXXXXXX, hex:...,
// hex(N):... (continued over lines by a trailing backslash) or - to delete;
// comments starting with ';' and blank lines. Values of other hives are
// checked and dropped. Anything else, a NUL, a malformed UTF-16 text or a
// file over the capacities below refuses the whole file, as regedit refuses
// to import it: the caller then sees every key as missing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrano::platform::posix {

// Bytes of the file, its byte order mark included. An installation's file
// holds two keys; an administrator's export of a larger tree still fits.
constexpr size_t kRegistryFileCapacity = 128 * 1024;
// The decoded text: two bytes of UTF-16 become at most three of UTF-8.
constexpr size_t kRegistryTextCapacity = kRegistryFileCapacity / 2 * 3 + 1;
constexpr size_t kRegistryMaxKeys = 512;
constexpr size_t kRegistryMaxValues = 4096;

enum class RegistryType : uint8_t {
  kString,   // "text": REG_SZ
  kDword,    // dword:, or hex(4): with exactly four bytes
  kOther,    // any other hex form: present, but neither a string nor a dword
  kDeleted,  // "name"=-, or removed with its key by a [-key] section
};

// A piece of RegistryTree::text. Not NUL-terminated.
struct RegistrySpan {
  uint32_t offset;
  uint32_t length;
};

struct RegistryKeyEntry {
  RegistrySpan path;  // below HKEY_LOCAL_MACHINE, without trailing backslashes
  bool present;       // false after a [-key] section until the key is named again
};

struct RegistryValueEntry {
  uint32_t key;       // index into RegistryTree::keys
  RegistrySpan name;  // empty for the default value (@)
  RegistryType type;
  RegistrySpan text;  // kString: the text with its escapes resolved
  uint32_t dword;     // kDword
};

// Everything one file holds, in fixed arrays (about 260 KiB: allocate it, do
// not put it on a stack). Values keep file order, so the last definition of
// a name in a key is the one that counts, as importing the file would leave it.
struct RegistryTree {
  char text[kRegistryTextCapacity];
  size_t textLength;
  RegistryKeyEntry keys[kRegistryMaxKeys];
  size_t keyCount;
  RegistryValueEntry values[kRegistryMaxValues];
  size_t valueCount;
};

// Decodes and parses `length` bytes of `data` into `out`. False, with `out`
// holding no key, when the file is refused (see above).
bool ParseRegistryText(const char* data, size_t length, RegistryTree* out);

// The key `subkey` of HKEY_LOCAL_MACHINE, as an index into `tree.keys`, or -1
// when the file does not hold it. Names match without regard to ASCII case,
// as in Windows, and a trailing backslash is not part of the name.
int FindRegistryKey(const RegistryTree& tree, const char* subkey);

// The value `name` of key `key` (nullptr or "" for the default value), or
// nullptr when it is absent or deleted. Names match without regard to ASCII
// case.
const RegistryValueEntry* FindRegistryValue(const RegistryTree& tree, int key, const char* name);

inline const char* RegistryTextOf(const RegistryTree& tree, RegistrySpan span) { return tree.text + span.offset; }

}  // namespace kestrano::platform::posix
