// The dry run's input and output: one JSON object a line each way. An input
// line is a request (the values the server would supply, the connection it
// arrives on, whether its end is reported right after it, and the local
// time at which it arrives) or only the end of a connection's request. An
// output line is what the server would do with the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "try_host.h"

namespace kestrano::tryout {

struct Event {
  // True for a line that only reports the end of the connection's request.
  bool endOnly = false;
  int64_t connection = 0;
  // Report the end of the request right after it.
  bool sendEnd = true;
  // Move the clock to this local time before the event.
  std::optional<platform::CalendarTime> now;
  RequestInput request;
};

// Parses one input line. False, with the reason in `error` (without the
// line number, which the caller adds), for anything but a JSON object of
// the known fields with their types.
bool ParseEvent(const std::string& line, Event* out, std::string* error);

// True for a line that holds only blanks: the caller skips it.
bool IsBlankLine(const std::string& line);

// YYYY-MM-DDTHH:MM:SS at the start of `text`, with digits (and only
// digits) where the shape has them: the fields, not yet checked against the
// calendar.
bool ReadDateTimeShape(const std::string& text, platform::LocalTime* out);
// Whether the fields name a real date of the calendar and time of day.
bool IsCalendarTime(const platform::LocalTime& t);

// A local time written YYYY-MM-DDTHH:MM:SS, in the process's time zone.
bool ParseLocalDateTime(const std::string& text, platform::CalendarTime* out, std::string* error);

// A date written YYYY-MM-DD.
bool ParseDate(const std::string& text, platform::LocalTime* out, std::string* error);

// The output line of one request: its status, the URL the server would map,
// every byte sent to the client, the header lines the filter added to the
// server's response (response_headers, left out when it added none), and
// the debugger texts the request caused. With `pretty`, readable forms of
// the response are added.
std::string FormatResult(DWORD status, const std::optional<std::string>& url, const std::string& sent,
                         const std::string& responseHeaders, const std::vector<std::string>& debug, bool pretty);

// The output line of a request on a port the filter did not register for:
// the server never shows it to the filter.
std::string FormatUnseen(const std::optional<std::string>& url);

// The output line of a filter that refused to load.
std::string FormatLoadFailure(const std::vector<std::string>& debug);

std::string Base64(const std::string& bytes);

}  // namespace kestrano::tryout
