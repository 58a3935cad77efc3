// The filter's debugger texts on standard error, each on a line of its own.
// The filter library writes each text with one write to standard error, the
// Linux stand-in for the debugger, and some texts carry no line end (the
// echo of threadcount and ">1"), so that the texts of a load ran together
// as "1>1iis 5". While a DebuggerLines lives, standard error is a packet
// socket whose every write is one packet: a thread passes each on to the
// real standard error and ends it with a line end where it has none. The
// texts themselves are not changed.
#pragma once

#include <thread>

namespace kestrano::host {

class DebuggerLines {
 public:
  // Does nothing (standard error stays as it is) when the system refuses.
  DebuggerLines();
  // Gives standard error back and passes on what is still queued.
  ~DebuggerLines();
  DebuggerLines(const DebuggerLines&) = delete;
  DebuggerLines& operator=(const DebuggerLines&) = delete;

 private:
  void Relay();

  int readEnd_ = -1;
  int writeEnd_ = -1;
  int savedStderr_ = -1;
  std::thread relay_;
};

}  // namespace kestrano::host
