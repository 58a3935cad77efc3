// The indexed lists against the scans of their text (support/
// bar_list_reference.h): a table of the edges, the answers written out, and
// random lists and tokens from a fixed seed, both run through the index and
// through the scan.
#include "config/bar_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/bar_list_reference.h"

namespace kestrano {
namespace {

using testing::ScanFreeSite;
using testing::ScanLongerType;
using testing::TextHolds;

// Lists are large; the tests keep them off the stack.
template <class List>
std::unique_ptr<List> Made(const std::string& text) {
  auto list = std::make_unique<List>();
  EXPECT_TRUE(list->Set(text.c_str())) << text;
  return list;
}

struct LookupCase {
  const char* list;
  const char* key;  // a type token, a "|host|" pattern or a Referer host
  bool expected;
};

std::string Described(const LookupCase& c) { return std::string("'") + c.list + "' / '" + c.key + "'"; }

TEST(TypeLists, FindATokenWhereverTheTextHoldsIt) {
  const LookupCase cases[] = {
      {"|.jpg|.gif|", ".jpg|", true},
      {"|.jpg|.gif|", ".gif|", true},
      {"|.jpg|.gif|", ".png|", false},
      {"|.jpg|.gif|", ".jp|", false},
      // The end of any item: a shorter type inside a longer one counts.
      {"|.tar.gz|", ".gz|", true},
      {"|.tar.gz|", ".tar.gz|", true},
      {"|.tar.gz|", ".tar|", false},
      {"|photo.jpg|", ".jpg|", true},
      {"|jpg|", ".jpg|", false},
      {"|a.|", ".|", true},
      {"|.jpg|", ".|", false},
      // A token with a bar of its own spans items.
      {"|.a|.jpg|", ".a|.jpg|", true},
      {"|.a|.jpg|", ".a|.gif|", false},
      {"|.jpg|", ".jpg||", false},
      // Not of the ".ext|" form: as the text holds it.
      {"|.jpg|", "jpg|", true},
      {"|.jpg|", ".jp", true},
      {"|.jpg|", "|", true},
      // The first item needs no bar before it, every item one after it.
      {".jpg|", ".jpg|", true},
      {"|.jpg", ".jpg|", false},
      // Empty lists hold nothing; the case is as written.
      {"", ".jpg|", false},
      {"||", ".|", false},
      {"|.JPG|", ".jpg|", false},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(Described(c));
    EXPECT_EQ(TextHolds(c.list, c.key), c.expected) << "the scan";
    EXPECT_EQ(Made<TypeList>(c.list)->HasToken(c.key), c.expected) << "the index";
  }
}

TEST(HostLists, FindAPatternWhereverTheTextHoldsIt) {
  const LookupCase cases[] = {
      {"|shop.test|", "|shop.test|", true},
      {"|shop.test|", "|op.test|", false},
      {"|shop.test|", "|shop.tes|", false},
      {"|a.test|shop.test|b.test|", "|shop.test|", true},
      {"|a.test|shop.test|b.test|", "|b.test|", true},
      // A host with a bar in it spans items.
      {"|a.test|b.test|", "|a.test|b.test|", true},
      {"|a.test|b.test|", "|test|b|", false},
      // The empty host is the empty item of "||".
      {"||", "||", true},
      {"|a||b|", "||", true},
      {"|a|", "||", false},
      // An item needs a bar on each side.
      {"|shop.test", "|shop.test|", false},
      {"shop.test|", "|shop.test|", false},
      // Not a pattern: as the text holds it.
      {"|shop.test|", "shop.test", true},
      {"", "|shop.test|", false},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(Described(c));
    EXPECT_EQ(TextHolds(c.list, c.key), c.expected) << "the scan";
    EXPECT_EQ(Made<HostList>(c.list)->HasPattern(c.key), c.expected) << "the index";
  }
}

TEST(FreeSiteLists, AdmitEntriesTrailingDotsAndDomainsAsTheScan) {
  const LookupCase cases[] = {
      {"|partner.test|", "partner.test", true},
      {"|partner.test|", "img.partner.test", false},
      {"|.partner.test|", "partner.test", true},
      {"|.partner.test|", "img.partner.test", true},
      {"|.partner.test|", "evilpartner.test", false},
      {"|.partner.test|", "partner.test.", false},
      // A trailing dot of an entry does not count, in a dot entry too.
      {"|partner.test.|", "partner.test", true},
      {"|partner.test.|", "partner.test.", false},
      {"|.partner.test.|", "partner.test", true},
      {"|.partner.test.|", "a.b.partner.test", true},
      // Entries of dots alone: "." names itself, the empty host and every
      // host that ends in a dot; so does "..", whose trailing dot goes.
      {"|.|", "", true},
      {"|.|", ".", true},
      {"|.|", "a.", true},
      {"|.|", "a", false},
      {"|..|", ".", true},
      {"|..|", "", true},
      {"|..|", "ab.", true},
      {"|a.|", "a", true},
      {"|a.|", "a.", false},
      // The last entry needs no bar after it, the first none before it.
      {"|a.test|b.test", "b.test", true},
      {"a.test|", "a.test", true},
      // A host with a bar names no entry, but may end with a dot entry.
      {"|a|b|", "a|b", false},
      {"|.partner.test|", "x|y.partner.test", true},
      // Empty entries and empty lists free nothing.
      {"|||a.test|", "", false},
      {"", "", false},
      {"", "partner.test", false},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(Described(c));
    EXPECT_EQ(ScanFreeSite(c.list, c.key), c.expected) << "the scan";
    EXPECT_EQ(Made<FreeSiteList>(c.list)->Admits(c.key), c.expected) << "the index";
  }
}

TEST(TypeLists, TheLongerTypeOfAShortNameIsTheFirstItemThatBeginsWithIt) {
  struct Case {
    const char* list;
    const char* expected;  // empty: none
  } cases[] = {
      {"|.gif|.jpeg|", ".jpeg"},
      {"|.jpeg|.jpegx|", ".jpeg"},
      {"|.jpegx|.jpeg|", ".jpegx"},
      {"|.jpe|", ""},           // not longer
      {"|x.jpeg|", ""},         // not an item that begins with the type
      {"|.JPEG|", ""},          // the case as written
      {".jpeg|", ""},           // no bar before it
      {"|.jpeg", ""},           // no bar after it
      {"|.jpeg|.jpe|", ".jpeg"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(ScanLongerType(c.list, ".jpe"), c.expected) << "the scan";
    size_t n = 0;
    auto list = Made<TypeList>(c.list);
    const char* type = list->LongerType(".jpe", &n);
    EXPECT_EQ(type == nullptr ? std::string() : std::string(type, n), c.expected) << "the index";
  }
}

// Setting a list again replaces its index with the new text's: nothing of
// the old items is found, and a text that does not fit leaves the list empty.
TEST(BarLists, SettingAgainForgetsTheOldItems) {
  auto types = Made<TypeList>("|.jpg|.jpeg|");
  ASSERT_TRUE(types->Set("|.png|"));
  EXPECT_FALSE(types->HasToken(".jpg|"));
  EXPECT_TRUE(types->HasToken(".png|"));
  size_t n = 0;
  EXPECT_EQ(types->LongerType(".jpe", &n), nullptr);

  auto hosts = Made<HostList>("|a.test|b.test|");
  ASSERT_TRUE(hosts->Set("|c.test|"));
  EXPECT_FALSE(hosts->HasPattern("|a.test|"));
  EXPECT_TRUE(hosts->HasPattern("|c.test|"));

  auto sites = Made<FreeSiteList>("|.partner.test|");
  ASSERT_TRUE(sites->Set("|other.test|"));
  EXPECT_FALSE(sites->Admits("img.partner.test"));
  EXPECT_FALSE(sites->Admits("partner.test"));
  EXPECT_TRUE(sites->Admits("other.test"));

  EXPECT_FALSE(hosts->Set(std::string(HostList::kCapacity, 'a').c_str())) << "one byte over";
  EXPECT_STREQ(hosts->text(), "");
  EXPECT_FALSE(hosts->HasPattern("|c.test|"));
  EXPECT_TRUE(hosts->Set(std::string(HostList::kCapacity - 1, 'a').c_str())) << "the longest that fits";
}

// The longest lists the settings hold, of short items, so that the index is
// as full as it gets: every item is found, and what is not an item is not.
TEST(BarLists, TheLongestListsFindEveryItem) {
  std::string hosts = "|";
  std::vector<std::string> items;
  for (int i = 0;; ++i) {
    std::string item = std::to_string(i);
    if (hosts.size() + item.size() + 1 > HostList::kCapacity - 1) break;
    hosts += item + "|";
    items.push_back(item);
  }
  auto list = Made<HostList>(hosts);
  for (const std::string& item : items) {
    std::string pattern = "|" + item + "|";
    ASSERT_TRUE(list->HasPattern(pattern.c_str())) << item;
    std::string other = "|" + item + "y|";
    ASSERT_EQ(list->HasPattern(other.c_str()), TextHolds(hosts.c_str(), other.c_str())) << other;
  }

  std::string sites;
  std::vector<std::string> entries;
  for (int i = 0; sites.size() + 8 < FreeSiteList::kCapacity - 1; ++i) {
    std::string entry = (i % 2 == 0 ? "." : "") + std::to_string(i);
    sites += entry + "|";
    entries.push_back(entry);
  }
  auto free = Made<FreeSiteList>(sites);
  for (const std::string& entry : entries) {
    std::string below = "a" + entry;
    for (const std::string& host : {entry, entry.substr(1), below}) {
      ASSERT_EQ(free->Admits(host.c_str()), ScanFreeSite(sites.c_str(), host.c_str())) << host;
    }
  }
  EXPECT_TRUE(free->Admits("a.0"));
  EXPECT_FALSE(free->Admits("a1"));
}

// A text of `length` bytes drawn from `alphabet`.
std::string Drawn(std::mt19937& random, const std::string& alphabet, size_t length) {
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s;
  for (size_t i = 0; i < length; ++i) s += alphabet[pick(random)];
  return s;
}

// Lists and keys of few letters, dots and bars, so that items repeat, end in
// one another and keys span them; keys cut from the list itself too.
TEST(BarLists, RandomListsAndKeysGiveTheScansAnswers) {
  std::mt19937 random(20231226);
  std::uniform_int_distribution<size_t> listLength(0, 40);
  std::uniform_int_distribution<size_t> keyLength(0, 7);
  auto types = std::make_unique<TypeList>();
  auto hosts = std::make_unique<HostList>();
  auto sites = std::make_unique<FreeSiteList>();
  for (int round = 0; round < 2000; ++round) {
    std::string text = Drawn(random, "ab.|", listLength(random));
    ASSERT_TRUE(types->Set(text.c_str()));
    ASSERT_TRUE(hosts->Set(text.c_str()));
    ASSERT_TRUE(sites->Set(text.c_str()));
    for (int k = 0; k < 40; ++k) {
      std::string middle = Drawn(random, k % 4 == 0 ? "ab.|" : "ab.", keyLength(random));
      if (k % 5 == 0 && !text.empty()) {
        std::uniform_int_distribution<size_t> at(0, text.size() - 1);
        size_t from = at(random);
        middle = text.substr(from, keyLength(random));
      }
      std::string token = "." + middle + "|";
      std::string pattern = "|" + middle + "|";
      SCOPED_TRACE("'" + text + "' / '" + middle + "'");
      ASSERT_EQ(types->HasToken(token.c_str()), TextHolds(text.c_str(), token.c_str())) << token;
      ASSERT_EQ(types->HasToken(middle.c_str()), TextHolds(text.c_str(), middle.c_str())) << middle;
      ASSERT_EQ(hosts->HasPattern(pattern.c_str()), TextHolds(text.c_str(), pattern.c_str())) << pattern;
      ASSERT_EQ(sites->Admits(middle.c_str()), ScanFreeSite(text.c_str(), middle.c_str())) << middle;
      if (middle.size() >= 4) {
        size_t n = 0;
        const char* type = types->LongerType(middle.c_str(), &n);
        ASSERT_EQ(type == nullptr ? std::string() : std::string(type, n), ScanLongerType(text.c_str(), middle.c_str()));
      }
    }
  }
}

}  // namespace
}  // namespace kestrano
