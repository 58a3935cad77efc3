/*
 * Turns a line of JSON into an Event, and what a filter did into a line of JSON. ParseEvent parses
 * the line, refuses unknown fields, checks each field by its type and last the fields that exclude
 * each other. The first problem ends it with false and a reason in `error`, so `out` may then be
 * partly filled. The date helpers check the shape first and the calendar second. The Format
 * functions build objects that keep their keys in insertion order and write them through Dump.
 * Nothing is kept between calls.
 */
#include "events.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/bounded_text.h"

namespace kestrano::tryout {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The request fields and the server value each one stands for.
constexpr const char* kRequestFields[] = {"url", "host", "port", "addr", "referer", "instance", "physical"};

// The parser's messages begin with a bracketed exception name that tells
// the administrator nothing.
std::string ParserMessage(const std::exception& e) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ...". A message
  // without the bracket stays whole.
  size_t close = what.find("] ");
  if (!what.empty() && what[0] == '[' && close != std::string::npos) what.erase(0, close + 2);
  return what;
}

// A text field: a string, or null for "not supplied". NUL cannot be part of
// a value the server hands over as a NUL-terminated text.
bool ReadText(const Json& object, const char* name, std::optional<std::string>* out, std::string* error) {
  auto it = object.find(name);
  // Leaves *out as it was, which ParseEvent has reset beforehand, so a missing field and a null
  // both end up as no value.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) {
    *error = std::string("\"") + name + "\" must be a string";
    return false;
  }
  std::string value = it->get<std::string>();
  if (value.find('\0') != std::string::npos) {
    *error = std::string("\"") + name + "\" holds a NUL character, which no server value can carry";
    return false;
  }
  *out = std::move(value);
  return true;
}

// Does not check the length: callers make sure that from + count lies within the text.
bool AllDigits(const std::string& s, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Expects digits that AllDigits has accepted. "2024" runs through 2, 20, 202 and 2024; with the
// four digits at most that are asked for here, an int cannot overflow.
int Number(const std::string& s, size_t from, size_t count) {
  int n = 0;
  for (size_t i = from; i < from + count; ++i) n = n * 10 + (s[i] - '0');
  return n;
}


// YYYY-MM-DD at the start of `text`, digits where the shape has them.
bool ReadDateShape(const std::string& text, platform::LocalTime* out) {
  // The length is tested first because the indexing below relies on it. Text after the tenth
  // character is accepted, so callers that want a date alone compare the size themselves.
  // 2024-13-40 has the right shape and passes; IsCalendarDate refuses it.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  if (!AllDigits(text, 0, 4) || !AllDigits(text, 5, 2) || !AllDigits(text, 8, 2)) return false;
  out->year = Number(text, 0, 4);
  out->month = Number(text, 5, 2);
  out->day = Number(text, 8, 2);
  return true;
}

bool IsCalendarDate(const platform::LocalTime& t) {
  // The ranges come before the chrono types, which hold month and day in small unsigned fields and
  // could not represent just any int. What is left for ok() is the length of the month: 2023-02-29
  // fails there, 2024-02-29 passes.
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) return false;
  return std::chrono::year_month_day{std::chrono::year{t.year}, std::chrono::month{static_cast<unsigned>(t.month)},
                                     std::chrono::day{static_cast<unsigned>(t.day)}}
      .ok();
}

}  // namespace

// Reads the first 19 characters and allows more after them, for a text that merely begins with a
// time. `out` may already hold the date when the time part fails.
bool ReadDateTimeShape(const std::string& text, platform::LocalTime* out) {
  if (text.size() < 19 || !ReadDateShape(text, out) || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      !AllDigits(text, 11, 2) || !AllDigits(text, 14, 2) || !AllDigits(text, 17, 2))
    return false;
  out->hour = Number(text, 11, 2);
  out->minute = Number(text, 14, 2);
  out->second = Number(text, 17, 2);
  return true;
}

// Only upper limits are needed for the time, since values read from digits are never negative.
// 24:00:00 and a second of 60 are refused.
bool IsCalendarTime(const platform::LocalTime& t) {
  return IsCalendarDate(t) && t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

// An empty line counts as blank.
bool IsBlankLine(const std::string& line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// The exact size refuses anything after the date, which ReadDateShape would let through. On
// failure `out` may hold the parts read.
bool ParseDate(const std::string& text, platform::LocalTime* out, std::string* error) {
  if (text.size() != 10 || !ReadDateShape(text, out) || !IsCalendarDate(*out)) {
    *error = "\"" + text + "\" is not a date written YYYY-MM-DD";
    return false;
  }
  return true;
}

bool ParseLocalDateTime(const std::string& text, platform::CalendarTime* out, std::string* error) {
  platform::LocalTime local;
  // Shape and calendar are settled before the conversion, so a failure of FromLocalTime can be
  // reported as its own problem and not as a misspelling.
  if (text.size() != 19 || !ReadDateTimeShape(text, &local) || !IsCalendarTime(local)) {
    *error = "\"" + text + "\" is not a local time written YYYY-MM-DDTHH:MM:SS";
    return false;
  }
  if (!platform::FromLocalTime(local, out)) {
    *error = "\"" + text + "\" cannot be converted to a calendar time here";
    return false;
  }
  return true;
}

// `line` must hold exactly one JSON object. `out` is untouched until all field names are known to
// be valid, and is then reset, so nothing of an earlier event survives.
bool ParseEvent(const std::string& line, Event* out, std::string* error) {
  Json object;
  try {
    object = Json::parse(line);
  } catch (const Json::parse_error& e) {
    *error = "invalid JSON: " + ParserMessage(e);
    return false;
  }
  if (!object.is_object()) {
    *error = "a line must hold one JSON object";
    return false;
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    bool known = key == "conn" || key == "end" || key == "now" || key == "secure" || key == "headers";
    for (const char* field : kRequestFields) known = known || key == field;
    if (!known) {
      // A misspelt field would otherwise pass as a value the server lacks.
      *error = "unknown field \"" + key + "\"";
      return false;
    }
  }

  *out = Event{};
  if (auto it = object.find("conn"); it != object.end()) {
    // is_number_integer is also true for unsigned values. One above INT64_MAX, such as
    // 9223372036854775808, would turn negative in the int64_t, so it is refused. Negative numbers
    // are accepted; 3.0 and null are not.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      *error = "\"conn\" must be an integer";
      return false;
    }
    out->connection = it->get<int64_t>();
  }
  if (auto it = object.find("end"); it != object.end()) {
    if (!it->is_boolean()) {
      *error = "\"end\" must be true or false";
      return false;
    }
    out->sendEnd = it->get<bool>();
  }
  if (auto it = object.find("now"); it != object.end()) {
    if (!it->is_string()) {
      *error = "\"now\" must be a string written YYYY-MM-DDTHH:MM:SS";
      return false;
    }
    platform::CalendarTime t = 0;
    // The message of ParseLocalDateTime already quotes the text, so it is passed on unchanged.
    if (!ParseLocalDateTime(it->get<std::string>(), &t, error)) return false;
    out->now = t;
  }

  if (auto it = object.find("secure"); it != object.end()) {
    if (!it->is_boolean()) {
      *error = "\"secure\" must be true or false";
      return false;
    }
    out->request.secure = it->get<bool>();
  }
  if (auto it = object.find("headers"); it != object.end()) {
    if (!it->is_object()) {
      *error = "\"headers\" must be an object of header names and their texts";
      return false;
    }
    // Json keeps an object's members sorted by key, so the headers are added in that order and not
    // as the line wrote them.
    for (auto h = it->begin(); h != it->end(); ++h) {
      const std::string& name = h.key();
      if (name.empty() || name.find(':') != std::string::npos || !h->is_string()) {
        *error = "\"headers\" must map a header name (without its colon) to a string";
        return false;
      }
      // url and Referer have fields of their own; two sources would leave
      // it unclear which the server sends.
      std::string lower = name;
      // Lowercased for the comparison only, so "Referer" and "REFERER" are both caught; the
      // request keeps the name as written.
      for (char& c : lower) c = AsciiLower(c);
      if (lower == "url" || lower == "referer") {
        *error = "\"headers\" cannot carry \"" + name + "\": use the field \"" + lower + "\"";
        return false;
      }
      out->request.headers.emplace_back(name, h->get<std::string>());
    }
  }
  if (!ReadText(object, "url", &out->request.url, error)) return false;
  if (!ReadText(object, "host", &out->request.serverName, error)) return false;
  if (!ReadText(object, "addr", &out->request.remoteAddr, error)) return false;
  if (!ReadText(object, "referer", &out->request.referer, error)) return false;
  if (!ReadText(object, "instance", &out->request.instance, error)) return false;
  if (!ReadText(object, "physical", &out->request.physical, error)) return false;
  if (auto it = object.find("port"); it != object.end() && !it->is_null()) {
    // 8080 and "8080" give the same text. The range is checked on numbers only; a string is taken
    // as it stands. An unsigned value is compared as unsigned, before it is narrowed to int64_t.
    if (it->is_number_integer()) {
      // A port given as a number stands for its decimal text.
      if (it->is_number_unsigned() ? it->get<uint64_t>() > 65535 : it->get<int64_t>() < 0) {
        *error = "\"port\" must be a string or a number from 0 to 65535";
        return false;
      }
      out->request.serverPort = std::to_string(it->get<int64_t>());
    } else if (!ReadText(object, "port", &out->request.serverPort, error)) {
      *error = "\"port\" must be a string or a number from 0 to 65535";
      return false;
    }
  }

  // {"conn": N, "end": true} without a url reports only the end of the
  // connection's request. Values of a request on such a line mean the
  // writer wanted a request, so it is refused rather than guessed at.
  bool hasConn = object.contains("conn");
  // "end": false does not count: such a line without a url is still read as a request.
  bool endGiven = object.contains("end") && out->sendEnd;
  // Asks whether the key is there, not whether it has a value. A line with "url": null is
  // therefore a request without a url and not an end-only line.
  if (hasConn && endGiven && !object.contains("url")) {
    for (const char* field : {"url", "host", "port", "addr", "referer", "instance", "physical", "headers"}) {
      // A null counts as carried here too. "now" is not in the list, so an end-only line may have
      // it.
      if (object.contains(field)) {
        *error = std::string("an end-of-request line (conn and end without url) cannot carry \"") + field +
                 "\"; give the request its \"url\"";
        return false;
      }
    }
    out->endOnly = true;
  }
  return true;
}

// Three bytes become four characters, and a shorter last group is filled up with '='. "Ma" gives
// "TWE=". "M" is 77: its upper six bits are 19, a T, the lower two shifted up are 16, a Q, and the
// result is "TQ==".
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for fewer than three bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the casts, a byte from 0x80 up would be sign-extended where char is signed and spoil
    // the bits of its neighbours.
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

std::string StatusName(DWORD status) {
  if (status == SF_STATUS_REQ_NEXT_NOTIFICATION) return "continue";
  if (status == SF_STATUS_REQ_FINISHED) return "finished";
  // Not a status this filter returns: shown as it stands.
  char text[16];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(status));
  return text;
}

// Texts from the filter are bytes; one that is not UTF-8 is shown with
// replacement characters rather than stopping the run.
std::string Dump(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

}  // namespace

// The response goes out as Base64 to keep its bytes exact, because Dump replaces what is not UTF-8
// in the plain texts. response_length counts the raw bytes, not the encoded ones. A missing url is
// written as null, while empty response headers leave their key out.
std::string FormatResult(DWORD status, const std::optional<std::string>& url, const std::string& sent,
                         const std::string& responseHeaders, const std::vector<std::string>& debug, bool pretty) {
  OrderedJson j;
  j["status"] = StatusName(status);
  j["url"] = url.has_value() ? OrderedJson(*url) : OrderedJson(nullptr);
  j["response_length"] = sent.size();
  j["response_base64"] = Base64(sent);
  if (!responseHeaders.empty()) j["response_headers"] = responseHeaders;
  j["debug"] = debug;
  if (pretty) {
    // Splits at the first empty line, which stays with the head. For "HTTP/1.1 200 OK\r\n\r\nabc",
    // end is 15, the head has 19 bytes and the body length is 22 - 15 - 4 = 3. Without an empty
    // line neither key is written.
    size_t end = sent.find("\r\n\r\n");
    if (end != std::string::npos) {
      j["response_head"] = sent.substr(0, end + 4);
      j["response_body_length"] = sent.size() - end - 4;
    }
  }
  return Dump(j);
}

// Has no response or debug keys, so a reader has to look at the status before expecting them.
std::string FormatUnseen(const std::optional<std::string>& url) {
  OrderedJson j;
  j["status"] = "unseen";
  j["url"] = url.has_value() ? OrderedJson(*url) : OrderedJson(nullptr);
  return Dump(j);
}

// Uses the key "load" in place of "status", which tells this line apart from those about a
// request.
std::string FormatLoadFailure(const std::vector<std::string>& debug) {
  OrderedJson j;
  j["load"] = "refused";
  j["debug"] = debug;
  return Dump(j);
}

}  // namespace kestrano::tryout
