// The option file: NormaliseBarList, ApplyOptionLine over the option table
// (order, chaining, capacities, threadcount and its debugger lines) and
// ReadOptionFile (line ends, chunks, over-long lines, read faults).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/bounded_text.h"
#include "config/option_file.h"
#include "config/settings.h"
#include "platform/platform.h"
#include "platform/seam.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::DebugCapture;
using testing::TempDir;

// Every setting, one per line, so that a failing comparison names the field.
std::string Describe(const Settings& s) {
  // The tests compare settings through this text, so a setting that is not written here is not
  // compared by them. An option that gets rows in the tables below needs its line here too, or a
  // wrong value would pass.
  std::ostringstream o;
  o << "threadcount=" << s.threadcount << "\nthreadblock=" << s.threadblock
    << "\nthreadsuperblock=" << s.threadsuperblock << "\nthreadprotecttype=" << s.threadprotecttype.text()
    << "\nthreadonlyhost=" << s.threadonlyhost.text() << "\nthreadfreehost=" << s.threadfreehost.text()
    << "\nprotecttype=" << s.protecttype.text() << "\nsuperblock=" << s.superblock
    << "\nsuperprotecttype=" << s.superprotecttype.text() << "\nsuperkey=" << s.superkey << "\ncanlog=" << s.canlog
    << "\nbreferer=" << s.breferer << "\nblockback=" << s.blockback << "\nblocklink=" << s.blocklink
    << "\nonlyhost=" << s.onlyhost.text() << "\nfreehost=" << s.freehost.text()
    << "\nsuperonlyhost=" << s.superonlyhost.text() << "\nsuperfreehost=" << s.superfreehost.text()
    << "\nfreesite=" << s.freesite.text() << "\nsupersalt=" << s.supersalt
    << "\n";
  return o.str();
}

Settings Defaults() {
  // Filled by ApplyDefaults rather than by the declaration alone, so that the expected and the
  // actual settings of a test start from the same values.
  Settings s;
  ApplyDefaults(&s);
  return s;
}

// Applies each line as ReadOptionFile would, from a buffer of its size.
Settings ApplyLines(const std::vector<std::string>& lines) {
  Settings s = Defaults();
  // One buffer serves all the lines, while the settings are carried from line to line. That is
  // what lets a case show which of two lines for the same option decides.
  std::vector<char> line(kOptionLineCapacity);
  for (const std::string& l : lines) {
    // Each line is copied in afresh because ApplyOptionLine works on a writable buffer: it takes
    // option texts out of the line, so what it leaves behind is no longer the line that was given.
    CopyText(line.data(), line.size(), l.data(), l.size());
    ApplyOptionLine(&s, line.data(), line.size());
  }
  return s;
}

// ------------------------------------------------------------ NormaliseBarList

struct NormaliseCase {
  const char* name;
  std::string value;
  std::string normalised;
};

// GoogleTest finds this by the argument's type and prints a failing case by its name instead of by
// its raw bytes.
void PrintTo(const NormaliseCase& c, std::ostream* os) { *os << c.name; }

// The expected texts agree with one order of steps: a bar is put at each end, every pair of bars
// becomes one in a single pass, then blanks go. "a.com|||b.com" has three bars, of which one pair
// shrinks, and two stay. "| |" becomes "|| ||", then "| |", and only then loses its blank, so the
// two bars that now meet are not joined.
const NormaliseCase kNormaliseCases[] = {
    {"LowerCasesItems", ".JPG|.Png", "|.jpg|.png|"},
    {"DropsBlanksAroundItems", ".jpg | .gif", "|.jpg|.gif|"},
    {"KeepsAWholeList", "|.jpg|.gif|", "|.jpg|.gif|"},
    {"NothingIsNoList", "", ""},
    {"BlanksOnlyGiveTwoBars", "   ", "||"},
    {"ASingleBarGivesTwoBars", "|", "||"},
    {"ThreeBarsKeepTwo", "a.com|||b.com", "|a.com||b.com|"},
    {"CommaIsPartOfAnItem", "A.com, B.com", "|a.com,b.com|"},
    {"PairsGoBeforeBlanks", "| |", "||"},
    {"TwoBarsStayTwo", "||", "||"},
    {"TabsStay", "a\tb", "|a\tb|"},
    {"OnlyAsciiLettersLowerCased", "\xC4\xD6Z", "|\xC4\xD6z|"},
};

class NormaliseBarListTest : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(NormaliseBarListTest, GivesTheBarList) {
  const NormaliseCase& c = GetParam();
  char buf[64];
  // The three extra bytes are the two bars and the NUL. A new row too long for the buffer stops
  // here instead of being written past its end.
  ASSERT_LT(c.value.size() + 3, sizeof buf);
  // The length plus one takes the NUL along, since the function reads and rewrites the text in
  // place.
  std::memcpy(buf, c.value.c_str(), c.value.size() + 1);
  ASSERT_TRUE(NormaliseBarList(buf, sizeof buf));
  EXPECT_EQ(std::string(buf), c.normalised);
}

INSTANTIATE_TEST_SUITE_P(Values, NormaliseBarListTest, ::testing::ValuesIn(kNormaliseCases),
                         [](const ::testing::TestParamInfo<NormaliseCase>& p) { return std::string(p.param.name); });

TEST(NormaliseBarListCapacity, NeedsRoomForBothBarsAndTheNul) {
  char buf[8] = "abcd";
  // Everything after the NUL of "abcd" is filled with a visible byte, so that a write beyond the
  // stated capacity leaves a trace.
  std::memset(buf + 5, 'Z', 3);
  EXPECT_FALSE(NormaliseBarList(buf, 6)) << "|abcd| needs 7 bytes";
  EXPECT_STREQ(buf, "abcd") << "a refused value is left as it was";
  // Index 6 is the first byte outside the capacity of 6 that was passed, so it must still hold the
  // filler.
  EXPECT_EQ(buf[6], 'Z');
  // Exactly enough: four letters, two bars and the NUL make 7 bytes. Together with the refusal at
  // 6 this fixes the boundary from both sides.
  ASSERT_TRUE(NormaliseBarList(buf, 7));
  EXPECT_STREQ(buf, "|abcd|");
}

// ------------------------------------------------------------ ApplyOptionLine

struct LineCase {
  const char* name;
  // Applied in order to the same settings, each as a line of its own without a line end.
  std::vector<std::string> lines;
  void (*expect)(Settings&);  // turns the defaults into the expected settings
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// An option's text is taken out of the line wherever it occurs, and what is left is its value,
// which later options then see as the line. So ";--freehost=a.test;--freehost=b.test" leaves
// "a.testb.test", and ";--msg=;--canlog=true" leaves ";--canlog=true", which turns the switch on.
// The rows on chaining hold the order of the option table in place: moving an entry there changes
// what they give.
const LineCase kLineCases[] = {
    {"NoLinesLeaveTheDefaults", {}, [](Settings&) {}},
    {"CommentsAndBlankLinesChangeNothing", {"", "; a comment", "# another", "canlog=true", "  "}, [](Settings&) {}},

    // Switches: the exact text at the start of the line, case included.
    {"SwitchesTurnOn",
     {";--threadblock=true", ";--threadsuperblock=true", ";--superblock=true", ";--canlog=true", ";--breferer=true",
      ";--blockback=htm", ";--blocklink=true"},
     [](Settings& s) {
       // The blockback switch has the value htm where the others have true, yet it sets a plain
       // flag like them.
       s.threadblock = s.threadsuperblock = s.superblock = s.canlog = s.breferer = s.blockback = s.blocklink = true;
     }},
    {"SwitchInOtherCaseChangesNothing", {";--canlog=TRUE", ";--blockback=HTM"}, [](Settings&) {}},
    {"SwitchWithABlankInFrontChangesNothing", {" ;--canlog=true"}, [](Settings&) {}},
    {"SwitchIgnoresWhatFollows", {";--canlog=true;anything"}, [](Settings& s) { s.canlog = true; }},
    {"ShorterLineDoesNotMatch", {";--canlog=tru", ";--blockback=ht"}, [](Settings&) {}},
    {"NothingTurnsASwitchOff", {";--canlog=true", ";--canlog=false"}, [](Settings& s) { s.canlog = true; }},

    // Lists, each into its own setting.
    {"EveryListHasItsSetting",
     {";--threadprotecttype=.ZIP", ";--threadonlyhost=T1.test", ";--threadfreehost=t2.test",
      ";--superprotecttype=.Pdf", ";--onlyhost=o.test", ";--freehost=f.test", ";--superonlyhost=so.test",
      ";--superfreehost=sf.test", ";--freesite=Site.test"},
     [](Settings& s) {
       // Written in the normalised form, lower case between bars, because Set is given here what
       // loading should have arrived at from ".ZIP".
       s.threadprotecttype.Set("|.zip|");
       s.threadonlyhost.Set("|t1.test|");
       s.threadfreehost.Set("|t2.test|");
       s.superprotecttype.Set("|.pdf|");
       s.onlyhost.Set("|o.test|");
       s.freehost.Set("|f.test|");
       s.superonlyhost.Set("|so.test|");
       s.superfreehost.Set("|sf.test|");
       s.freesite.Set("|site.test|");
     }},
    {"ProtectTypeNormalised", {";--protecttype=.JPG|.Png"}, [](Settings& s) { s.protecttype.Set("|.jpg|.png|"); }},
    {"ItemsWithoutADot", {";--protecttype=jpg|gif"}, [](Settings& s) { s.protecttype.Set("|jpg|gif|"); }},
    {"EmptyValueEmptiesTheList", {";--protecttype="}, [](Settings& s) { s.protecttype.Clear(); }},
    {"BlankValueGivesTwoBars", {";--onlyhost= "}, [](Settings& s) { s.onlyhost.Set("||"); }},
    {"EveryOccurrenceOfTheOptionIsRemoved", {";--freehost=a.test;--freehost=b.test"},
     [](Settings& s) { s.freehost.Set("|a.testb.test|"); }},
    {"TheLastLineDecides", {";--protecttype=.a", ";--protecttype=.b"},
     [](Settings& s) { s.protecttype.Set("|.b|"); }},
    {"ATooLongLastValueEmptiesTheList", {";--protecttype=.a", ";--protecttype=" + std::string(300, 'x')},
     [](Settings& s) { s.protecttype.Clear(); }},

    // Keys: taken as written.
    {"SuperKeyKeepsBlanksAndCase", {";--superkey= Ab C"}, [](Settings& s) { CopyText(s.superkey, " Ab C"); }},
    {"SuperKeyOf63BytesIsKept", {";--superkey=" + std::string(63, 'k')},
     [](Settings& s) { CopyText(s.superkey, std::string(63, 'k').c_str()); }},
    {"SuperKeyOver63BytesIsCut", {";--superkey=" + std::string(63, 'k') + "XYZ"},
     [](Settings& s) { CopyText(s.superkey, std::string(63, 'k').c_str()); }},
    {"SuperSaltReplacesTheBuiltInSalt", {";--supersalt=My Salt|x"},
     [](Settings& s) { CopyText(s.supersalt, "My Salt|x"); }},
    {"SuperSaltOver63BytesIsCut", {";--supersalt=" + std::string(70, 's')},
     [](Settings& s) { CopyText(s.supersalt, std::string(63, 's').c_str()); }},
    {"EmptySuperSaltIsEmpty", {";--supersalt="}, [](Settings& s) { s.supersalt[0] = '\0'; }},
    {"SuperKeyOccurrencesRemovedMidLine", {";--superkey=a;--superkey=b"},
     [](Settings& s) { CopyText(s.superkey, "ab"); }},
    {"MsgSetsNothing", {";--msg=Hello", ";--msglink=http://x.test/"}, [](Settings&) {}},

    // Chaining: the bare value is seen by the options later in the order.
    {"MsgChainsIntoASwitch", {";--msg=;--canlog=true"}, [](Settings& s) { s.canlog = true; }},
    {"ThreadCountChainsIntoASwitch", {";--threadcount=;--threadblock=true"},
     [](Settings& s) { s.threadblock = true; }},
    {"SuperKeyTakesTheLaterOptionText", {";--superkey=;--msg=x"},
     [](Settings& s) { CopyText(s.superkey, ";--msg=x"); }},
    {"ThreadCountChainsIntoSuperKey", {";--threadcount=;--superkey=abc"},
     [](Settings& s) { CopyText(s.superkey, "abc"); }},
    {"MsgLinkChainsIntoAList", {";--msglink=;--freesite=A.test"},
     [](Settings& s) { s.freesite.Set("|a.test|"); }},
    {"SuperKeyChainsIntoSuperSalt", {";--superkey=;--supersalt=s"},
     [](Settings& s) {
       // One line sets both: the superkey step takes its own text off and stores the rest, and the
       // supersalt step then finds its option at the start of that rest. The key therefore keeps
       // the option text that the salt is read from.
       CopyText(s.superkey, ";--supersalt=s");
       CopyText(s.supersalt, "s");
     }},
    {"AnEarlierOptionDoesNotSeeALaterValue", {";--msg=;--superkey=k"}, [](Settings&) {}},
    {"SuperSaltComesAfterTheSwitches", {";--supersalt=;--canlog=true"},
     [](Settings& s) { CopyText(s.supersalt, ";--canlog=true"); }},
    {"NothingMatchesAfterAList", {";--protecttype=;--canlog=true"},
     [](Settings& s) { s.protecttype.Set("|;--canlog=true|"); }},
    {"NothingMatchesAfterASwitch", {";--canlog=true;--freesite=x.test"}, [](Settings& s) { s.canlog = true; }},
};

class ApplyOptionLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ApplyOptionLineTest, SetsWhatTheLinesSay) {
  const LineCase& c = GetParam();
  DebugCapture capture;  // threadcount lines talk; nothing here checks that
  // The expected settings are the defaults with the case's own change on top. Comparing the whole
  // description then also shows a line that touched some setting it should have left alone.
  Settings expected = Defaults();
  c.expect(expected);
  EXPECT_EQ(Describe(ApplyLines(c.lines)), Describe(expected));
}

INSTANTIATE_TEST_SUITE_P(Lines, ApplyOptionLineTest, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

// Each list is stored only when its normalised text is shorter than its
// capacity; otherwise it ends empty, whatever it held before.
TEST(OptionListCapacity, StoredBelowTheCapacityEmptiedAtIt) {
  struct ListCase {
    const char* option;
    // Gives the list as text, so that lists of different capacities can be walked by the same
    // loop.
    const char* (*field)(const Settings&);
    size_t capacity;
  };
  // The capacities are written out as numbers here, NUL included. Changing the size of a list in
  // the settings means changing its row as well.
  const ListCase lists[] = {
      {";--threadprotecttype=", [](const Settings& s) { return s.threadprotecttype.text(); }, 256},
      {";--threadonlyhost=", [](const Settings& s) { return s.threadonlyhost.text(); }, 4069},
      {";--threadfreehost=", [](const Settings& s) { return s.threadfreehost.text(); }, 4069},
      {";--protecttype=", [](const Settings& s) { return s.protecttype.text(); }, 256},
      {";--superprotecttype=", [](const Settings& s) { return s.superprotecttype.text(); }, 256},
      {";--onlyhost=", [](const Settings& s) { return s.onlyhost.text(); }, 4069},
      {";--freehost=", [](const Settings& s) { return s.freehost.text(); }, 4069},
      {";--superonlyhost=", [](const Settings& s) { return s.superonlyhost.text(); }, 4069},
      {";--superfreehost=", [](const Settings& s) { return s.superfreehost.text(); }, 4069},
      {";--freesite=", [](const Settings& s) { return s.freesite.text(); }, 8192},
  };
  for (const ListCase& l : lists) {
    SCOPED_TRACE(l.option);
    // The two bars make a value of n bytes a list of n + 2.
    std::string fits(l.capacity - 3, 'a');
    // For a capacity of 256, `fits` has 253 letters: with two bars that is 255 characters, and the
    // NUL fills the last byte. This one has 254, which makes 256 characters and leaves no room for
    // the NUL.
    std::string tooLong(l.capacity - 2, 'a');
    // The short value "x" is set first, so that the list is not empty when the long one arrives
    // and each outcome is really the work of the second line.
    Settings s = ApplyLines({std::string(l.option) + "x", std::string(l.option) + fits});
    EXPECT_EQ(std::strlen(l.field(s)), l.capacity - 1);
    EXPECT_EQ(std::string(l.field(s)), "|" + fits + "|");
    // The earlier "|x|" must not survive. A list that cannot be stored becomes empty instead of
    // keeping the value of a line that was meant to be replaced.
    s = ApplyLines({std::string(l.option) + "x", std::string(l.option) + tooLong});
    EXPECT_STREQ(l.field(s), "");
    // Blanks do not count: they are gone before the length is measured.
    s = ApplyLines({std::string(l.option) + fits + "     "});
    EXPECT_EQ(std::strlen(l.field(s)), l.capacity - 1);
  }
  // Here no line came before, so what is emptied is the built-in list of types. 254 letters and
  // two bars are 256 characters, one more than the list can hold.
  EXPECT_STREQ(ApplyLines({";--protecttype=" + std::string(254, 'a')}).protecttype.text(), "")
      << "the default goes too";
}

struct ThreadCountCase {
  const char* name;
  std::string value;
  int32_t threadcount;
  // The exact debugger lines, in order: the value as it was written, then ">1" when the number
  // read is 1 or more. A count of 1 that comes from raising a lower number has no second line,
  // which is how "1" and "0" differ although both give 1.
  std::vector<std::string> debug;
};

void PrintTo(const ThreadCountCase& c, std::ostream* os) { *os << c.name; }

// The number ends at the first byte that is no digit, so "5x" is 5, and a text without a number
// counts as 0, which is raised to 1. Blanks in front are skipped but a tab is not: "\t7" gives 1,
// not 7.
const ThreadCountCase kThreadCountCases[] = {
    {"Zero", "0", 1, {"0"}},
    {"Negative", "-3", 1, {"-3"}},
    {"NotANumber", "abc", 1, {"abc"}},
    {"DigitsThenText", "5x", 5, {"5x", ">1"}},
    {"One", "1", 1, {"1", ">1"}},
    {"LeadingBlanksAndSign", "  +12", 12, {"  +12", ">1"}},
    {"TabIsNoBlank", "\t7", 1, {"\t7"}},
    {"Empty", "", 1, {""}},
    {"BeyondTheRangeIsHeldAtItsEnd", "99999999999", INT32_MAX, {"99999999999", ">1"}},
    {"FarBelowTheRangeGivesOne", "-99999999999", 1, {"-99999999999"}},
    {"LargestNumber", "2147483647", INT32_MAX, {"2147483647", ">1"}},
};

class ThreadCountTest : public ::testing::TestWithParam<ThreadCountCase> {};

TEST_P(ThreadCountTest, ReadsTheNumberAndTellsTheDebugger) {
  const ThreadCountCase& c = GetParam();
  // It has to exist before the line is applied, since the debugger lines are written during that
  // call.
  DebugCapture capture;
  Settings s = ApplyLines({";--threadcount=" + c.value});
  EXPECT_EQ(s.threadcount, c.threadcount);
  // The whole list is compared, so an additional line fails as surely as a missing one.
  EXPECT_EQ(capture.lines(), c.debug);
}

INSTANTIATE_TEST_SUITE_P(Values, ThreadCountTest, ::testing::ValuesIn(kThreadCountCases),
                         [](const ::testing::TestParamInfo<ThreadCountCase>& p) { return std::string(p.param.name); });

TEST(ThreadCount, TheLastLineDecides) {
  DebugCapture capture;
  // The later 0 is not ignored as a bad value: it is read, raised to 1, and replaces the 4.
  EXPECT_EQ(ApplyLines({";--threadcount=4", ";--threadcount=0"}).threadcount, 1);
  EXPECT_EQ(ApplyLines({";--threadcount=0", ";--threadcount=4"}).threadcount, 4);
}

// ------------------------------------------------------------ ReadOptionFile

class ReadOptionFileTest : public ::testing::Test {
 protected:
  // Injected faults belong to the platform layer and not to the fixture. Clearing them here keeps
  // one that was never used up from hitting the next test.
  ~ReadOptionFileTest() override { platform::ClearFaults(); }

  // Reads `content` as the option file into settings that start at the
  // defaults; returns ReadOptionFile's result.
  bool Read(const std::string& content, Settings* s) {
    *s = Defaults();
    // The same file name is used on every call, so a test may read several contents one after the
    // other. The settings were reset just before, so nothing is carried over from the last one.
    std::string path = dir_.Write("kestrano.ini", content);
    return ReadOptionFile(s, path.c_str());
  }

  TempDir dir_;
  // Keeps debugger output from loading inside the test, as a content may set threadcount.
  DebugCapture capture_;
};

TEST_F(ReadOptionFileTest, AMissingFileIsRefused) {
  Settings s = Defaults();
  // Both refusals are tried on the same settings, and the comparison at the end shows that neither
  // changed anything.
  EXPECT_FALSE(ReadOptionFile(&s, (dir_.path() + "/absent.ini").c_str()));
  EXPECT_FALSE(ReadOptionFile(&s, dir_.path().c_str())) << "a directory is no option file";
  EXPECT_EQ(Describe(s), Describe(Defaults()));
}

TEST_F(ReadOptionFileTest, AnEmptyFileLeavesTheDefaults) {
  Settings s;
  ASSERT_TRUE(Read("", &s));
  EXPECT_EQ(Describe(s), Describe(Defaults()));
}

TEST_F(ReadOptionFileTest, LineEndsAreLfOrCrLfAndTheLastLineNeedsNone) {
  Settings s;
  // One content holds all three ways a line can end: CR LF twice, a bare LF, and the end of the
  // file after the last option.
  ASSERT_TRUE(Read(";--protecttype=.A\r\n;--superkey=k\r\n;--freesite=f.test\n;--blockback=htm", &s));
  EXPECT_STREQ(s.protecttype.text(), "|.a|") << "the CR of CR LF is not part of the value";
  EXPECT_STREQ(s.superkey, "k");
  EXPECT_STREQ(s.freesite.text(), "|f.test|");
  EXPECT_TRUE(s.blockback) << "the last line counts without a line end";
}

TEST_F(ReadOptionFileTest, ALoneCrIsPartOfTheLine) {
  Settings s;
  // The second line holds two option texts with a CR between them. The switch at its start matches
  // and ignores what follows, while blocklink is not at the start of any line and stays off.
  ASSERT_TRUE(Read(";--superkey=a\rb\n;--canlog=true\r;--blocklink=true\n", &s));
  EXPECT_STREQ(s.superkey, "a\rb");
  EXPECT_TRUE(s.canlog);
  EXPECT_FALSE(s.blocklink) << "a CR does not end a line";
}

TEST_F(ReadOptionFileTest, LinesRunAcrossReadChunks) {
  // Lines that start before and end after each 4096-byte boundary.
  std::string content;
  while (content.size() < 4090) content += "; filler filler filler\n";
  // The loop above overshoots to 4094 bytes, and this cuts the text to exactly 4090. The line end
  // then takes offset 4090 and the option starts at 4091, so the boundary at 4096 falls inside its
  // name, after ";--fr".
  content.resize(4090, ';');
  content += "\n;--freesite=Across.test\n";
  while (content.size() < 8190) content += ';';
  // The same at the second boundary: the padding ends at 8190, the line end follows, and the
  // option starts at 8191. Only its first semicolon lies in the second chunk.
  content += "\n;--blocklink=true\n";
  Settings s;
  ASSERT_TRUE(Read(content, &s));
  EXPECT_STREQ(s.freesite.text(), "|across.test|");
  EXPECT_TRUE(s.blocklink);
}

TEST_F(ReadOptionFileTest, AnOverLongListLineEmptiesItsSettingAndItsRestIsNoLine) {
  const std::string option = ";--freesite=";
  // The held part ends exactly where an option text begins, which must not
  // be read as a line of its own.
  std::string longLine = option + std::string(kOptionLineMaxLength - option.size(), 'a') + ";--blocklink=true";
  // A first line sets the list to "kept.test", so an empty list afterwards shows that the
  // over-long line cleared it and was not merely skipped.
  Settings s;
  ASSERT_TRUE(Read(";--freesite=kept.test\n" + longLine + "\n;--canlog=true\n", &s));
  EXPECT_STREQ(s.freesite.text(), "");
  // The reader has to drop everything up to the line end once its buffer is full. If it started a
  // new line with the leftover bytes, this switch would be on.
  EXPECT_FALSE(s.blocklink);
  EXPECT_TRUE(s.canlog) << "the next line is read as usual";
}

TEST_F(ReadOptionFileTest, ALineOfTheMaximumLengthIsWhole) {
  // Blanks normalise away, so only the line's length decides here.
  std::string head = ";--protecttype=.jpg";
  // The padded line is exactly kOptionLineMaxLength bytes, the most the reader holds whole. The
  // type itself is short, so the capacity of the list plays no part.
  std::string whole = head + std::string(kOptionLineMaxLength - head.size(), ' ');
  Settings s;
  ASSERT_TRUE(Read(whole + "\n", &s));
  EXPECT_STREQ(s.protecttype.text(), "|.jpg|");
  // One byte more and the line is cut: its list cannot be known to fit.
  ASSERT_TRUE(Read(whole + " \n", &s));
  // The part that was held would give "|.jpg|" as before. The list is emptied because the line was
  // cut, not because of what is left of it.
  EXPECT_STREQ(s.protecttype.text(), "");
  // A cut line still applies its other options: the key keeps its first 63.
  ASSERT_TRUE(Read(";--superkey=" + std::string(kOptionLineCapacity * 2, 'k'), &s));
  EXPECT_EQ(std::string(s.superkey), std::string(63, 'k'));
}

// Only LF and CR LF end a line; a CR before anything else, the end of the
// file included, is a byte of the line. Which of the two line ends follows
// a line never changes the line, not even at the longest line the reader
// holds whole.
struct LineEndCase {
  const char* name;
  // The bytes of the whole file. The test also passes them as text in memory, with their length.
  std::string content;
  void (*expect)(Settings&);  // turns the defaults into the expected settings
};

void PrintTo(const LineEndCase& c, std::ostream* os) { *os << c.name; }

// ";--protecttype=.jpg" padded with blanks to the longest whole line.
std::string FullLengthTypeLine() {
  std::string head = ";--protecttype=.jpg";
  // Blanks are the padding because normalising removes them: the line has its full length, yet the
  // list it sets is still "|.jpg|".
  return head + std::string(kOptionLineMaxLength - head.size(), ' ');
}

// A file whose first read chunk (4096 bytes) ends with the CR of a CR LF.
std::string CrLfAcrossChunks() {
  const std::string key = ";--superkey=abc";
  // The key line has 15 bytes, so 4079 semicolons, a line end and the key make 4095 bytes. The CR
  // added next is byte 4096, the last of the first chunk, and its LF opens the second.
  std::string content = std::string(4096 - 1 - key.size() - 1, ';') + "\n" + key;
  return content + "\r\n;--canlog=true\n";
}

// Whether a CR belongs to the line is known only from the byte after it. The rows put that byte in
// each awkward place: in the next chunk, behind a line that already fills the buffer, and missing
// because the file ends.
const LineEndCase kLineEndCases[] = {
    {"CrLfAtTheEndOfTheFile", ";--superkey=abc\r\n", [](Settings& s) { CopyText(s.superkey, "abc"); }},
    {"LoneCrAtTheEndOfTheFileBelongsToTheLine", ";--superkey=abc\r",
     [](Settings& s) { CopyText(s.superkey, "abc\r"); }},
    {"CrCrLfKeepsTheFirstCr", ";--superkey=abc\r\r\n", [](Settings& s) { CopyText(s.superkey, "abc\r"); }},
    {"OnlyCrsAtTheEndOfTheFile", ";--superkey=\r\r", [](Settings& s) { CopyText(s.superkey, "\r\r"); }},
    {"CrLfSplitAcrossReadChunks", CrLfAcrossChunks(),
     [](Settings& s) {
       // The key without a CR shows that the reader remembered the CR over the chunk boundary, and
       // canlog that the next line started cleanly after it.
       CopyText(s.superkey, "abc");
       s.canlog = true;
     }},
    {"LfAfterAFullLengthLine", FullLengthTypeLine() + "\n;--canlog=true\n",
     [](Settings& s) {
       s.protecttype.Set("|.jpg|");
       s.canlog = true;
     }},
    {"CrLfAfterAFullLengthLine", FullLengthTypeLine() + "\r\n;--canlog=true\r\n",
     [](Settings& s) {
       // The CR here comes when the line is already at its longest. It must not count as one byte
       // too many, or the list would be emptied as for a cut line.
       s.protecttype.Set("|.jpg|");
       s.canlog = true;
     }},
    {"FullLengthLineAtTheEndOfTheFileWithCrLf", FullLengthTypeLine() + "\r\n",
     [](Settings& s) { s.protecttype.Set("|.jpg|"); }},
    // Here the CR is the line's byte beyond the longest: the line is cut, and
    // what follows up to the LF is the rest of that line, not a line.
    {"CrWithoutLfAfterAFullLengthLineIsOneByteTooMany", FullLengthTypeLine() + "\r;--canlog=true\n",
     [](Settings& s) { s.protecttype.Clear(); }},
    {"LoneCrAfterAFullLengthLineAtTheEndOfTheFile", FullLengthTypeLine() + "\r",
     [](Settings& s) { s.protecttype.Clear(); }},
};

// A fixture of its own because TEST_P needs one that carries a parameter, which ReadOptionFileTest
// does not.
class OptionLineEnds : public ::testing::TestWithParam<LineEndCase> {
 protected:
  ~OptionLineEnds() override { platform::ClearFaults(); }
  TempDir dir_;
  DebugCapture capture_;
};

TEST_P(OptionLineEnds, FileAndTextGiveTheSameLines) {
  const LineEndCase& c = GetParam();
  Settings expected = Defaults();
  c.expect(expected);

  Settings fromFile = Defaults();
  // The file route comes first, and an outright refusal ends the test, since comparing settings
  // from a file that was not read would say nothing.
  ASSERT_TRUE(ReadOptionFile(&fromFile, dir_.Write("kestrano.ini", c.content).c_str()));
  EXPECT_EQ(Describe(fromFile), Describe(expected));

  Settings fromText = Defaults();
  // The same bytes again without a file. Both routes are held to the same expected settings, so a
  // rule that is changed in one of them alone fails here.
  ApplyOptionText(&fromText, c.content.data(), c.content.size());
  EXPECT_EQ(Describe(fromText), Describe(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionLineEnds, ::testing::ValuesIn(kLineEndCases),
                         [](const ::testing::TestParamInfo<LineEndCase>& p) { return std::string(p.param.name); });

TEST_F(ReadOptionFileTest, AFailedReadRefusesTheFile) {
  Settings s;
  // One failed open, before any byte is read. Read has already reset the settings, so the flag
  // below can be on only if the line was applied after all.
  platform::InjectFault(platform::Fault::kOpenForRead, 1);
  EXPECT_FALSE(Read(";--canlog=true\n", &s));
  EXPECT_FALSE(s.canlog);
  // Now the open succeeds and the very first read fails, which must be reported and not taken for
  // an empty file.
  platform::InjectFault(platform::Fault::kRead, 1);
  EXPECT_FALSE(Read(";--canlog=true\n", &s));
  // Part way: the first chunk is read, the second read fails.
  platform::InjectFault(platform::Fault::kRead, 1, 1);
  // The row of 5000 semicolons pushes the blocklink line past offset 4096, so it could only come
  // from the read that fails. The canlog line lies in the first chunk, and nothing is promised
  // about it here: after a refusal the settings may be partly filled.
  EXPECT_FALSE(Read(";--canlog=true\n" + std::string(5000, ';') + "\n;--blocklink=true\n", &s));
  EXPECT_FALSE(s.blocklink);
}

TEST_F(ReadOptionFileTest, TextInMemoryFollowsTheSameLineRules) {
  // No expected values are given, because the file route serves as the measure. Among the contents
  // are an over-long line with an option text behind the cut, a line longer than a read chunk, an
  // empty line and a list value made of a blank.
  const std::string contents[] = {
      "",
      ";--protecttype=.A\r\n;--superkey=a\rb\n;--blockback=htm",
      ";--freesite=" + std::string(kOptionLineMaxLength, 'a') + ";--canlog=true\n;--blocklink=true\r\n",
      std::string(5000, ';') + "\n;--threadcount=4\n\n;--onlyhost= \n",
  };
  for (const std::string& content : contents) {
    // Only the beginning of each content is shown on a failure, as some run to thousands of bytes.
    SCOPED_TRACE(content.substr(0, 40));
    Settings fromFile;
    ASSERT_TRUE(Read(content, &fromFile));
    Settings fromText = Defaults();
    ApplyOptionText(&fromText, content.data(), content.size());
    EXPECT_EQ(Describe(fromText), Describe(fromFile));
  }
}

// The demo's option file shows every option, each under a comment, and sets
// what its comments say.
TEST_F(ReadOptionFileTest, TheDemoFileShowsEveryOption) {
  // Switches stand here with their value and the other options up to the equals sign, since that
  // is the text the lines are searched for. An option is looked for only if it is in this list.
  const char* const kAll[] = {
      ";--threadcount=",  ";--threadblock=true", ";--threadsuperblock=true", ";--threadprotecttype=",
      ";--threadonlyhost=", ";--threadfreehost=", ";--protecttype=",      ";--superblock=true",
      ";--superprotecttype=", ";--superkey=",     ";--msg=",              ";--msglink=",
      ";--canlog=true",   ";--breferer=true",     ";--blockback=htm",     ";--blocklink=true",
      ";--onlyhost=",     ";--freehost=",         ";--superonlyhost=",    ";--superfreehost=",
      ";--freesite=",     ";--supersalt=",
  };
  std::string path = KESTRANO_SOURCE_DIR "/demo/kestrano.ini";
  std::string text = testing::ReadFileBytes(path);
  ASSERT_FALSE(text.empty());
  std::vector<std::string> lines;
  std::istringstream in(text);
  // This splits at LF alone, so a CR would stay at the end of a line. That does no harm, as the
  // checks below look only at how lines begin.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  for (const char* option : kAll) {
    SCOPED_TRACE(option);
    size_t at = 0;
    while (at < lines.size()) {
      const std::string& l = lines[at];
      // An option may be shown with one blank in front, which keeps it visible in the file but
      // without effect, because a switch matches only at the very start of a line.
      if (l.rfind(option, 0) == 0 || l.rfind(std::string(" ") + option, 0) == 0) break;
      ++at;
    }
    // Both assertions end the test on failure, and they must come before the lookup below: `at`
    // may be one past the last line, or 0, where subtracting 1 would wrap around to a huge index.
    ASSERT_LT(at, lines.size()) << "the option is missing";
    ASSERT_GT(at, 0u);
    EXPECT_EQ(lines[at - 1].rfind("; ", 0), 0u) << "a comment line stands above it";
  }

  Settings s = Defaults();
  ASSERT_TRUE(ReadOptionFile(&s, path.c_str()));
  // From here the values are those of the demo file itself. Editing that file means editing these
  // lines with it.
  EXPECT_EQ(s.threadcount, 2);
  EXPECT_TRUE(s.threadblock && s.superblock && s.canlog && s.blocklink);
  EXPECT_FALSE(s.threadsuperblock || s.breferer || s.blockback) << "shown with a blank in front: off";
  EXPECT_STREQ(s.protecttype.text(), "|.jpg|.jpeg|.gif|.png|.bmp|");
  EXPECT_STREQ(s.superprotecttype.text(), "|.pdf|.mp3|");
  EXPECT_STREQ(s.threadprotecttype.text(), "|.zip|.iso|.bin|");
  // An empty text and not "||": a line with a blank value would have given two bars, so this also
  // shows that no such line is active.
  EXPECT_STREQ(s.onlyhost.text(), "");
  EXPECT_STREQ(s.superkey, "demo-site-key-change-me");
  EXPECT_STREQ(s.supersalt, "demo-salt-change-me");
}

// The option file the package installs turns on the referer check, its
// log and the secure port, and leaves every other setting as the filter
// has it with no option file at all: its comments promise the defaults.
TEST_F(ReadOptionFileTest, TheShippedFileChangesOnlyWhatItsHeadingSays) {
  auto effective = [](const char* path) {
    Settings s = Defaults();
    // EXPECT_TRUE and not ASSERT_TRUE, because a fatal assertion returns without a value and
    // cannot stand in a function that returns Settings.
    if (path != nullptr) {
      EXPECT_TRUE(ReadOptionFile(&s, path));
    }
    // Run on both sides and after the file is read, so that the comparison is between settings as
    // the filter ends up with them and not as the lines left them.
    ResolveSettings(&s);
    return s;
  };
  const Settings shipped = effective(KESTRANO_SOURCE_DIR "/packaging/kestrano.ini");
  const Settings defaults = effective(nullptr);
  EXPECT_TRUE(shipped.blocklink && shipped.canlog && shipped.secureport);

  struct Field {
    const char* name;
    // Turns a setting of whatever type into text, so that flags, numbers, keys and lists are
    // compared and printed in one way.
    std::string (*of)(const Settings&);
  };
  // The three settings the file is meant to change, blocklink, canlog and secureport, are left out
  // because they were checked above. A setting without a row is not compared, so a new option
  // belongs here as well. The threadstore row compares its `given` flag alone.
  const Field kFields[] = {
      {"threadcount", [](const Settings& s) { return std::to_string(s.threadcount); }},
      {"threadblock", [](const Settings& s) { return std::to_string(s.threadblock); }},
      {"threadsuperblock", [](const Settings& s) { return std::to_string(s.threadsuperblock); }},
      {"threadprotecttype", [](const Settings& s) { return std::string(s.threadprotecttype.text()); }},
      {"threadonlyhost", [](const Settings& s) { return std::string(s.threadonlyhost.text()); }},
      {"threadfreehost", [](const Settings& s) { return std::string(s.threadfreehost.text()); }},
      {"protecttype", [](const Settings& s) { return std::string(s.protecttype.text()); }},
      {"superblock", [](const Settings& s) { return std::to_string(s.superblock); }},
      {"superprotecttype", [](const Settings& s) { return std::string(s.superprotecttype.text()); }},
      {"superkey", [](const Settings& s) { return std::string(s.superkey); }},
      {"breferer", [](const Settings& s) { return std::to_string(s.breferer); }},
      {"blockback", [](const Settings& s) { return std::to_string(s.blockback); }},
      {"onlyhost", [](const Settings& s) { return std::string(s.onlyhost.text()); }},
      {"freehost", [](const Settings& s) { return std::string(s.freehost.text()); }},
      {"superonlyhost", [](const Settings& s) { return std::string(s.superonlyhost.text()); }},
      {"superfreehost", [](const Settings& s) { return std::string(s.superfreehost.text()); }},
      {"freesite", [](const Settings& s) { return std::string(s.freesite.text()); }},
      {"supersalt", [](const Settings& s) { return std::string(s.supersalt); }},
      {"fetchmetadata", [](const Settings& s) { return std::to_string(s.fetchmetadata); }},
      {"tokenkey", [](const Settings& s) { return std::string(s.tokenkey); }},
      {"tokenkeyold", [](const Settings& s) { return std::string(s.tokenkeyold); }},
      {"tokenbind", [](const Settings& s) { return std::to_string(static_cast<int>(s.tokenBinding)); }},
      {"tokenskew", [](const Settings& s) { return std::to_string(s.tokenskew); }},
      {"supergrace", [](const Settings& s) { return std::to_string(s.supergrace); }},
      {"tokencookie", [](const Settings& s) { return std::string(s.tokencookie); }},
      {"trustedproxy", [](const Settings& s) { return std::string(s.trustedproxy); }},
      {"clientheader", [](const Settings& s) { return std::string(s.clientHeaderFetch); }},
      {"threadprefix6", [](const Settings& s) { return std::to_string(s.threadprefix6); }},
      {"threadclientmax", [](const Settings& s) { return std::to_string(s.threadclientmax); }},
      {"threadstore", [](const Settings& s) { return std::to_string(s.threadStore.given); }},
      {"corp", [](const Settings& s) { return std::string(s.corpHeader); }},
  };
  // The loop goes on after a difference, so one run names every setting in which the installed
  // file departs from the defaults.
  for (const Field& f : kFields) EXPECT_EQ(f.of(shipped), f.of(defaults)) << f.name;
}

}  // namespace
}  // namespace kestrano
