// HMAC-SHA256 of the platform layer against the published test cases, and
// against known answers for the edges the expiring links reach: an empty
// key or message and many threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "windows/hmac_vectors.h"

namespace kestrano {
namespace {

using testing::HmacVector;
using testing::ToHex;

std::string Mac(const std::string& key, const std::string& data) {
  unsigned char out[platform::kHmacSha256Length];
  if (!platform::HmacSha256(key.data(), key.size(), data.data(), data.size(), out)) return "failed";
  return ToHex(out, sizeof out);
}

TEST(TokenCrypto, LoadsAndLoadsAgain) {
  EXPECT_TRUE(platform::LoadTokenCrypto());
  EXPECT_TRUE(platform::LoadTokenCrypto());
}

TEST(TokenCrypto, Rfc4231Cases) {
  ASSERT_TRUE(platform::LoadTokenCrypto());
  size_t count = 0;
  const HmacVector* vectors = testing::Rfc4231Vectors(&count);
  ASSERT_EQ(count, 7u);
  for (size_t i = 0; i < count; ++i) {
    const HmacVector& v = vectors[i];
    EXPECT_EQ(Mac(v.key, v.data).substr(0, 2 * v.truncatedTo), v.macHex) << v.name;
  }
}

TEST(TokenCrypto, EmptyKeyAndEmptyMessage) {
  ASSERT_TRUE(platform::LoadTokenCrypto());
  // Computed with Python's hmac module.
  EXPECT_EQ(Mac("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(Mac("Jefe", ""), Mac(std::string("Jefe"), std::string()));
  EXPECT_NE(Mac("", "x"), Mac("", ""));
}

TEST(TokenCrypto, ThreadsShareTheLoadedAlgorithm) {
  ASSERT_TRUE(platform::LoadTokenCrypto());
  size_t count = 0;
  const HmacVector* vectors = testing::Rfc4231Vectors(&count);
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      const HmacVector& v = vectors[t % 4];  // the untruncated cases 1 to 4
      for (int i = 0; i < 200; ++i) {
        if (Mac(v.key, v.data) != v.macHex) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

std::string PreparedMac(const platform::HmacSha256Key& key, const std::string& data) {
  unsigned char out[platform::kHmacSha256Length];
  if (!key.Mac(data.data(), data.size(), out)) return "failed";
  return ToHex(out, sizeof out);
}

// A key prepared once answers as the one-shot MAC for every published case
// (keys shorter than, equal to and longer than a block), for an empty key
// and message, and for many messages in a row and many threads at once: a
// state that a MAC changed in place would fail from the second message on.
TEST(TokenCrypto, APreparedKeyMacsAsTheOneShot) {
  ASSERT_TRUE(platform::LoadTokenCrypto());
  size_t count = 0;
  const HmacVector* vectors = testing::Rfc4231Vectors(&count);
  for (size_t i = 0; i < count; ++i) {
    const HmacVector& v = vectors[i];
    platform::HmacSha256Key key{};
    ASSERT_TRUE(key.Prepare(v.key.data(), v.key.size())) << v.name;
    for (int round = 0; round < 3; ++round)
      EXPECT_EQ(PreparedMac(key, v.data).substr(0, 2 * v.truncatedTo), v.macHex) << v.name << " round " << round;
    EXPECT_EQ(PreparedMac(key, "another message"), Mac(v.key, "another message")) << v.name;
    key.Clear();
  }
  platform::HmacSha256Key empty{};
  ASSERT_TRUE(empty.Prepare("", 0));
  EXPECT_EQ(PreparedMac(empty, ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  const std::string block(64, 'k');
  platform::HmacSha256Key exact{};
  ASSERT_TRUE(exact.Prepare(block.data(), block.size()));
  EXPECT_EQ(PreparedMac(exact, "m"), Mac(block, "m"));

  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  platform::HmacSha256Key shared{};
  ASSERT_TRUE(shared.Prepare(vectors[1].key.data(), vectors[1].key.size()));
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (PreparedMac(shared, vectors[1].data) != vectors[1].macHex) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  empty.Clear();
  exact.Clear();
  shared.Clear();
}

// A message's last bytes and its length take one block or two: the
// lengths at each edge (55 bytes leave room for the length in the block,
// 56 do not; 64 end a block) and past a block, each against the one-shot
// MAC, which shares no code with the prepared key's.
TEST(TokenCrypto, APreparedKeyMacsEveryMessageLengthAsTheOneShot) {
  ASSERT_TRUE(platform::LoadTokenCrypto());
  platform::HmacSha256Key key{};
  const std::string keyText = "Site Token Key";
  ASSERT_TRUE(key.Prepare(keyText.data(), keyText.size()));
  std::string message;
  for (size_t length : {0, 1, 54, 55, 56, 57, 63, 64, 65, 118, 119, 120, 127, 128, 129, 1000}) {
    message.clear();
    for (size_t i = 0; i < length; ++i) message.push_back(static_cast<char>('a' + (i * 7) % 26));
    EXPECT_EQ(PreparedMac(key, message), Mac(keyText, message)) << length << " bytes";
  }
  key.Clear();
}

TEST(TokenCrypto, AKeyNotReadyMacsNothing) {
  ASSERT_TRUE(platform::LoadTokenCrypto());
  platform::HmacSha256Key key{};
  EXPECT_FALSE(key.ready());
  EXPECT_EQ(PreparedMac(key, "m"), "failed");
  ASSERT_TRUE(key.Prepare("k", 1));
  EXPECT_TRUE(key.ready());
  key.Clear();
  EXPECT_FALSE(key.ready());
  unsigned char out[platform::kHmacSha256Length];
  std::memset(out, 0xaa, sizeof out);
  EXPECT_FALSE(key.Mac("m", 1, out));
  for (unsigned char byte : out) EXPECT_EQ(byte, 0);
}

}  // namespace
}  // namespace kestrano
