// The request builder the whole-filter tests rely on: a key that landed in
// the wrong field would quietly change what those tests send.
#include "request_builder.h"

#include <gtest/gtest.h>

namespace kestrano::testing {
namespace {

TEST(RequestBuilder, DefaultsThenEachKeySetsOrRemovesItsField) {
  FakeRequest d = Req();
  EXPECT_EQ(d.url, "/a.jpg");
  EXPECT_EQ(d.serverName, "site.test");
  EXPECT_EQ(d.serverPort, "80");
  EXPECT_EQ(d.remoteAddr, "192.0.2.7");
  EXPECT_FALSE(d.referer.has_value());
  EXPECT_TRUE(d.otherHeaders.empty());

  FakeRequest r = Req({{"url", "/b.zip"},
                       {"referer", "http://x/"},
                       {"SERVER_NAME", "Other.Test"},
                       {"SERVER_PORT", std::nullopt},
                       {"REMOTE_ADDR", "2001:db8::1"},
                       {"Cookie", "a=1"},
                       {"Range:", "bytes=0-"}});
  EXPECT_EQ(r.url, "/b.zip");
  EXPECT_EQ(r.referer, "http://x/");
  EXPECT_EQ(r.serverName, "Other.Test");
  EXPECT_FALSE(r.serverPort.has_value());
  EXPECT_EQ(r.remoteAddr, "2001:db8::1");
  EXPECT_EQ(r.otherHeaders, (std::map<std::string, std::string>{{"Cookie:", "a=1"}, {"Range:", "bytes=0-"}}));

  // On top of another request, in order: the later key wins.
  FakeRequest s = Req(r, {{"Cookie", std::nullopt}, {"url", std::nullopt}, {"referer", "http://y/"},
                          {"referer", std::nullopt}});
  EXPECT_FALSE(s.url.has_value());
  EXPECT_FALSE(s.referer.has_value());
  EXPECT_EQ(s.serverName, "Other.Test");
  EXPECT_EQ(s.otherHeaders, (std::map<std::string, std::string>{{"Range:", "bytes=0-"}}));
  EXPECT_EQ(Maybe(nullptr), std::nullopt);
  EXPECT_EQ(Maybe("x"), "x");
}

}  // namespace
}  // namespace kestrano::testing
