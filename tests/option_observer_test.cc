// The option file's view for tools: the table as it is tested, and the
// observer told of each line and of each option the line set.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/option_file.h"
#include "config/settings.h"

namespace kestrano {
namespace {

struct Applied {
  size_t line;
  std::string option;
  std::string value;
  bool listEmptied;
  bool operator==(const Applied&) const = default;
};

class Recording : public OptionLineObserver {
 public:
  void LineRead(size_t number, const char* line, bool cut) override {
    current = number;
    lines.push_back(std::to_string(number) + (cut ? " cut " : " ") + std::string(line).substr(0, 24));
  }
  void OptionApplied(size_t index, const char* value, bool listEmptied) override {
    applied.push_back(Applied{current, OptionAt(index).text, value, listEmptied});
  }
  size_t current = 0;
  std::vector<std::string> lines;
  std::vector<Applied> applied;
};

// The 21 options of the file format come first, then supersalt; newer
// options follow them, so no older line changes meaning.
TEST(OptionTable, HoldsTheOptionsInTheirOrderOfTesting) {
  ASSERT_GE(OptionCount(), 22u);
  EXPECT_STREQ(OptionAt(0).text, ";--threadcount=");
  EXPECT_EQ(OptionAt(0).kind, OptionKind::kThreadCount);
  EXPECT_STREQ(OptionAt(6).text, ";--protecttype=");
  EXPECT_EQ(OptionAt(6).kind, OptionKind::kList);
  EXPECT_EQ(OptionAt(6).capacity, kTypeListCapacity);
  EXPECT_STREQ(OptionAt(20).text, ";--freesite=");
  EXPECT_EQ(OptionAt(20).capacity, kFreeSiteCapacity);
  EXPECT_STREQ(OptionAt(15).text, ";--blocklink=true");
  EXPECT_EQ(OptionAt(15).kind, OptionKind::kSwitch);
  EXPECT_EQ(OptionAt(15).capacity, 0u);
  EXPECT_STREQ(OptionAt(21).text, ";--supersalt=");
  EXPECT_EQ(OptionAt(21).kind, OptionKind::kText);
}

TEST(OptionObserver, IsToldOfEveryLineAndEveryOptionItSet) {
  std::string longTypes(300, 'x');
  std::string text = "; a comment\r\n;--protecttype=.JPG | .png\n;--canlog=true and more\n;--protecttype=" +
                     longTypes + "\n;--threadcount= 3\n;--superkey=K";
  Settings observed;
  ApplyDefaults(&observed);
  Recording recording;
  ApplyOptionText(&observed, text.data(), text.size(), &recording);

  EXPECT_EQ(recording.lines, (std::vector<std::string>{"1 ; a comment", "2 ;--protecttype=.JPG | .p",
                                                        "3 ;--canlog=true and more", "4 ;--protecttype=xxxxxxxxx",
                                                        "5 ;--threadcount= 3", "6 ;--superkey=K"}));
  EXPECT_EQ(recording.applied, (std::vector<Applied>{
                                   {2, ";--protecttype=", "|.jpg|.png|", false},
                                   {3, ";--canlog=true", " and more", false},
                                   {4, ";--protecttype=", "|" + longTypes + "|", true},
                                   {5, ";--threadcount=", " 3", false},
                                   {6, ";--superkey=", "K", false},
                               }));

  // The observer changes nothing: the same text without it gives the same settings.
  Settings plain;
  ApplyDefaults(&plain);
  ApplyOptionText(&plain, text.data(), text.size());
  EXPECT_EQ(std::memcmp(&plain, &observed, sizeof plain), 0);
}

TEST(OptionObserver, IsToldOfACutLine) {
  std::string text = ";--freesite=" + std::string(kOptionLineMaxLength + 10, 'a') + "\n;--canlog=true\n";
  Settings settings;
  ApplyDefaults(&settings);
  Recording recording;
  ApplyOptionText(&settings, text.data(), text.size(), &recording);
  ASSERT_EQ(recording.lines.size(), 2u);
  EXPECT_EQ(recording.lines[0].substr(0, 6), "1 cut ");
  ASSERT_EQ(recording.applied.size(), 2u);
  // The value is what the line held of the list, which the setting did not take.
  EXPECT_EQ(recording.applied[0],
            (Applied{1, ";--freesite=", "|" + std::string(kOptionLineMaxLength - 12, 'a') + "|", true}));
  EXPECT_EQ(settings.freesite.text()[0], '\0');
  EXPECT_EQ(recording.applied[1], (Applied{2, ";--canlog=true", "", false}));
}

}  // namespace
}  // namespace kestrano
