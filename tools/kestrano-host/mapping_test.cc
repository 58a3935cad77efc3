// One list of spellings through the filter's mapped form and the host's
// mapping: wherever the host opens a file, the filter's form names that
// file's type, so that the two cannot drift apart; and a file's name
// followed by a separator is a folder the host does not find.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "inspect/url_map.h"
#include "site_files.h"

namespace kestrano::host {
namespace {

namespace fs = std::filesystem;

class SpellingTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kestrano-mapping-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    made_ = dir;
    for (const char* file :
         {"images/lake.jpg", "files/large.bin", "files/largefile.bin", "downloads/kestrano-demo.zip", "docs/index.html"}) {
      fs::create_directories(made_ / fs::path(file).parent_path());
      std::ofstream(made_ / file) << "x";
    }
    ASSERT_TRUE(CanonicalRoot(made_.string(), &root_));
  }
  void TearDown() override { fs::remove_all(made_); }
  fs::path made_;
  fs::path root_;
};

// The filter's type for a URL path: its mapped form's extension token, or
// the longer type a short name stands for.
std::string FilterType(const std::string& path) {
  char mapped[2048];
  size_t n = 0;
  if (!MapUrlPath(path.c_str(), path.size(), mapped, sizeof mapped, &n)) return "?";
  char token[2048];
  kestrano::TypeList types;
  types.Set("|.bin|.jpg|.zip|");
  if (ShortNameType(mapped, n, types, token, sizeof token)) return token;
  if (!MappedExtensionToken(mapped, n, token, sizeof token)) return "";
  return token;
}

TEST_F(SpellingTable, TheHostOpensOnlyWhatTheFilterNames) {
  struct Case {
    const char* url;
    const char* opens;  // relative to the root, or nullptr: not found
  };
  const Case cases[] = {
      {"/images/lake.jpg", "images/lake.jpg"},
      {"/images//lake.jpg", "images/lake.jpg"},
      {"/images/./lake.jpg", "images/lake.jpg"},
      {"/images/x/../lake.jpg", "images/lake.jpg"},
      {"/images%2flake.jpg", "images/lake.jpg"},
      {"/images\\lake.jpg", "images/lake.jpg"},
      {"/images/lake.jpg.", "images/lake.jpg"},
      {"/images/lake.jpg%20", "images/lake.jpg"},
      {"/images/lake.jpg::$DATA", "images/lake.jpg"},
      {"/images/lake.jpg:.bin", "images/lake.jpg"},
      {"/images/lake.%6Apg", "images/lake.jpg"},
      {"/files/LARGEF~1.BIN", "files/largefile.bin"},
      {"/files/largef~1.bin", "files/largefile.bin"},
      {"/downloads/kestrano-demo.zip:.bin", "downloads/kestrano-demo.zip"},
      {"/downloads/KESTRA~1.ZIP", "downloads/kestrano-demo.zip"},
      // A file's name followed by a separator: a folder, not the file.
      {"/images/lake.jpg/", nullptr},
      {"/images/lake.jpg//", nullptr},
      {"/images/lake.jpg\\", nullptr},
      {"/images/lake.jpg%2f", nullptr},
      {"/images/lake.jpg%5c", nullptr},
      {"/images/lake.jpg%u002f", nullptr},
      {"/images/lake.jpg%uff0f", nullptr},
      {"/images/lake.jpg/%20", nullptr},
      {"/images/lake.jpg/:", nullptr},
      {"/images/lake.jpg/.", nullptr},
      {"/files/large.bin/", nullptr},
      {"/downloads/kestrano-demo.zip/", nullptr},
      {"/docs/", "docs/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    MappedTarget mapped = MapTarget(root_, c.url);
    if (c.opens == nullptr) {
      EXPECT_EQ(mapped.kind, MappedTarget::kNotFound);
    } else {
      ASSERT_EQ(mapped.kind, MappedTarget::kFile);
      EXPECT_EQ(mapped.path, root_ / c.opens);
    }
    // Wherever the host would open a file, the filter names its type; a
    // name the host refuses is still classified as the file (fail closed).
    std::string type = FilterType(c.url);
    if (c.opens == nullptr) {
      EXPECT_NE(type, "") << "the filter must still see the type";
    } else if (std::string(c.opens) != "docs/index.html") {
      EXPECT_EQ(type, fs::path(c.opens).extension().string() + "|");
    }
  }
}

}  // namespace
}  // namespace kestrano::host
