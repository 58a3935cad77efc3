// Shared test helpers: temporary directories, a settable local clock,
// captured debugger output, and a filter object prepared without an
// installation, for tests that drive the checks through HttpFilterProc.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/bar_list.h"
#include "frame/anti_leech_filter.h"
#include "platform/platform.h"

namespace kestrano::testing {

// A fresh directory under the test run's temporary root, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `content` to `name` below the directory; returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadFileBytes(const std::string& path);

// Fixes the platform clock at a local time of the process's time zone.
void SetLocalClock(int year, int month, int day, int hour, int minute, int second, int millisecond = 0);
// The calendar time of a local time.
platform::CalendarTime LocalToCalendar(int year, int month, int day, int hour, int minute, int second);

// Sets TZ for the process (and tzset), restoring the previous zone at scope end.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();

 private:
  std::string previous_;
  bool hadPrevious_;
};

// Collects every debugger text sent while it lives, from any thread.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  std::vector<std::string> lines() const;
  std::string joined() const;
  // How many of the texts are `text`.
  int Count(const std::string& text) const;
  // Waits at most `ms` milliseconds for `text` to have been sent `times`
  // times; true when it has.
  bool WaitFor(const std::string& text, int times, int ms) const;

 private:
  static void Sink(const char* text, void* self);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The statuses a notification answers with.
constexpr DWORD kContinue = SF_STATUS_REQ_NEXT_NOTIFICATION;
constexpr DWORD kFinished = SF_STATUS_REQ_FINISHED;

// The verdicts that end a log line, written out here byte for byte (the
// thread-limit one in GB2312) so that the tests do not take them from the
// code under test.
constexpr const char kBlockVerdict[] = "</a> <font color=red>block</font><br>";
constexpr const char kSuperblockVerdict[] = "</a> <font color=red>superblock</font><br>";
constexpr const char kPlainVerdict[] = "</a><br>";
constexpr const char kThreadLimitVerdict[] =
    "</a> <font color=red>\xCF\xDF\xB3\xCC\xCF\xDE\xD6\xC6\xC0\xB9\xBD\xD8</font><br>";

// How many times `what` occurs in `text`, without overlaps.
size_t Occurrences(const std::string& text, const std::string& what);

// The body bytes of the prepared responses of MakeTestFilter.
constexpr const char kTestGifBody[] = "GIF89a-test-body";
constexpr const char kTestLimitBody[] = "<html>limit</html>";

// A filter object with the default settings and both prepared responses
// (image head + kTestGifBody, limit head + kTestLimitBody), as startup
// loading would leave it, but with no installation and no log file open.
// It becomes currentFilter, so the entry points reach it.
std::unique_ptr<AntiLeechFilter> MakeTestFilter();

// Sets settings the way startup does: `optionLines` (option lines, one a
// line, as the option file writes them) applied over what `settings` holds,
// then every setting read from its text (ResolveSettings). Tests change
// settings only through these, so that what they run on is what loading
// makes of an option file, compiled lists and typed fields included.
void LoadSettings(Settings* settings, const std::string& optionLines);
void LoadSettings(AntiLeechFilter* filter, const std::string& optionLines);

// The keys and the binding of signed links, set as loading sets them; with
// `prepared`, the keys are also made ready for HMAC as loading makes them,
// which the checks then use in place of the texts. Fails when a key does not
// fit or a key is not made ready exactly when it is set.
bool SetLinkKeys(AntiLeechFilter* filter, const char* key, const char* oldKey, const char* bind, bool prepared);

// Returns a filter of MakeTestFilter (whose store was never started) to the
// state MakeTestFilter leaves, as its teardown and a new MakeTestFilter
// would, at the cost of what its requests touched rather than of the whole
// object: the settings and responses as made, the log closed with nothing
// gathered (what it held is dropped, not written), every slot free, the ids
// drawn from the start again, the token keys and crypto given back. Only
// while no request runs.
void ResetTestFilter(AntiLeechFilter* filter);

// Opens `filter`'s log in `logDir` as startup does, on the local clock set
// to the given day and time under `iis`, quietly: the filter's last write
// and day start are that moment. Whether the day's file opened is
// AccessLogPeer::FileOpen(filter->accessLog).
void OpenTestLog(AntiLeechFilter* filter, const std::string& logDir, int iis, int year, int month, int day, int hour,
                 int minute, int second);

// A list of the settings' kind (TypeList, HostList, FreeSiteList) holding
// `text` as written, indexed as loading indexes it.
template <class List>
List ListOf(const char* text) {
  List list;
  list.Set(text);
  return list;
}

}  // namespace kestrano::testing
