// What tests may see and set inside an AccessLog that its users never
// need: the open file, the times a flush is judged by, the atom, the flush
// facts. Every test reaches the log's private state through here, so a
// change of that state shows here and in the tests that use it, and
// nowhere else.
#pragma once

#include <cstring>

#include "log/access_log.h"
#include "platform/platform.h"

namespace kestrano::testing {

class AccessLogPeer {
 public:
  // The day's file the log holds open (invalid when none).
  static platform::File& File(AccessLog& log) { return log.logFile; }
  static bool FileOpen(const AccessLog& log) { return log.logFile.valid(); }
  static void CloseFile(AccessLog& log) { platform::CloseFile(&log.logFile); }

  // The directory as held, for writing one that fills it exactly.
  static char (&Directory(AccessLog& log))[kLogDirCapacity] { return log.logpath; }
  static const char* Directory(const AccessLog& log) { return log.logpath; }

  static platform::CalendarTime LastWrite(const AccessLog& log) { return log.lastWrite.load(); }
  static platform::CalendarTime DayStart(const AccessLog& log) { return log.dayStart.load(); }
  static void SetLastWrite(AccessLog& log, platform::CalendarTime t) { log.lastWrite = t; }
  static void SetDayStart(AccessLog& log, platform::CalendarTime t) { log.dayStart = t; }

  static bool AtomAdded(const AccessLog& log) { return log.logAtomAdded; }
  static platform::Atom Atom(const AccessLog& log) { return log.logAtom; }
  static bool LastFlushFailed(const AccessLog& log) { return log.lastFlushFailed.load(); }

  // Drops the kept lines (those a flush took from the shards and has not
  // written), as a written flush would leave them: none, and no line ends.
  static void DropKept(AccessLog& log) {
    log.logLength = 0;
    log.logBuffer[0] = '\0';
    log.lineEndCount = 0;
    log.keptBytes = 0;
  }
};

}  // namespace kestrano::testing
