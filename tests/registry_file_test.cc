// The POSIX registry: the parser of the export format, its lookups, and
// RegistryKey reading the file named by KESTRANO_REGISTRY.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/posix/registry_file.h"
#include "test_support.h"

namespace kestrano {
namespace {

using platform::posix::FindRegistryKey;
using platform::posix::FindRegistryValue;
using platform::posix::ParseRegistryText;
using platform::posix::RegistryTextOf;
using platform::posix::RegistryTree;
using platform::posix::RegistryType;
using platform::posix::RegistryValueEntry;

// Checks registry export text at two levels. The table cases and the capacity test hand bytes in
// memory to the parser, then look up a key and, in the table cases, a value in the tree it filled.
// The RegistryKey tests go through a file on disk and the environment variable that names it, so
// the variable must be set before each Open. Their fixture saves that variable and puts it back,
// since it is shared by the whole test process.
const std::string kHead = "Windows Registry Editor Version 5.00\r\n\r\n";
// Ends with a line break, so a case can append value lines directly. A case that needs another key
// writes its own section line instead.
const std::string kSection = "[HKEY_LOCAL_MACHINE\\Software\\DRAVOMELKINS\\Kestrano]\r\n";
// Lookups take the path without its hive: HKEY_LOCAL_MACHINE is implied, and a section of another
// hive does not answer them. The trailing backslash is optional, as KeyWithoutTrailingBackslash
// shows.
const char kKey[] = "Software\\DRAVOMELKINS\\Kestrano\\";

// UTF-8 text as a UTF-16LE file with its byte order mark, as regedit
// exports by default.
std::string Utf16File(const std::string& utf8) {
  // The mark is U+FEFF with its low byte first. Utf16WithoutBom cuts these two bytes off again
  // with substr(2).
  std::string out = "\xFF\xFE";
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t u;
    int n;
    // The lead byte alone decides the length of the sequence, and the bytes after it are not
    // checked, so the argument must be well-formed UTF-8.
    if (c < 0x80) {
      u = c;
      n = 1;
    } else if (c < 0xE0) {
      u = c & 0x1F;
      n = 2;
    } else if (c < 0xF0) {
      u = c & 0x0F;
      n = 3;
    } else {
      u = c & 0x07;
      n = 4;
    }
    // Each following byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    for (int k = 1; k < n; ++k) u = (u << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    auto unit = [&out](uint32_t w) {
      out += static_cast<char>(w & 0xFF);
      out += static_cast<char>(w >> 8);
    };
    // A code point past the 16-bit range needs a surrogate pair. F0 9F 98 80 decodes to 0x1F600;
    // less 0x10000 that is 0xF600, whose upper bits give 0xD83D and whose low ten bits give
    // 0xDE00.
    if (u >= 0x10000) {
      unit(0xD800 + ((u - 0x10000) >> 10));
      unit(0xDC00 + ((u - 0x10000) & 0x3FF));
    } else {
      unit(u);
    }
  }
  return out;
}

// Returns the tree even when the parse fails, so that callers can check that lookups in it find
// nothing. Each call starts from a new tree, and nothing carries over from an earlier parse.
std::unique_ptr<RegistryTree> Parse(const std::string& file, bool* ok) {
  auto tree = std::make_unique<RegistryTree>();
  *ok = ParseRegistryText(file.data(), file.size(), tree.get());
  return tree;
}

// kNoKey and kNoValue are for files that parse well but lack what is asked for; kRefused means the
// parse itself fails. kOther is a value that is present but is neither a string nor a dword.
enum class Want { kString, kDword, kOther, kNoKey, kNoValue, kRefused };

// One file with one lookup in it. The text and dword fields are compared only for the kind they
// belong to; elsewhere they are just fillers.
struct Case {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // A std::string rather than a char pointer, because NulByte and the UTF-16 cases contain zero
  // bytes.
  std::string file;
  const char* key;
  // An empty name asks for the key's default value, written as @ in the file.
  const char* value;
  Want want;
  std::string text;  // kString
  uint32_t dword;    // kDword
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter; a
// failure then shows the case name rather than a dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A string of exactly n bytes.
std::string Bytes(size_t n, char c) { return std::string(n, c); }

// Must stay below kHead and kSection: all are initialized at run time, in order of definition
// within the file. Some rows depend on exact bytes. DwordAsHex4 is little-endian, so 06,01,00,00
// is 0x106. NulByte passes the length 11 because a plain literal would end at its zero byte.
// Utf16LoneSurrogate appends the unit 0xD800 followed by 'A' instead of a low surrogate.
const Case kCases[] = {
    // Accepted forms.
    {"PlainString", kHead + kSection + "\"inidir\"=\"/opt/kestrano/\"\r\n", kKey, "inidir", Want::kString,
     "/opt/kestrano/", 0},
    {"LfLineEnds", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"x\"\n", "A", "v",
     Want::kString, "x", 0},
    {"NoLineEndAtTheEnd", kHead + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"last\"", "A", "v", Want::kString, "last", 0},
    {"Escapes", kHead + kSection + "\"inidir\"=\"C:\\\\web filter\\\\ \\\"q\\\"\"\r\n", kKey, "inidir",
     Want::kString, "C:\\web filter\\ \"q\"", 0},
    {"EscapedName", kHead + kSection + "\"a\\\"b\\\\c\"=\"v\"\r\n", kKey, "a\"b\\c", Want::kString, "v", 0},
    {"EmptyString", kHead + kSection + "\"inidir\"=\"\"\r\n", kKey, "inidir", Want::kString, "", 0},
    {"Dword", kHead + "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters]\r\n"
                      "\"MajorVersion\"=dword:00000006\r\n",
     "SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters\\", "MajorVersion", Want::kDword, "", 6},
    {"DwordUpperHexAndShort", kHead + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=DWORD:FfFfFfFf\r\n\"w\"=dword:7\r\n", "A", "v",
     Want::kDword, "", 0xFFFFFFFFu},
    {"DwordAsHex4", kHead + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=hex(4):06,01,00,00\r\n", "A", "v", Want::kDword, "",
     0x106},
    {"KeyNamesIgnoreCase", kHead + "[hkey_local_machine\\SOFTWARE\\dravomelkins\\KESTRANO]\r\n\"v\"=\"x\"\r\n", kKey,
     "v", Want::kString, "x", 0},
    {"ValueNamesIgnoreCase", kHead + kSection + "\"InIdIr\"=\"x\"\r\n", kKey, "INIDIR", Want::kString, "x", 0},
    {"KeyWithoutTrailingBackslash", kHead + kSection + "\"v\"=\"x\"\r\n", "Software\\DRAVOMELKINS\\Kestrano", "v",
     Want::kString, "x", 0},
    {"SectionWithTrailingBackslash", kHead + "[HKEY_LOCAL_MACHINE\\A\\B\\]\r\n\"v\"=\"x\"\r\n", "A\\B", "v",
     Want::kString, "x", 0},
    {"CommentsBlanksAndSpacing",
     kHead + "; a comment\r\n   \r\n\t; indented comment\r\n" + kSection + "  \"v\" = \"x\"  \r\n", kKey, "v",
     Want::kString, "x", 0},
    {"DefaultValue", kHead + kSection + "@=\"dflt\"\r\n", kKey, "", Want::kString, "dflt", 0},
    {"LastDefinitionWins", kHead + kSection + "\"v\"=\"one\"\r\n[HKEY_LOCAL_MACHINE\\Other]\r\n" + kSection +
                               "\"V\"=\"two\"\r\n",
     kKey, "v", Want::kString, "two", 0},
    {"Utf8ByteOrderMark", "\xEF\xBB\xBF" + kHead + kSection + "\"v\"=\"caf\xC3\xA9\"\r\n", kKey, "v", Want::kString,
     "caf\xC3\xA9", 0},
    {"Utf16WithBom", Utf16File(kHead + kSection + "\"inidir\"=\"/opt/caf\xC3\xA9/\xF0\x9F\x98\x80/\"\r\n"), kKey,
     "inidir", Want::kString, "/opt/caf\xC3\xA9/\xF0\x9F\x98\x80/", 0},
    {"Utf16Dword", Utf16File(kHead + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=dword:00000005\r\n"), "A", "v", Want::kDword,
     "", 5},
    {"HexContinuedOverLines",
     kHead + "[HKEY_LOCAL_MACHINE\\A]\r\n\"bin\"=hex:01,02,\\\r\n  03,04\r\n\"v\"=\"after\"\r\n", "A", "v",
     Want::kString, "after", 0},
    {"HexIsNeitherStringNorDword", kHead + "[HKEY_LOCAL_MACHINE\\A]\r\n\"bin\"=hex(2):41,00,00,00\r\n", "A", "bin",
     Want::kOther, "", 0},
    {"Hex4OfOtherLengthIsNoDword", kHead + "[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=hex(4):06,00\r\n", "A", "v",
     Want::kOther, "", 0},
    {"OtherHivesAreDropped",
     kHead + "[HKEY_CURRENT_USER\\Software\\DRAVOMELKINS\\Kestrano]\r\n\"inidir\"=\"/home/u\"\r\n", kKey, "inidir",
     Want::kNoKey, "", 0},
    {"LongString", kHead + kSection + "\"v\"=\"" + Bytes(5000, 'a') + "\"\r\n", kKey, "v", Want::kString,
     Bytes(5000, 'a'), 0},

    // Absent keys and values.
    {"MissingKey", kHead + "[HKEY_LOCAL_MACHINE\\Software\\DRAVOMELKINS]\r\n\"v\"=\"x\"\r\n", kKey, "v", Want::kNoKey,
     "", 0},
    {"SubkeyIsNotItsParent", kHead + "[HKEY_LOCAL_MACHINE\\Software\\DRAVOMELKINS\\Kestrano\\More]\r\n", kKey, "v",
     Want::kNoKey, "", 0},
    {"MissingValue", kHead + kSection + "\"inidir\"=\"x\"\r\n", kKey, "logpath", Want::kNoValue, "", 0},
    {"DeletedValue", kHead + kSection + "\"v\"=\"x\"\r\n\"v\"=-\r\n", kKey, "v", Want::kNoValue, "", 0},
    {"DeletedKeyWithSubkeys",
     kHead + "[HKEY_LOCAL_MACHINE\\Software\\DRAVOMELKINS\\Kestrano]\r\n\"v\"=\"x\"\r\n"
             "[-HKEY_LOCAL_MACHINE\\Software\\DRAVOMELKINS]\r\n",
     kKey, "v", Want::kNoKey, "", 0},
    {"KeyNamedAgainAfterDeletion",
     kHead + kSection + "\"v\"=\"old\"\r\n[-HKEY_LOCAL_MACHINE\\Software\\DRAVOMELKINS\\Kestrano]\r\n" + kSection +
         "\"w\"=\"new\"\r\n",
     kKey, "v", Want::kNoValue, "", 0},
    {"DeletionOfASiblingLeavesTheKey",
     kHead + kSection + "\"v\"=\"x\"\r\n[-HKEY_LOCAL_MACHINE\\Software\\DRAVOMELKINS\\Kestran]\r\n", kKey, "v",
     Want::kString, "x", 0},

    // Refused files: every key is then missing.
    {"EmptyFile", "", kKey, "v", Want::kRefused, "", 0},
    {"WrongHeader", "REGEDIT4\r\n" + kSection + "\"v\"=\"x\"\r\n", kKey, "v", Want::kRefused, "", 0},
    {"HeaderCaseDiffers", "windows registry editor version 5.00\r\n" + kSection + "\"v\"=\"x\"\r\n", kKey, "v",
     Want::kRefused, "", 0},
    {"ValueBeforeAnySection", kHead + "\"v\"=\"x\"\r\n" + kSection, kKey, "v", Want::kRefused, "", 0},
    {"UnknownEscape", kHead + kSection + "\"v\"=\"a\\nb\"\r\n", kKey, "v", Want::kRefused, "", 0},
    {"UnclosedQuote", kHead + kSection + "\"v\"=\"abc\r\n", kKey, "v", Want::kRefused, "", 0},
    {"TextAfterString", kHead + kSection + "\"v\"=\"x\" y\r\n", kKey, "v", Want::kRefused, "", 0},
    {"MissingEquals", kHead + kSection + "\"v\" \"x\"\r\n", kKey, "v", Want::kRefused, "", 0},
    {"DwordTooLong", kHead + kSection + "\"v\"=dword:000000001\r\n", kKey, "v", Want::kRefused, "", 0},
    {"DwordNotHex", kHead + kSection + "\"v\"=dword:0000000g\r\n", kKey, "v", Want::kRefused, "", 0},
    {"UnquotedData", kHead + kSection + "\"v\"=x\r\n", kKey, "v", Want::kRefused, "", 0},
    {"BrokenHexContinuation", kHead + kSection + "\"v\"=hex:01,\\\r\n", kKey, "v", Want::kRefused, "", 0},
    {"UnclosedSection", kHead + "[HKEY_LOCAL_MACHINE\\A\r\n", "A", "v", Want::kRefused, "", 0},
    {"StrayLine", kHead + kSection + "inidir=x\r\n", kKey, "inidir", Want::kRefused, "", 0},
    {"NulByte", kHead + kSection + std::string("\"v\"=\"a\0b\"\r\n", 11), kKey, "v", Want::kRefused, "", 0},
    {"Utf16OddLength", Utf16File(kHead + kSection) + "x", kKey, "v", Want::kRefused, "", 0},
    {"Utf16LoneSurrogate", Utf16File(kHead + kSection) + std::string("\x00\xD8\x41\x00", 4), kKey, "v",
     Want::kRefused, "", 0},
    {"Utf16WithoutBom", Utf16File(kHead + kSection + "\"v\"=\"x\"\r\n").substr(2), kKey, "v", Want::kRefused, "", 0},
};

class RegistryParse : public ::testing::TestWithParam<Case> {};

TEST_P(RegistryParse, FindsWhatTheFileHolds) {
  const Case& c = GetParam();
  bool ok = false;
  auto tree = Parse(c.file, &ok);
  // The parse may fail only for kRefused; an absent key or value is still a good file.
  EXPECT_EQ(ok, c.want != Want::kRefused);
  int key = FindRegistryKey(*tree, c.key);
  // A refused file must leave no key to be found, even where its section line came before the bad
  // line.
  if (c.want == Want::kRefused || c.want == Want::kNoKey) {
    EXPECT_EQ(key, -1);
    return;
  }
  // Fatal on failure, because the index is used for the value lookup next.
  ASSERT_GE(key, 0);
  const RegistryValueEntry* v = FindRegistryValue(*tree, key, c.value);
  if (c.want == Want::kNoValue) {
    EXPECT_EQ(v, nullptr);
    return;
  }
  ASSERT_NE(v, nullptr);
  switch (c.want) {
    case Want::kString:
      ASSERT_EQ(v->type, RegistryType::kString);
      // Built from pointer and length, since the entry only refers to text that the tree resolves;
      // the tree must therefore outlive this comparison.
      EXPECT_EQ(std::string(RegistryTextOf(*tree, v->text), v->text.length), c.text);
      break;
    case Want::kDword:
      ASSERT_EQ(v->type, RegistryType::kDword);
      EXPECT_EQ(v->dword, c.dword);
      break;
    // Only kOther arrives here: the refused and absent outcomes have returned above.
    default:
      EXPECT_EQ(v->type, RegistryType::kOther);
      break;
  }
}

// The lambda names each instance after its case instead of its index, so a single row can be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, RegistryParse, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(RegistryParseLimits, AFileOverTheCapacityIsRefused) {
  const std::string body = kHead + kSection + "\"v\"=\"x\"\r\n";
  // The body ends with a line break, so the semicolons form one long comment line that brings the
  // file to exactly the capacity.
  std::string file = body + std::string(platform::posix::kRegistryFileCapacity - body.size(), ';');
  bool ok = false;
  auto tree = Parse(file, &ok);
  EXPECT_TRUE(ok) << "a comment filling the file up to its capacity is fine";
  EXPECT_GE(FindRegistryKey(*tree, kKey), 0);
  // The extra byte only lengthens that comment, which leaves the size as the sole reason for a
  // refusal.
  file += ';';
  tree = Parse(file, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(FindRegistryKey(*tree, kKey), -1);
}

// RegistryKey reads the file named by KESTRANO_REGISTRY at every Open.
class RegistryKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* prev = std::getenv("KESTRANO_REGISTRY");
    // Kept apart from the text so that a variable that was unset is removed again rather than
    // restored as an empty one.
    hadPrevious_ = prev != nullptr;
    // Copied at once, because a later setenv may invalidate the pointer getenv returned.
    if (prev) previous_ = prev;
  }
  void TearDown() override {
    if (hadPrevious_) setenv("KESTRANO_REGISTRY", previous_.c_str(), 1);
    else unsetenv("KESTRANO_REGISTRY");
  }
  // Every call uses the same file name, so a second call in a test changes what that name holds.
  // Call it before the Open that is meant to see the content.
  void Use(const std::string& content) { setenv("KESTRANO_REGISTRY", dir_.Write("k.reg", content).c_str(), 1); }

  testing::TempDir dir_;
  std::string previous_;
  bool hadPrevious_ = false;
};

TEST_F(RegistryKeyFile, ReadsStringsAndDwordsOfTheOpenedKey) {
  // Encoded as UTF-16 so that the conversion is exercised through a real file as well; 0000002a is
  // hexadecimal for 42.
  Use(Utf16File(kHead + kSection + "\"inidir\"=\"/opt/k/\"\r\n\"n\"=dword:0000002a\r\n"));
  platform::RegistryKey key;
  ASSERT_TRUE(key.Open(kKey));
  char buf[64];
  // Asked for in upper case although the file has it in lower case: names match without regard to
  // case here too.
  ASSERT_TRUE(key.ReadString("INIDIR", buf, sizeof buf));
  EXPECT_STREQ(buf, "/opt/k/");
  uint32_t n = 0;
  ASSERT_TRUE(key.ReadDword("n", &n));
  EXPECT_EQ(n, 42u);
  // A value of the wrong kind is a failed read.
  EXPECT_FALSE(key.ReadDword("inidir", &n));
  EXPECT_FALSE(key.ReadString("n", buf, sizeof buf));
  EXPECT_FALSE(key.ReadString("logpath", buf, sizeof buf));
  key.Close();
  EXPECT_FALSE(key.ReadString("inidir", buf, sizeof buf)) << "a closed key reads nothing";
}

TEST_F(RegistryKeyFile, AStringMustFitWithItsNul) {
  Use(kHead + kSection + "\"v\"=\"12345\"\r\n");
  platform::RegistryKey key;
  ASSERT_TRUE(key.Open(kKey));
  char buf[8];
  // A known fill makes any stray write visible.
  std::memset(buf, 'Z', sizeof buf);
  // The stated capacity is 5 while the array has 8 bytes, so a NUL written one past the capacity
  // would land in buf[5] and be noticed without leaving the array.
  EXPECT_FALSE(key.ReadString("v", buf, 5));
  EXPECT_EQ(buf[5], 'Z') << "nothing is written past the capacity";
  // Five characters and the NUL fit exactly in 6.
  ASSERT_TRUE(key.ReadString("v", buf, 6));
  EXPECT_STREQ(buf, "12345");
}

TEST_F(RegistryKeyFile, MissingFileKeyOrBrokenFileFailsTheOpen) {
  // One object goes through all the failing opens, so none of them may leave it in a state that
  // lets a later one succeed.
  platform::RegistryKey key;
  setenv("KESTRANO_REGISTRY", (dir_.path() + "/absent.reg").c_str(), 1);
  EXPECT_FALSE(key.Open(kKey));
  setenv("KESTRANO_REGISTRY", dir_.path().c_str(), 1);  // a directory
  EXPECT_FALSE(key.Open(kKey));
  // A well-formed file that merely lacks the key.
  Use(kHead + "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n");
  EXPECT_FALSE(key.Open(kKey));
  // The wanted section comes before the bad line, yet the open must fail: a file is taken whole or
  // not at all.
  Use(kHead + kSection + "garbage\r\n");
  EXPECT_FALSE(key.Open(kKey));
  uint32_t n;
  // After a failed open, reads fail too. That is why n needs no initial value.
  EXPECT_FALSE(key.ReadDword("v", &n));
}

TEST_F(RegistryKeyFile, EachOpenReadsTheFileAnew) {
  Use(kHead + kSection + "\"v\"=\"first\"\r\n");
  platform::RegistryKey first;
  ASSERT_TRUE(first.Open(kKey));
  Use(kHead + kSection + "\"v\"=\"second\"\r\n");
  platform::RegistryKey second;
  ASSERT_TRUE(second.Open(kKey));
  char a[16], b[16];
  // Both reads come after the second open. Had the first key gone back to the file, it would
  // return "second" here.
  ASSERT_TRUE(first.ReadString("v", a, sizeof a));
  ASSERT_TRUE(second.ReadString("v", b, sizeof b));
  EXPECT_STREQ(a, "first") << "an open key keeps what it read";
  EXPECT_STREQ(b, "second");
}

TEST_F(RegistryKeyFile, TheDemoFileHoldsTheInstallationValues) {
  // The macro must expand to a string literal, as it is joined with the path at compile time. The
  // expected values below mirror the demo file, so a change to either has to be made in both.
  setenv("KESTRANO_REGISTRY", KESTRANO_SOURCE_DIR "/demo/kestrano.reg", 1);
  platform::RegistryKey iis;
  ASSERT_TRUE(iis.Open("SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters\\"));
  uint32_t major = 0;
  ASSERT_TRUE(iis.ReadDword("MajorVersion", &major));
  EXPECT_EQ(major, 5u);
  platform::RegistryKey install;
  ASSERT_TRUE(install.Open(kKey));
  char buf[1024];
  ASSERT_TRUE(install.ReadString("inidir", buf, sizeof buf));
  EXPECT_STREQ(buf, "/opt/kestrano/");
  ASSERT_TRUE(install.ReadString("logpath", buf, sizeof buf));
  EXPECT_STREQ(buf, "/var/log/kestrano/");
}

}  // namespace
}  // namespace kestrano
