// Reads the filter's day files (KestranoYYYY_MM_DD.htm) as they are
// written: the headings, the record lines with their escaped texts, a last
// record cut off by a failed or interrupted write. Streams each file in
// chunks: only the record being read is held.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace kestrano::report {

enum class Verdict { kBlock, kSuperblock, kThreadLimit, kLogged, kExpired };
constexpr size_t kVerdictCount = 5;
// "block", "superblock", "thread-limit", "logged" (let through, only logged),
// "expired" (an expiring link signed right but past its expiry).
const char* VerdictName(Verdict verdict);

// One record line, its texts unescaped (the bytes the request carried).
struct Record {
  int hour = 0;            // 0-23, from the line's time
  std::string time;        // HH:MM:SS.mmm
  std::string addr;        // the client address
  std::string target;      // HOST[:PORT]URL as logged
  std::string host;        // the served host, lower-cased, without its port
  std::string referer;     // as sent; kRefererNotFetched when none was
  bool secure = false;     // linked as https://: the request came on a secure port
  Verdict verdict = Verdict::kLogged;
};

struct FileTally {
  size_t records = 0;
  size_t createHeadings = 0;
  size_t appendHeadings = 0;
  size_t cutLines = 0;      // records cut short (at the end, or before an append heading)
  size_t unreadable = 0;    // pieces that are neither heading nor record
};

// The date of a day file's name (YYYY-MM-DD), or empty when `name` is not
// one.
std::string DayOfFileName(const std::string& name);

// Reads the day file at `path`, calling `onRecord` for each whole record.
// False when the file cannot be read.
bool ReadDayFile(const std::string& path, const std::function<void(const Record&)>& onRecord, FileTally* tally);

// The host of a referer (lower-cased, without port), or empty when it is no
// http:// or https:// address, or the stand-in for no referer.
std::string RefererHost(const std::string& referer);

}  // namespace kestrano::report
