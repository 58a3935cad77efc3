#include "connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "site_files.h"

namespace kestrano::host {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr auto kIdleTimeout = std::chrono::seconds(30);   // waiting for (the rest of) a request
constexpr auto kWriteTimeout = std::chrono::seconds(60);  // for each piece of a response
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBodyLimit = 1024 * 1024;
constexpr size_t kChunkSize = 64 * 1024;  // a file is sent in pieces of this size, never read whole

std::string AddressText(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// The Host header without its port; an IPv6 literal keeps its brackets.
std::string_view HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Site& site) : stream_(std::move(socket)), site_(site) {
    // Responses and the filter's answers go out in few, complete writes;
    // holding a short one back for an acknowledgement only adds latency.
    beast::error_code noDelay;
    stream_.socket().set_option(tcp::no_delay(true), noDelay);
    std::memset(&context_, 0, sizeof context_);
    context_.cbSize = sizeof context_;
    context_.Revision = HTTP_FILTER_REVISION;
    context_.ServerContext = this;
    context_.fIsSecurePort = FALSE;
    context_.pFilterContext = nullptr;
    context_.GetServerVariable = &GetServerVariableCb;
    context_.WriteClient = &WriteClientCb;
    std::memset(&headers_, 0, sizeof headers_);
    headers_.GetHeader = &GetHeaderCb;
    headers_.SetHeader = &SetHeaderCb;

    beast::error_code ec;
    tcp::endpoint local = stream_.socket().local_endpoint(ec);
    if (!ec) {
      boundAddr_ = AddressText(local.address());
      serverPort_ = std::to_string(local.port());
    }
    tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remoteAddr_ = AddressText(peer.address());
  }

  // The connection is gone: a request still open broke off, and the session
  // ends for the filter.
  ~Connection() {
    EndOfRequest();
    if (Wants(SF_NOTIFY_END_OF_NET_SESSION)) site_.filter->Notify(&context_, SF_NOTIFY_END_OF_NET_SESSION, nullptr);
    if (fd_ >= 0) ::close(fd_);
  }

  void Start() { ReadRequest(); }

 private:
  bool Wants(DWORD notification) const { return site_.filter != nullptr && site_.filter->Wants(notification); }

  void ReadRequest() {
    head_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      // A client that leaves between requests, or times out, is simply
      // closed; a request the parser refuses gets a 400 first.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
          ec == net::error::connection_reset || ec == net::error::eof || !parser_->got_some()) {
        Close();
        return;
      }
      SendSimple(http::status::bad_request, "The request could not be read.\n", false);
      return;
    }
    HandleRequest();
  }

  void HandleRequest() {
    site_.requests.fetch_add(1, std::memory_order_relaxed);
    const auto& request = parser_->get();
    url_ = std::string(request.target());
    requestOpen_ = true;
    keepAlive_ = request.keep_alive();
    head_ = request.method() == http::verb::head;

    DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
    if (Wants(SF_NOTIFY_PREPROC_HEADERS)) {
      filterActive_ = true;
      status = site_.filter->Notify(&context_, SF_NOTIFY_PREPROC_HEADERS, &headers_);
      filterActive_ = false;
    }
    switch (status) {
      case SF_STATUS_REQ_FINISHED:
        // The filter has answered; nothing of the host's own follows.
        site_.finishedByFilter.fetch_add(1, std::memory_order_relaxed);
        EndOfRequest();
        Close();
        return;
      case SF_STATUS_REQ_FINISHED_KEEP_CONN:
        site_.finishedByFilter.fetch_add(1, std::memory_order_relaxed);
        FinishRequest();
        return;
      case SF_STATUS_REQ_ERROR:
        SendSimple(http::status::internal_server_error, "The filter failed the request.\n", false);
        return;
      default:
        Serve();
        return;
    }
  }

  void Serve() {
    const auto& request = parser_->get();
    if (request.method() != http::verb::get && !head_) {
      SendSimple(http::status::method_not_allowed, "Only GET and HEAD are served here.\n", keepAlive_,
                 {{http::field::allow, "GET, HEAD"}});
      return;
    }
    MappedTarget mapped = MapTarget(site_.root, url_);
    switch (mapped.kind) {
      case MappedTarget::kBadRequest:
        SendSimple(http::status::bad_request, "Bad request target.\n", false);
        return;
      case MappedTarget::kNotFound:
        SendSimple(http::status::not_found, "Not found.\n", keepAlive_);
        return;
      case MappedTarget::kRedirect:
        SendSimple(http::status::moved_permanently, "Moved.\n", keepAlive_,
                   {{http::field::location, mapped.location}});
        return;
      case MappedTarget::kFile:
        ServeFile(mapped.path);
        return;
    }
  }

  void ServeFile(const std::filesystem::path& path) {
    // The path is canonical; O_NOFOLLOW keeps a link swapped in since the
    // check from being followed, and the type is checked on what was opened.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      SendSimple(http::status::not_found, "Not found.\n", keepAlive_);
      return;
    }
    auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, parser_->get().version());
    StandardFields(*response);
    response->set(http::field::content_type, ContentTypeFor(path));
    response->set(http::field::last_modified, HttpDate(st.st_mtime));
    response->keep_alive(keepAlive_);

    auto since = parser_->get().find(http::field::if_modified_since);
    std::time_t sinceTime = 0;
    if (since != parser_->get().end() && ParseHttpDate(since->value(), &sinceTime) && st.st_mtime <= sinceTime) {
      ::close(fd);
      response->result(http::status::not_modified);
      WriteHead(response);
      return;
    }
    response->content_length(static_cast<uint64_t>(st.st_size));
    if (head_ || st.st_size == 0) {
      ::close(fd);
      WriteHead(response);
      return;
    }
    fd_ = fd;
    offset_ = 0;
    remaining_ = static_cast<uint64_t>(st.st_size);
    // The head goes out together with the first piece of the file, so that a
    // small file costs one write.
    std::ostringstream head;
    head << response->base();
    pendingHead_ = head.str();
    WriteNextChunk();
  }

  void StandardFields(http::response_header<>& header) {
    header.set(http::field::server, "kestrano-host");
    header.set(http::field::date, HttpDate(std::time(nullptr)));
  }

  // A short response of the host's own; a HEAD request gets its head only.
  void SendSimple(http::status status, std::string body, bool keepAlive,
                  std::initializer_list<std::pair<http::field, std::string>> extra = {}) {
    keepAlive_ = keepAlive;
    unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    auto response = std::make_shared<http::response<http::string_body>>(status, version);
    StandardFields(*response);
    for (const auto& [field, value] : extra) response->set(field, value);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->keep_alive(keepAlive);
    if (head_) {
      auto headOnly = std::make_shared<http::response<http::empty_body>>(status, version);
      headOnly->base() = response->base();
      headOnly->content_length(body.size());
      WriteHead(headOnly);
      return;
    }
    response->body() = std::move(body);
    response->prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, size_t) {
      if (ec) {
        self->Broken();
      } else {
        self->FinishRequest();
      }
    });
  }

  // Writes a response that has no body to send: a HEAD, a 304, an empty file.
  void WriteHead(std::shared_ptr<http::response<http::empty_body>> response) {
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, size_t) {
      if (ec) {
        self->Broken();
      } else {
        self->FinishRequest();
      }
    });
  }

  void WriteNextChunk() {
    if (remaining_ == 0) {
      ::close(fd_);
      fd_ = -1;
      FinishRequest();
      return;
    }
    if (chunk_.empty()) chunk_.resize(kChunkSize);
    size_t want = remaining_ < kChunkSize ? static_cast<size_t>(remaining_) : kChunkSize;
    ssize_t got = ::pread(fd_, chunk_.data(), want, static_cast<off_t>(offset_));
    if (got <= 0) {
      // The file shrank or failed under us: the promised length cannot be
      // kept, so the connection ends.
      Broken();
      return;
    }
    offset_ += static_cast<uint64_t>(got);
    remaining_ -= static_cast<uint64_t>(got);
    std::array<net::const_buffer, 2> pieces = {net::buffer(pendingHead_),
                                               net::buffer(chunk_.data(), static_cast<size_t>(got))};
    stream_.expires_after(kWriteTimeout);
    net::async_write(stream_, pieces, [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->pendingHead_.clear();
                       if (ec) {
                         self->Broken();
                       } else {
                         self->WriteNextChunk();
                       }
                     });
  }

  // The response has been sent completely.
  void FinishRequest() {
    EndOfRequest();
    if (keepAlive_) {
      ReadRequest();
    } else {
      Close();
    }
  }

  // The connection broke while a response was on its way.
  void Broken() {
    EndOfRequest();
    Close();
  }

  void EndOfRequest() {
    if (!requestOpen_) return;
    requestOpen_ = false;
    if (Wants(SF_NOTIFY_END_OF_REQUEST)) site_.filter->Notify(&context_, SF_NOTIFY_END_OF_REQUEST, nullptr);
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // ------------------------------------------------------------ host calls

  static Connection* From(HTTP_FILTER_CONTEXT* pfc) {
    return pfc == nullptr ? nullptr : static_cast<Connection*>(pfc->ServerContext);
  }

  // The size rule of every fetch: the size counts the NUL; a value that does
  // not fit fails and reports the size it needs, leaving the buffer alone.
  static BOOL Supply(std::string_view value, LPVOID buffer, LPDWORD size) {
    if (size == nullptr) return FALSE;
    DWORD needed = static_cast<DWORD>(value.size() + 1);
    if (*size < needed || buffer == nullptr) {
      *size = needed;
      return FALSE;
    }
    std::memcpy(buffer, value.data(), value.size());
    static_cast<char*>(buffer)[value.size()] = '\0';
    *size = needed;
    return TRUE;
  }

  static BOOL WINAPI GetServerVariableCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
    try {
      Connection* self = From(pfc);
      if (self == nullptr || name == nullptr) return FALSE;
      std::string_view n = name;
      if (n == "SERVER_NAME") {
        std::string_view host;
        if (self->parser_ && self->parser_->is_header_done()) {
          auto it = self->parser_->get().find(http::field::host);
          if (it != self->parser_->get().end()) host = HostWithoutPort(it->value());
        }
        return Supply(host.empty() ? std::string_view(self->boundAddr_) : host, buffer, size);
      }
      if (n == "SERVER_PORT") return Supply(self->serverPort_, buffer, size);
      if (n == "REMOTE_ADDR") return Supply(self->remoteAddr_, buffer, size);
      return FALSE;
    } catch (...) {
      return FALSE;
    }
  }

  static BOOL WINAPI GetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
    try {
      Connection* self = From(pfc);
      if (self == nullptr || name == nullptr || !self->parser_ || !self->parser_->is_header_done()) return FALSE;
      const auto& request = self->parser_->get();
      std::string_view n = name;
      if (n == "url") return Supply(self->url_, buffer, size);
      if (n == "method") return Supply(request.method_string(), buffer, size);
      if (n == "version") return Supply(request.version() == 10 ? "HTTP/1.0" : "HTTP/1.1", buffer, size);
      if (n.size() < 2 || n.back() != ':') return FALSE;
      n.remove_suffix(1);
      // Repeated headers read as one value, joined as the server joins them.
      std::string joined;
      bool found = false;
      for (const auto& field : request) {
        if (!beast::iequals(field.name_string(), n)) continue;
        if (found) joined += ", ";
        joined.append(field.value().data(), field.value().size());
        found = true;
      }
      if (!found) return FALSE;
      return Supply(joined, buffer, size);
    } catch (...) {
      return FALSE;
    }
  }

  static BOOL WINAPI SetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
    try {
      Connection* self = From(pfc);
      if (self == nullptr || name == nullptr || value == nullptr || !self->parser_ || !self->filterActive_) {
        return FALSE;
      }
      std::string_view n = name;
      if (n == "url") {
        self->url_ = value;
        return TRUE;
      }
      if (n.size() < 2 || n.back() != ':') return FALSE;
      n.remove_suffix(1);
      auto& request = self->parser_->get();
      if (*value == '\0') {
        request.erase(n);
      } else {
        request.set(n, value);
      }
      return TRUE;
    } catch (...) {
      return FALSE;
    }
  }

  static BOOL WINAPI WriteClientCb(HTTP_FILTER_CONTEXT* pfc, LPVOID data, LPDWORD bytes, DWORD) {
    try {
      Connection* self = From(pfc);
      if (self == nullptr || bytes == nullptr || (data == nullptr && *bytes != 0)) return FALSE;
      // Raw and synchronous, as the server's own WriteClient: the bytes are
      // on their way to the client, in call order, when the call returns.
      beast::error_code ec;
      size_t written = net::write(self->stream_.socket(), net::buffer(data, *bytes), ec);
      *bytes = static_cast<DWORD>(written);
      return ec ? FALSE : TRUE;
    } catch (...) {
      return FALSE;
    }
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Site& site_;
  std::optional<http::request_parser<http::string_body>> parser_;

  // The filter's view of the connection; pFilterContext persists in it from
  // one request to the next.
  HTTP_FILTER_CONTEXT context_;
  HTTP_FILTER_PREPROC_HEADERS headers_;
  std::string boundAddr_;
  std::string serverPort_;
  std::string remoteAddr_;

  // The current request.
  std::string url_;            // the target as sent, or as the filter set it
  bool requestOpen_ = false;   // its end has not been notified yet
  bool filterActive_ = false;  // inside the preprocessed-headers notification
  bool keepAlive_ = false;
  bool head_ = false;

  // The file being sent.
  int fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t remaining_ = 0;
  std::string pendingHead_;  // the head, until it has gone out with the first piece
  std::vector<char> chunk_;
};

}  // namespace

void StartConnection(tcp::socket socket, Site& site) {
  std::make_shared<Connection>(std::move(socket), site)->Start();
}

}  // namespace kestrano::host
