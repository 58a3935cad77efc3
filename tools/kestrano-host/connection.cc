#include "connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "host_shim.h"
#include "site_files.h"

namespace kestrano::host {

uint64_t IdleConnections::Add(std::weak_ptr<void> connection, CloseIfIdle close) {
  std::lock_guard<std::mutex> hold(mutex_);
  uint64_t id = next_++;
  waiting_.emplace(id, Entry{std::move(connection), close});
  return id;
}

void IdleConnections::Remove(uint64_t id) {
  std::lock_guard<std::mutex> hold(mutex_);
  waiting_.erase(id);
}

size_t IdleConnections::CloseOldest(size_t most) {
  std::vector<std::pair<std::shared_ptr<void>, CloseIfIdle>> chosen;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end() && chosen.size() < most;) {
      if (auto connection = it->second.connection.lock()) chosen.emplace_back(std::move(connection), it->second.close);
      it = waiting_.erase(it);
    }
  }
  // Outside the lock: a connection's last reference may go here, and its
  // destructor takes the lock to leave the list.
  for (auto& [connection, close] : chosen) close(connection);
  return chosen.size();
}

size_t IdleConnections::size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return waiting_.size();
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr auto kIdleTimeout = std::chrono::seconds(30);  // waiting for (the rest of) a request
constexpr auto kTlsTimeout = std::chrono::seconds(10);   // a TLS handshake or closing exchange
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBodyLimit = 1024 * 1024;
constexpr size_t kChunkSize = 64 * 1024;  // a file is sent in pieces of this size, never read whole

using PlainStream = beast::tcp_stream;
using SecureStream = beast::ssl_stream<beast::tcp_stream>;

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

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool kSecure = std::is_same_v<Stream, SecureStream>;

 public:
  template <class... TlsContext>
  Connection(tcp::socket socket, Site& site, TlsContext&... tls) : stream_(std::move(socket), tls...), site_(site) {
    // Responses and the filter's answers go out in few, complete writes;
    // holding a short one back for an acknowledgement only adds latency.
    beast::error_code ec;
    Socket().set_option(tcp::no_delay(true), ec);
    filterConnection_.Open(this, &GetServerVariableCb, &WriteClientCb, kSecure);
    std::memset(&headers_, 0, sizeof headers_);
    headers_.GetHeader = &GetHeaderCb;
    headers_.SetHeader = &SetHeaderCb;

    tcp::endpoint local = Socket().local_endpoint(ec);
    if (!ec) {
      boundAddr_ = AddressText(local.address());
      serverPort_ = std::to_string(local.port());
    }
    tcp::endpoint peer = Socket().remote_endpoint(ec);
    if (!ec) remoteAddr_ = AddressText(peer.address());
  }

  // The connection is gone: a request still open broke off, and the session
  // ends for the filter.
  ~Connection() {
    LeaveIdle();
    EndOfRequest();
    if (Wants(SF_NOTIFY_END_OF_NET_SESSION)) {
      site_.filter->Notify(&filterConnection_.context, SF_NOTIFY_END_OF_NET_SESSION, nullptr);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  void Start() {
    if constexpr (kSecure) {
      Lowest().expires_after(kTlsTimeout);
      stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) {
          self->Lowest().close();
          return;
        }
        self->handshakeDone_ = true;
        self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  static void CloseIfIdle(const std::shared_ptr<void>& connection) {
    auto self = std::static_pointer_cast<Connection>(connection);
    net::post(self->Lowest().get_executor(), [self] {
      if (self->idleId_ == 0) return;
      self->LeaveIdle();
      // No closing exchange: the point is to give the descriptor back now.
      beast::error_code ec;
      self->Socket().close(ec);
    });
  }

 private:
  tcp::socket& Socket() { return beast::get_lowest_layer(stream_).socket(); }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  bool Wants(DWORD notification) const {
    return site_.filter != nullptr && site_.filter->Wants(notification, kSecure);
  }

  void EnterIdle() { idleId_ = site_.idle.Add(std::weak_ptr<void>(this->weak_from_this()), &CloseIfIdle); }
  void LeaveIdle() {
    if (idleId_ == 0) return;
    site_.idle.Remove(idleId_);
    idleId_ = 0;
  }

  void ReadRequest() {
    head_ = false;
    filterConnection_.responseHeaders.clear();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    Lowest().expires_after(kIdleTimeout);
    EnterIdle();
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    LeaveIdle();
    if (ec) {
      // A client that leaves between requests, or times out, is simply
      // closed; a request the parser refuses gets a 400 first.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
          ec == net::error::connection_reset || ec == net::error::eof || ec == net::error::bad_descriptor ||
          !parser_->got_some()) {
        Close();
        return;
      }
      SendSimple(http::status::bad_request, "The request could not be read.\n", false);
      return;
    }
    HandleRequest();
  }

  // Which of a request's headers named `name` the filter sees: the first
  // Referer only (a second one is a forgery's attempt at a foreign page
  // joined to the site's own); any other repeated header joined as the
  // server joins them.
  static bool FirstOnly(std::string_view name) { return beast::iequals(name, "Referer"); }

  std::optional<std::string> HeaderValue(std::string_view name) const {
    const auto& request = parser_->get();
    std::optional<std::string> value;
    for (const auto& field : request) {
      if (!beast::iequals(field.name_string(), name)) continue;
      if (value) {
        if (FirstOnly(name)) break;
        *value += ", ";
      } else {
        value.emplace();
      }
      value->append(field.value().data(), field.value().size());
    }
    return value;
  }

  void HandleRequest() {
    site_.requests.fetch_add(1, std::memory_order_relaxed);
    auto& request = parser_->get();
    keepAlive_ = request.keep_alive();
    head_ = request.method() == http::verb::head;
    // Two Host headers name two sites; which one a filter checks and which
    // one is served would be anyone's guess, so neither is.
    size_t hosts = 0;
    for (const auto& field : request) hosts += field.name() == http::field::host ? 1 : 0;
    if (hosts > 1) {
      SendSimple(http::status::bad_request, "More than one Host header.\n", false);
      return;
    }
    if (!site_.proxyHeader.empty()) {
      // As a proxy in front of the server: the peer is added to the header,
      // after the addresses earlier hops put there.
      std::optional<std::string> existing = HeaderValue(site_.proxyHeader);
      request.erase(site_.proxyHeader);
      request.set(site_.proxyHeader, existing && !existing->empty() ? *existing + ", " + remoteAddr_ : remoteAddr_);
    }
    target_ = std::string(request.target());
    url_.Start(target_);
    requestOpen_ = true;

    DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
    if (Wants(SF_NOTIFY_PREPROC_HEADERS)) {
      filterActive_ = true;
      status = site_.filter->Notify(&filterConnection_.context, SF_NOTIFY_PREPROC_HEADERS, &headers_);
      filterActive_ = false;
    }
    // What the filter wrote goes out before anything else happens on the
    // connection, with the connection's own deadline; no thread waits for
    // a client that does not read.
    FlushFilterBytes([self = this->shared_from_this(), status] { self->AfterFilter(status); });
  }

  void AfterFilter(DWORD status) {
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

  template <class Next>
  void FlushFilterBytes(Next next) {
    if (filterBytes_.empty()) {
      next();
      return;
    }
    sendingFilterBytes_.swap(filterBytes_);
    filterBytes_.clear();
    Lowest().expires_after(site_.writeTimeout);
    net::async_write(stream_, net::buffer(sendingFilterBytes_),
                     [self = this->shared_from_this(), next](beast::error_code ec, size_t) {
                       self->sendingFilterBytes_.clear();
                       if (ec) {
                         self->Broken();
                       } else {
                         self->FlushFilterBytes(next);
                       }
                     });
  }

  void Serve() {
    const auto& request = parser_->get();
    if (request.method() != http::verb::get && !head_) {
      SendSimple(http::status::method_not_allowed, "Only GET and HEAD are served here.\n", keepAlive_,
                 {{http::field::allow, "GET, HEAD"}});
      return;
    }
    MappedTarget mapped = MapTarget(site_.root, url_.value());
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
        break;
    }
    // The filter is told which file the URL maps to before it is opened,
    // and may still refuse it.
    if (Wants(SF_NOTIFY_URL_MAP)) {
      urlMap_.Fill(host_shim::UrlPath(url_.value()), mapped.path.string());
      filterActive_ = true;
      DWORD status = site_.filter->Notify(&filterConnection_.context, SF_NOTIFY_URL_MAP, urlMap_.record());
      filterActive_ = false;
      if (status == SF_STATUS_REQ_FINISHED || status == SF_STATUS_REQ_FINISHED_KEEP_CONN ||
          status == SF_STATUS_REQ_ERROR) {
        FlushFilterBytes([self = this->shared_from_this(), status] { self->AfterFilter(status); });
        return;
      }
    }
    ServeFile(mapped.path);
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
      WriteWhole(response);
      return;
    }
    response->content_length(static_cast<uint64_t>(st.st_size));
    if (head_ || st.st_size == 0) {
      ::close(fd);
      WriteWhole(response);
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
    FilterFields(header);
  }

  // The lines the filter added (AddResponseHeaders) go on every response
  // the host itself sends for the request, as the server adds them. The
  // shim took only whole "Name: value" lines, each ended by CR LF.
  void FilterFields(http::response_header<>& header) {
    std::string_view rest = filterConnection_.responseHeaders;
    while (!rest.empty()) {
      size_t end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      header.insert(line.substr(0, colon), value);
      rest.remove_prefix(end + 2);
    }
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
      WriteWhole(headOnly);
      return;
    }
    response->body() = std::move(body);
    response->prepare_payload();
    WriteWhole(response);
  }

  // Writes a whole response (a HEAD, a 304, an empty file, or a body in
  // memory) within the write deadline, then ends the request.
  template <class Response>
  void WriteWhole(std::shared_ptr<Response> response) {
    Lowest().expires_after(site_.writeTimeout);
    http::async_write(stream_, *response,
                      [self = this->shared_from_this(), response](beast::error_code ec, size_t) {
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
    // The head and the piece go out as one contiguous buffer: written as a
    // sequence of two, the TLS stream (Boost 1.74) sent only the head of a
    // file over 16 KiB and then nothing.
    size_t headBytes = pendingHead_.size();
    if (chunk_.size() < headBytes + kChunkSize) chunk_.resize(headBytes + kChunkSize);
    std::memcpy(chunk_.data(), pendingHead_.data(), headBytes);
    size_t want = remaining_ < kChunkSize ? static_cast<size_t>(remaining_) : kChunkSize;
    ssize_t got = ::pread(fd_, chunk_.data() + headBytes, want, static_cast<off_t>(offset_));
    if (got <= 0) {
      // The file shrank or failed under us: the promised length cannot be
      // kept, so the connection ends.
      Broken();
      return;
    }
    offset_ += static_cast<uint64_t>(got);
    remaining_ -= static_cast<uint64_t>(got);
    Lowest().expires_after(site_.writeTimeout);
    net::async_write(stream_, net::buffer(chunk_.data(), headBytes + static_cast<size_t>(got)),
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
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
    closing_ = true;
    beast::error_code ec;
    Socket().close(ec);
    CloseFile();
  }

  void EndOfRequest() {
    if (!requestOpen_) return;
    requestOpen_ = false;
    if (Wants(SF_NOTIFY_END_OF_REQUEST)) {
      site_.filter->Notify(&filterConnection_.context, SF_NOTIFY_END_OF_REQUEST, nullptr);
    }
  }

  void CloseFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  void Close() {
    if (closing_) return;
    closing_ = true;
    CloseFile();
    beast::error_code ec;
    if constexpr (kSecure) {
      if (handshakeDone_ && Socket().is_open()) {
        // The closing exchange tells the client the response ended here and
        // was not cut; it is bounded like any other exchange.
        Lowest().expires_after(kTlsTimeout);
        stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
          beast::error_code ignored;
          self->Socket().close(ignored);
        });
        return;
      }
    } else {
      Socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    Socket().close(ec);
  }

  // ------------------------------------------------------------ host calls

  static Connection* From(HTTP_FILTER_CONTEXT* pfc) { return host_shim::FilterConnection::OwnerOf<Connection>(pfc); }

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
        return host_shim::SupplyValue(host.empty() ? std::string_view(self->boundAddr_) : host, buffer, size);
      }
      if (n == "SERVER_PORT") return host_shim::SupplyValue(self->serverPort_, buffer, size);
      if (n == "INSTANCE_ID") return host_shim::SupplyValue(self->site_.instanceId, buffer, size);
      // The URL the server maps for the request, without its query.
      if (n == "URL") return host_shim::SupplyValue(host_shim::UrlPath(self->url_.value()), buffer, size);
      // A request header by its variable name: HTTP_X_FORWARDED_FOR is
      // X-Forwarded-For.
      if (n.size() > 5 && n.substr(0, 5) == "HTTP_" && self->parser_ && self->parser_->is_header_done()) {
        std::string header(n.substr(5));
        for (char& c : header) c = c == '_' ? '-' : c;
        std::optional<std::string> value = self->HeaderValue(header);
        if (!value) return FALSE;
        return host_shim::SupplyValue(*value, buffer, size);
      }
      // Behind a proxy the server's peer is the proxy: the host's own address
      // stands for it, and the client is in the header the proxy added.
      if (n == "REMOTE_ADDR") {
        const std::string& peer = self->site_.proxyHeader.empty() ? self->remoteAddr_ : self->boundAddr_;
        return host_shim::SupplyValue(peer, buffer, size);
      }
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
      if (host_shim::IsUrlName(name)) return self->url_.Supply(buffer, size);
      if (n == "method") return host_shim::SupplyValue(request.method_string(), buffer, size);
      if (n == "version") return host_shim::SupplyValue(request.version() == 10 ? "HTTP/1.0" : "HTTP/1.1", buffer, size);
      if (n.size() < 2 || n.back() != ':') return FALSE;
      n.remove_suffix(1);
      std::optional<std::string> value = self->HeaderValue(n);
      if (!value) return FALSE;
      return host_shim::SupplyValue(*value, buffer, size);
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
      if (host_shim::IsUrlName(name)) return self->url_.Set(value) ? TRUE : FALSE;
      std::string_view n = name;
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
      if (self->closing_ || !self->Socket().is_open()) return FALSE;
      // Raw, in call order, and ahead of anything else on the connection:
      // the bytes are on their way once the notification returns, sent
      // under the connection's write deadline rather than on this thread.
      self->filterBytes_.append(static_cast<const char*>(data), *bytes);
      return TRUE;
    } catch (...) {
      return FALSE;
    }
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  Site& site_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool handshakeDone_ = false;
  bool closing_ = false;
  uint64_t idleId_ = 0;  // in the site's idle list while waiting for a request

  // The filter's view of the connection; pFilterContext persists in it from
  // one request to the next.
  host_shim::FilterConnection filterConnection_;
  HTTP_FILTER_PREPROC_HEADERS headers_;
  std::string boundAddr_;
  std::string serverPort_;
  std::string remoteAddr_;

  // The current request.
  std::string target_;          // as sent
  host_shim::RequestUrl url_;   // what is mapped: the target, or as the filter set it
  host_shim::UrlMapRecord urlMap_;  // the mapping the filter is told of
  bool requestOpen_ = false;    // its end has not been notified yet
  bool filterActive_ = false;   // inside the preprocessed-headers notification
  bool keepAlive_ = false;
  bool head_ = false;
  std::string filterBytes_;         // written by the filter, not yet sent
  std::string sendingFilterBytes_;  // on their way

  // The file being sent.
  int fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t remaining_ = 0;
  std::string pendingHead_;  // the head, until it has gone out with the first piece
  std::vector<char> chunk_;
};

}  // namespace

void StartConnection(tcp::socket socket, Site& site) {
  std::make_shared<Connection<PlainStream>>(std::move(socket), site)->Start();
}

void StartSecureConnection(tcp::socket socket, Site& site, net::ssl::context& tls) {
  std::make_shared<Connection<SecureStream>>(std::move(socket), site, tls)->Start();
}

}  // namespace kestrano::host
