/*
 * Builds the state that tests run on and gives it back afterwards: scratch directories, a fixed
 * clock and time zone, captured debugger text and a filter made in memory. SetUpTestFilter is the
 * common step that fills a filter, and both MakeTestFilter and ResetTestFilter go through it, so a
 * new and a reused filter start alike. Option lines pass through LoadSettings, which applies the
 * text and then resolves it. The clock, the debugger sink and TZ belong to the whole process, so
 * tests that change them must not run side by side in one process.
 */
#include "support/access_log_peer.h"
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/bounded_text.h"
#include "config/option_file.h"
#include "config/settings.h"
#include "log/access_log.h"
#include "platform/seam.h"

namespace kestrano::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* root = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset; otherwise the pattern would start at the root
  // of the file system.
  std::string pattern = std::string(root && *root ? root : "/tmp") + "/kestrano-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable copy that ends in a NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error_code a failed removal is ignored; the overload without one could throw out of
  // the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string full = path_ + "/" + name;
  fs::create_directories(fs::path(full).parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return full;
}

std::string TempDir::Read(const std::string& name) const { return ReadFileBytes(path_ + "/" + name); }

bool TempDir::Exists(const std::string& name) const { return fs::exists(path_ + "/" + name); }

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search goes on behind the whole match, so "aaa" holds "aa" once: found at 0, then sought
  // from 2.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A file that cannot be opened reads as an empty string, just like an empty file; TempDir::Exists
// tells the two apart.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

platform::CalendarTime LocalToCalendar(int year, int month, int day, int hour, int minute, int second) {
  platform::LocalTime local;
  local.year = year;
  local.month = month;
  local.day = day;
  local.hour = hour;
  local.minute = minute;
  local.second = second;
  platform::CalendarTime t = 0;
  if (!platform::FromLocalTime(local, &t)) std::abort();
  return t;
}

void SetLocalClock(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  platform::SetClock(LocalToCalendar(year, month, day, hour, minute, second), millisecond);
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  const char* prev = std::getenv("TZ");
  hadPrevious_ = prev != nullptr;
  // Copied before setenv runs, which may change or free the text that getenv points to.
  if (prev) previous_ = prev;
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (hadPrevious_) setenv("TZ", previous_.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

DebugCapture::DebugCapture() { platform::SetDebugSink(&DebugCapture::Sink, this); }

// Leaves no sink set instead of restoring an earlier one. OpenTestLog ends a capture of its own
// this way, so start a capture after calling it.
DebugCapture::~DebugCapture() { platform::SetDebugSink(nullptr, nullptr); }

void DebugCapture::Sink(const char* text, void* self) {
  auto* capture = static_cast<DebugCapture*>(self);
  std::lock_guard<std::mutex> lock(capture->mu_);
  capture->lines_.emplace_back(text);
}

std::vector<std::string> DebugCapture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string DebugCapture::joined() const {
  std::string all;
  for (const auto& l : lines()) all += l;
  return all;
}

int DebugCapture::Count(const std::string& text) const {
  std::vector<std::string> all = lines();
  return static_cast<int>(std::count(all.begin(), all.end(), text));
}

// Polls every 5 ms until the deadline. The last count decides the answer, so a text that arrives
// during the final sleep still counts, and an `ms` of 0 checks without waiting.
bool DebugCapture::WaitFor(const std::string& text, int times, int ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (Count(text) < times && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return Count(text) >= times;
}

namespace {
void Prepare(BlockResponse* response, const char* head, const char* body) {
  CopyText(response->headerText, head);
  response->bodyLength = static_cast<uint32_t>(std::strlen(body));
  std::memcpy(response->body, body, response->bodyLength);
}

// What MakeTestFilter adds to a filter object just made.
void SetUpTestFilter(AntiLeechFilter* filter) {
  ApplyDefaults(&filter->config.settings);
  filter->config.iisMajorVersion = 5;
  // LogIsShared reads the configuration, so the defaults and the server version must be in place
  // before this call.
  filter->accessLog.SetShared(LogIsShared(filter->config));
  Prepare(&filter->config.blockResponse, kImageHead, kTestGifBody);
  Prepare(&filter->config.limitPage, kLimitHead, kTestLimitBody);
  AccessLogPeer::SetLastWrite(filter->accessLog, platform::CalendarNow());
  AccessLogPeer::SetDayStart(filter->accessLog, AccessLogPeer::LastWrite(filter->accessLog));
}
}  // namespace

std::unique_ptr<AntiLeechFilter> MakeTestFilter() {
  auto filter = std::make_unique<AntiLeechFilter>();
  SetUpTestFilter(filter.get());
  return filter;
}

void LoadSettings(Settings* settings, const std::string& optionLines) {
  ApplyOptionText(settings, optionLines.data(), optionLines.size());
  ResolveSettings(settings);
}

void LoadSettings(AntiLeechFilter* filter, const std::string& optionLines) {
  LoadSettings(&filter->config.settings, optionLines);
}

bool SetLinkKeys(AntiLeechFilter* filter, const char* key, const char* oldKey, const char* bind, bool prepared) {
  Settings& s = filter->config.settings;
  if (!CopyText(s.tokenkey, key) || !CopyText(s.tokenkeyold, oldKey)) return false;
  LoadSettings(&s, std::string(";--tokenbind=") + bind);
  if (!prepared) return true;
  // Readiness must match the texts in both directions: with key "k" and old key "", this holds if
  // the first MAC is ready and the second is not.
  return PrepareTokenKeys(&filter->config) && filter->config.tokenKeyMac.ready() == (key[0] != '\0') &&
         filter->config.tokenKeyOldMac.ready() == (oldKey[0] != '\0');
}

void ResetTestFilter(AntiLeechFilter* filter) {
  // What the teardown gives back, then what the constructor sets.
  filter->threadTable.SetShared(nullptr);
  // The keys go while the old configuration still holds them and before the crypto is unloaded;
  // the assignment below then replaces the whole configuration.
  ClearTokenKeys(&filter->config);
  platform::UnloadTokenCrypto();
  filter->config = FilterConfig{};
  filter->startupFindings.Clear();
  filter->accessLog.Reset();
  filter->threadTable.Reset();
  SetUpTestFilter(filter);
}

void OpenTestLog(AntiLeechFilter* filter, const std::string& logDir, int iis, int year, int month, int day, int hour,
                 int minute, int second) {
  filter->config.iisMajorVersion = iis;
  filter->accessLog.SetShared(LogIsShared(filter->config));
  filter->accessLog.SetDirectory((logDir + "/").c_str());
  // The clock must be set before StartClock, which takes its moment from CalendarNow.
  SetLocalClock(year, month, day, hour, minute, second);
  filter->accessLog.StartClock(platform::CalendarNow());
  DebugCapture quiet;
  filter->accessLog.OpenDayFile(false);
}

}  // namespace kestrano::testing
