// The messages for the administrator's event log: at most one of each event
// a minute on the settable clock, and the reports of the load refusals, the
// log file, the runtime directory and the threadstore, each saying why and
// never an option's secret.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "installation.h"
#include "platform/platform.h"
#include "platform/seam.h"
#include "redis_server.h"
#include "store/thread_store.h"
#include "test_support.h"

namespace kestrano {
namespace {

using platform::AdminEvent;

// Every report that passed the limit, in order.
class EventCapture {
 public:
  // The limit is cleared before the sink goes in, so a report made earlier in the same minute, by
  // another test or table case, cannot hold back the one awaited here.
  EventCapture() {
    platform::ResetAdminEventLimit();
    platform::SetAdminEventSink(&Sink, this);
  }
  // The sink holds a bare pointer to this object, so it is taken out before the members go;
  // clearing the limit leaves the next test a fresh minute.
  ~EventCapture() {
    platform::SetAdminEventSink(nullptr, nullptr);
    platform::ResetAdminEventLimit();
  }
  // Returns a copy made under the lock, so callers can walk it while a store thread is still
  // appending through Sink.
  std::vector<std::pair<AdminEvent, std::string>> events() const {
    std::lock_guard<std::mutex> hold(mu_);
    return events_;
  }
  // Waits at most `ms` for a report of `event`; its text, or none.
  bool WaitFor(AdminEvent event, int ms, std::string* text) const {
    // The deadline runs on the steady clock, which SetClock does not move. The loop looks before
    // it checks the time, so even 0 ms gives one look.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      for (const auto& e : events()) {
        if (e.first == event) {
          *text = e.second;
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

 private:
  static void Sink(AdminEvent event, const char* text, void* self) {
    auto* capture = static_cast<EventCapture*>(self);
    std::lock_guard<std::mutex> hold(capture->mu_);
    capture->events_.emplace_back(event, text);
  }
  mutable std::mutex mu_;
  std::vector<std::pair<AdminEvent, std::string>> events_;
};

class AdminEventTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so a set clock or fault does not leak into the next test.
  ~AdminEventTest() override {
    platform::UseSystemClock();
    platform::ClearFaults();
  }
  testing::DebugCapture debug_;  // keeps the load's debugger texts off standard error
};

TEST_F(AdminEventTest, EachEventAtMostOnceAMinute) {
  EventCapture capture;
  const platform::CalendarTime t0 = 1700000000;
  struct Step {
    platform::CalendarTime at;
    AdminEvent event;
    const char* text;
    bool reported;
  };
  // The rows share one limit and run in order. The report at t0 blocks t0 + 59 but not t0 + 60,
  // which then blocks t0 + 61. At t0 + 30 the clock lies before the last report, so the text
  // passes and the minute counts from there: t0 + 89 is 59 s on and is dropped. The values 0 and
  // kAdminEventKinds lie just outside the valid kinds and are dropped too.
  const Step steps[] = {
      {t0, AdminEvent::kStoreDown, "first", true},
      {t0, AdminEvent::kStoreDown, "same second", false},
      {t0 + 59, AdminEvent::kStoreDown, "59 s later", false},
      {t0 + 59, AdminEvent::kStoreBack, "another event", true},  // each event has its own minute
      {t0 + 60, AdminEvent::kStoreDown, "a minute later", true},
      {t0 + 61, AdminEvent::kStoreDown, "a second after that", false},
      {t0 + 30, AdminEvent::kStoreDown, "the clock set back", true},  // the minute starts anew
      {t0 + 89, AdminEvent::kStoreDown, "59 s after that", false},
      {t0 + 89, AdminEvent::kLoadRefused, "load", true},
      {t0 + 89, static_cast<AdminEvent>(0), "no event", false},
      {t0 + 89, static_cast<AdminEvent>(platform::kAdminEventKinds), "past the last", false},
  };
  std::vector<std::string> want;
  for (const Step& step : steps) {
    platform::SetClock(step.at, 0);
    platform::ReportAdminEvent(step.event, step.text);
    if (step.reported) want.push_back(step.text);
  }
  std::vector<std::string> got;
  for (const auto& e : capture.events()) got.push_back(e.second);
  EXPECT_EQ(got, want);
}

TEST_F(AdminEventTest, ARefusedLoadSaysWhyAndWhere) {
  struct Case {
    const char* name;
    std::string expected;  // the text, with DIR for the installation directory
    void (*spoil)(const testing::Installation& inst);
  };
  const Case cases[] = {
      {"no option file", "NO ini (the option file cannot be opened): DIR/kestrano.ini",
       [](const testing::Installation& inst) { inst.Remove("kestrano.ini"); }},
      {"no image", "open gif error (the body file cannot be opened): DIR/x.gif",
       [](const testing::Installation& inst) { inst.Remove("x.gif"); }},
      {"no limit page", "open threadfile error (the body file cannot be opened): DIR/t.htm",
       [](const testing::Installation& inst) { inst.Remove("t.htm"); }},
      {"no inidir", "no inidir (a string of at most 1023 bytes) under HKLM\\Software\\DRAVOMELKINS\\Kestrano\\",
       [](const testing::Installation& inst) { inst.WriteRegistry(std::nullopt, inst.logDir(), 5); }},
      {"no logpath", "no logpath (a string of at most 1023 bytes) under HKLM\\Software\\DRAVOMELKINS\\Kestrano\\",
       [](const testing::Installation& inst) { inst.WriteRegistry(inst.dir(), std::nullopt, 5); }},
      {"no IIS version",
       "the IIS key HKLM\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters\\ cannot be opened",
       [](const testing::Installation& inst) { inst.WriteRegistry(inst.dir(), inst.logDir(), std::nullopt); }},
      {"unknown binding", "tokenbind error (tokenbind takes addr, net or none)",
       [](const testing::Installation& inst) { inst.WriteIni({";--tokenbind=ip"}); }},
      {"no cookie name",
       "tokencookie error (tokencookie takes a cookie name: printable ASCII without blanks, "
       "separators or '=')",
       [](const testing::Installation& inst) { inst.WriteIni({";--tokencookie=a b"}); }},
      {"store URL", "threadstore error (the threadstore option is no redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] "
       "nor redis-sentinel://[[USER]:PASSWORD@]HOST1[:PORT1],.../MASTERNAME[/DB])",
       [](const testing::Installation& inst) { inst.WriteIni({";--threadstore=redis://:Pw0rdSecret@"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Installation inst;
    c.spoil(inst);
    // A fresh capture per case clears the limit: all cases report kLoadRefused, and under one
    // shared limit the second would be dropped within the minute.
    EventCapture capture;
    ASSERT_FALSE(inst.Load().ok);
    std::string want = c.expected;
    // The directory is known only once the installation exists, so it is filled in here; texts
    // without DIR stay as written.
    if (size_t at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, inst.dir());
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, AdminEvent::kLoadRefused);
    EXPECT_EQ(events[0].second, want);
    // Matters for the store URL case, whose option carries this password: the message has to
    // explain the error without quoting the option.
    EXPECT_EQ(events[0].second.find("Pw0rdSecret"), std::string::npos);
  }
}

TEST_F(AdminEventTest, ALoadThatSucceedsReportsNothing) {
  testing::Installation inst({";--blocklink=true", ";--canlog=true"});
  EventCapture capture;
  ASSERT_TRUE(inst.Load().ok);
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(AdminEventTest, ALogFileThatCannotBeOpenedIsNamed) {
  testing::Installation inst({";--canlog=true"});
  // The trailing slash matters: the log file name is appended straight to this path, as the prefix
  // check below expects.
  const std::string missing = inst.dir() + "/no-such-folder/";
  inst.WriteRegistry(inst.dir(), missing, 5);
  EventCapture capture;
  ASSERT_TRUE(inst.Load().ok);  // the filter loads, and logs nothing
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, AdminEvent::kLogFileRefused);
  EXPECT_EQ(events[0].second.rfind(missing + "Kestrano", 0), 0u) << events[0].second;
}

// The store's events name the server and why, never the password.
TEST_F(AdminEventTest, TheStoreSaysWhyItIsDown) {
  if (testing::RedisServer::Program().empty()) GTEST_SKIP() << "redis-server is not installed";
  testing::RedisServer server;
  ASSERT_TRUE(server.Start("right-password"));
  const std::string where = "127.0.0.1:" + std::to_string(server.port());
  // A port that was free a moment ago and that nothing listens on now.
  testing::RedisServer gone;
  ASSERT_TRUE(gone.Start());
  const int closedPort = gone.port();
  gone.Stop();
  struct Case {
    const char* name;
    std::string url;
    const char* why;
  };
  const Case cases[] = {
      {"wrong password", "redis://:Wr0ngSecret@" + where + "/0", "AUTH refused, check the user and password"},
      {"nothing listening", "redis://127.0.0.1:" + std::to_string(closedPort) + "/0",
       "no connection, or no answer in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases report kStoreDown, so each needs the cleared limit. Declared before the store,
    // the capture also outlives it when an ASSERT leaves the loop body early.
    EventCapture capture;
    store::ThreadStoreConfig config;
    ASSERT_TRUE(store::ParseStoreUrl(c.url.c_str(), &config.url));
    auto s = std::make_unique<store::ThreadStore>(config);
    // Start succeeds even though the server cannot be used; the failure arrives later as an event,
    // hence the wait.
    ASSERT_TRUE(s->Start());
    std::string text;
    ASSERT_TRUE(capture.WaitFor(AdminEvent::kStoreDown, 3000, &text));
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    EXPECT_EQ(text.find("Wr0ngSecret"), std::string::npos) << text;
    s->Stop();
  }

  // Down, then back once the server answers again.
  EventCapture capture;
  store::ThreadStoreConfig config;
  ASSERT_TRUE(store::ParseStoreUrl(("redis://:right-password@" + where + "/0").c_str(), &config.url));
  auto s = std::make_unique<store::ThreadStore>(config);
  ASSERT_TRUE(s->Start());
  // The store has to be up before the kill, so that what follows is the loss of a working
  // connection and not a failed first one.
  ASSERT_TRUE(testing::WaitStoreUp(*s, 3000));
  server.Kill();
  // A request finds out first; the background thread then reports it.
  const std::string key = testing::StoreKeyDigest("s", "c", "/down");
  std::string text;
  // Each round waits up to 30 ms for the report and, failing that, sends a request that can run
  // into the dead connection. With 100 rounds that is about 3 s of waiting, plus the time Admit
  // takes. Admit's result is ignored, since the request is there just to touch the store.
  for (int i = 0; i < 100 && !capture.WaitFor(AdminEvent::kStoreDown, 30, &text); ++i) {
    store::StoreHolder holder;
    s->Admit(key.c_str(), 1, &holder);
    s->Release(&holder);
  }
  // WaitFor searches from the oldest report, so one the loop already saw is found at once;
  // otherwise this allows 3 s more after the last request.
  ASSERT_TRUE(capture.WaitFor(AdminEvent::kStoreDown, 3000, &text));
  EXPECT_EQ(text.rfind(where + ": ", 0), 0u) << text;
  ASSERT_TRUE(server.Restart());
  // The return is reported although the outage was reported moments ago, because the limit counts
  // per event.
  ASSERT_TRUE(capture.WaitFor(AdminEvent::kStoreBack, 3000, &text));
  EXPECT_EQ(text, where);
  EXPECT_EQ(text.find("right-password"), std::string::npos);
  s->Stop();
}

}  // namespace
}  // namespace kestrano
