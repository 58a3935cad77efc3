#include "log_reader.h"

#include <cstring>
#include <fstream>

#include "base/bounded_text.h"
#include "base/numbers.h"
#include "inspect/referer_check.h"
#include "log/log_format.h"

namespace kestrano::report {
namespace {

constexpr size_t kChunk = 64 * 1024;
// A piece this long without a record's end is no record: skipped, so that a
// damaged file cannot make the reader hold it whole.
constexpr size_t kLongestPiece = 1024 * 1024;
constexpr char kRecordEnd[] = "<br>";

template <size_t N>
constexpr size_t Len(const char (&)[N]) {
  return N - 1;
}

bool StartsWith(const std::string& text, size_t at, const char* prefix, size_t n) {
  return text.size() - at >= n && std::memcmp(text.data() + at, prefix, n) == 0;
}

// Whether what is left could still grow into `prefix`.
bool CouldBecome(const std::string& text, size_t at, const char* prefix, size_t n) {
  size_t left = text.size() - at;
  return left < n && std::memcmp(text.data() + at, prefix, left) == 0;
}

bool EndsWith(const std::string& text, const char* suffix, size_t n) {
  return text.size() >= n && std::memcmp(text.data() + text.size() - n, suffix, n) == 0;
}

// The filter escapes & < > " in every inserted text; this undoes it.
std::string Unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      static const struct { const char* ref; char c; } kRefs[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
      bool done = false;
      for (const auto& r : kRefs) {
        size_t n = std::strlen(r.ref);
        if (text.compare(i, n, r.ref) == 0) {
          out += r.c;
          i += n - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += text[i];
  }
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) c = AsciiLower(c);
  return text;
}

// Takes the text of `piece` from `*at` up to `delimiter`, moving past it.
bool TakeUntil(const std::string& piece, size_t* at, const char* delimiter, size_t n, std::string* out) {
  size_t found = piece.find(delimiter, *at, n);
  if (found == std::string::npos) return false;
  *out = piece.substr(*at, found - *at);
  *at = found + n;
  return true;
}

// One whole record piece (ending with its verdict) into `record`.
bool ParseRecord(const std::string& piece, Record* record) {
  // HH:MM:SS.mmm and a blank.
  if (piece.size() < 13 || piece[2] != ':' || piece[5] != ':' || piece[8] != '.' || piece[12] != ' ') return false;
  for (int i : {0, 1, 3, 4, 6, 7, 9, 10, 11}) {
    if (!IsDigit(piece[i])) return false;
  }
  record->time = piece.substr(0, 12);
  record->hour = (piece[0] - '0') * 10 + (piece[1] - '0');
  if (record->hour > 23) return false;

  struct { const char* text; size_t n; Verdict verdict; } const kVerdicts[] = {
      {kThreadLimitVerdict, Len(kThreadLimitVerdict), Verdict::kThreadLimit},
      {kSuperblockVerdict, Len(kSuperblockVerdict), Verdict::kSuperblock},
      {kBlockVerdict, Len(kBlockVerdict), Verdict::kBlock},
      {kExpiredVerdict, Len(kExpiredVerdict), Verdict::kExpired},
      {kPlainVerdict, Len(kPlainVerdict), Verdict::kLogged},
  };
  size_t end = std::string::npos;
  for (const auto& v : kVerdicts) {
    if (EndsWith(piece, v.text, v.n)) {
      record->verdict = v.verdict;
      end = piece.size() - v.n;
      break;
    }
  }
  if (end == std::string::npos) return false;
  std::string body = piece.substr(0, end);

  size_t at = 13;
  std::string addr, target, again, href, referer;
  // The escaped address holds no '<': the first link starts at the first
  // " <a href=", with the scheme the request came with.
  size_t link = body.find(" <a href=\"", at);
  if (link == std::string::npos) return false;
  record->secure = StartsWith(body, link, kSecureLinkStart, Len(kSecureLinkStart));
  if (record->secure) {
    if (!TakeUntil(body, &at, kSecureLinkStart, Len(kSecureLinkStart), &addr)) return false;
    if (!TakeUntil(body, &at, kSecureLinkMiddle, Len(kSecureLinkMiddle), &target)) return false;
  } else {
    if (!TakeUntil(body, &at, kFirstLinkStart, Len(kFirstLinkStart), &addr)) return false;
    if (!TakeUntil(body, &at, kFirstLinkMiddle, Len(kFirstLinkMiddle), &target)) return false;
  }
  if (!TakeUntil(body, &at, kSecondLinkStart, Len(kSecondLinkStart), &again)) return false;
  if (!TakeUntil(body, &at, kSecondLinkMiddle, Len(kSecondLinkMiddle), &href)) return false;
  referer = body.substr(at);
  record->addr = Unescape(addr);
  record->target = Unescape(target);
  record->referer = Unescape(referer);
  // HOST[:PORT]URL, where an IPv6 HOST keeps its brackets and colons.
  size_t hostEnd = record->target.compare(0, 1, "[") == 0 ? record->target.find(']') : 0;
  hostEnd = record->target.find_first_of(":/", hostEnd == std::string::npos ? 0 : hostEnd);
  record->host = Lower(record->target.substr(0, hostEnd));
  return true;
}

// Splits the bytes of one file into headings and record pieces as they
// arrive.
class PieceReader {
 public:
  PieceReader(const std::function<void(const Record&)>& onRecord, FileTally* tally)
      : onRecord_(onRecord), tally_(tally) {}

  void Feed(const char* data, size_t n) {
    pending_.append(data, n);
    Drain(false);
  }
  void Finish() { Drain(true); }

 private:
  // Consumes every whole piece of pending_; at the end of the file, what is
  // left is a cut record.
  void Drain(bool atEnd) {
    size_t at = 0;
    for (;;) {
      if (at == pending_.size()) break;
      if (StartsWith(pending_, at, kPreamble, Len(kPreamble))) {
        at += Len(kPreamble);
        continue;
      }
      if (StartsWith(pending_, at, kBanner, Len(kBanner))) {
        size_t stamp = at + Len(kBanner);
        size_t close = pending_.find(kHeadingEnd, stamp);
        if (close == std::string::npos) {
          if (atEnd) {
            ++tally_->unreadable;
            at = pending_.size();
          }
          break;
        }
        if (StartsWith(pending_, stamp, kCreateLinePrefix, Len(kCreateLinePrefix))) {
          ++tally_->createHeadings;
        } else if (StartsWith(pending_, stamp, kAppendLinePrefix, Len(kAppendLinePrefix))) {
          ++tally_->appendHeadings;
        } else {
          ++tally_->unreadable;
        }
        at = close + Len(kHeadingEnd);
        continue;
      }
      if (!atEnd && (CouldBecome(pending_, at, kPreamble, Len(kPreamble)) ||
                     CouldBecome(pending_, at, kBanner, Len(kBanner))))
        break;
      // A record runs to its "<br>"; one that meets a banner first was cut
      // where a later opening of the file went on.
      size_t end = pending_.find(kRecordEnd, at);
      if (end != std::string::npos && !atEnd && CouldBecome(pending_, end, kBanner, Len(kBanner))) break;
      if (end == std::string::npos || StartsWith(pending_, end, kBanner, Len(kBanner))) {
        if (end == std::string::npos && !atEnd) {
          if (pending_.size() - at > kLongestPiece) {
            ++tally_->unreadable;
            at = pending_.size();
          }
          break;
        }
        size_t stop = end == std::string::npos ? pending_.size() : end;
        if (stop > at) ++tally_->cutLines;
        at = stop;
        continue;
      }
      std::string piece = pending_.substr(at, end + Len(kRecordEnd) - at);
      at = end + Len(kRecordEnd);
      if (ParseRecord(piece, &record_)) {
        ++tally_->records;
        onRecord_(record_);
      } else {
        ++tally_->unreadable;
      }
    }
    pending_.erase(0, at);
  }

  const std::function<void(const Record&)>& onRecord_;
  FileTally* tally_;
  std::string pending_;
  Record record_;
};

}  // namespace

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kBlock: return "block";
    case Verdict::kSuperblock: return "superblock";
    case Verdict::kThreadLimit: return "thread-limit";
    case Verdict::kExpired: return "expired";
    case Verdict::kLogged: break;
  }
  return "logged";
}

std::string DayOfFileName(const std::string& name) {
  // Kestrano%Y_%m_%d.htm
  static const char kPrefix[] = "Kestrano";
  static const char kSuffix[] = ".htm";
  const size_t n = Len(kPrefix) + 10 + Len(kSuffix);
  if (name.size() != n || name.compare(0, Len(kPrefix), kPrefix) != 0 ||
      name.compare(n - Len(kSuffix), Len(kSuffix), kSuffix) != 0)
    return {};
  std::string d = name.substr(Len(kPrefix), 10);
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(d[i])) return {};
  }
  if (d[4] != '_' || d[7] != '_') return {};
  d[4] = '-';
  d[7] = '-';
  return d;
}

bool ReadDayFile(const std::string& path, const std::function<void(const Record&)>& onRecord, FileTally* tally) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  PieceReader reader(onRecord, tally);
  std::string chunk(kChunk, '\0');
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    reader.Feed(chunk.data(), static_cast<size_t>(got));
  }
  if (in.bad()) return false;
  reader.Finish();
  return true;
}

std::string RefererHost(const std::string& referer) {
  if (referer == kRefererNotFetched) return {};
  // The filter's own reading, so that a host here is the one it compared
  // (a user name before '@', an IPv6 literal, a trailing dot).
  std::string lower = Lower(referer);
  const char* host = CutRefererHost(lower.data());
  return host == nullptr ? std::string() : std::string(host);
}

}  // namespace kestrano::report
