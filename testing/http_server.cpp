#include "testing/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/ascii.hpp"
#include "support/fs.hpp"
#include "support/http.hpp"

namespace launcher::testing {

namespace {

// Once more than this many bytes are buffered without a complete head, the connection is dropped
// unanswered; the check runs before each read, so the buffer may go past it by up to one read.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

// Names are compared case-insensitively, so a caller's Content-Length in any case stops the
// automatic one.
bool has_field(const Fields& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const Field& f) { return ascii::iequal(f.name, name); });
}

std::string head_text(int status, const Fields& fields) {
  // A status with no known phrase gets "Status", as in "HTTP/1.1 599 Status".
  const std::string_view phrase = http::reason_phrase(status);
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(phrase.empty() ? "Status" : phrase) + "\r\n";
  for (const Field& field : fields) head += field.name + ": " + field.value + "\r\n";
  head += "\r\n";
  return head;
}

// Reads a request head: request line, then fields. Nothing on failure.
std::optional<RecordedRequest> parse_head(std::string_view head) {
  RecordedRequest request;
  // Heads from serve_requests always end in a blank line, so a CRLF is found here.
  std::size_t end = head.find("\r\n");
  const std::string_view line = head.substr(0, end);
  const std::size_t first_space = line.find(' ');
  const std::size_t last_space = line.rfind(' ');
  // The request line needs two distinct spaces, as in "GET /x HTTP/1.1"; the target is everything
  // between the first and last space, so it may contain spaces.
  if (first_space == std::string_view::npos || last_space == first_space) return std::nullopt;
  request.method = line.substr(0, first_space);
  request.target = line.substr(first_space + 1, last_space - first_space - 1);
  request.version = line.substr(last_space + 1);
  head.remove_prefix(end + 2);
  while (!head.empty()) {
    end = head.find("\r\n");
    const std::string_view field = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    // The blank line ends the fields.
    if (field.empty()) break;
    const std::size_t colon = field.find(':');
    // A field line without a colon rejects the whole request, which gets a 400.
    if (colon == std::string_view::npos) return std::nullopt;
    request.headers.push_back(
        Field{std::string(field.substr(0, colon)), std::string(ascii::trim_blanks(field.substr(colon + 1)))});
  }
  return request;
}

}  // namespace

// The byte stream of one connection, plain or TLS.
struct Wire {
  int fd = -1;
  SSL* ssl = nullptr;
  bool cut = false;

  // Returns the number of bytes read, 0 at end of stream, or a negative value on error; plain recv
  // is retried on EINTR.
  long receive(char* data, std::size_t size) {
    if (ssl != nullptr) return SSL_read(ssl, data, static_cast<int>(size));
    for (;;) {
      const ssize_t n = ::recv(fd, data, size, 0);
      if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
  }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      long n;
      if (ssl != nullptr) {
        // SSL_write takes an int length, so large bodies are written in chunks of at most 1 MiB.
        n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
        n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      // A write of zero bytes or an error ends sending, and the caller gets false.
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const Field& field : headers) {
    if (ascii::iequal(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::string RecordedRequest::path() const {
  // Everything before the first '?', or the whole target when it has none.
  return target.substr(0, target.find('?'));
}

// ---- Exchange ----

bool Exchange::respond(int status, const Fields& headers, std::string_view body) {
  // A complete answer counts as framed with its length equal to the body size, so the connection
  // stays open unless the client asked to close it; a caller-given Content-Length is not checked
  // against the body.
  Fields fields = headers;
  if (!has_field(fields, "content-length"))
    fields.push_back(Field{"Content-Length", std::to_string(body.size())});
  answered_ = true;
  framed_ = true;
  body_length_ = body.size();
  body_written_ = body.size();
  // Head and body go out in one buffer.
  return wire_.send_all(head_text(status, fields) + std::string(body));
}

bool Exchange::begin(int status, const Fields& headers, std::optional<std::uint64_t> content_length) {
  Fields fields = headers;
  // With a length, the connection can be reused only once writes total exactly that many bytes;
  // without one, Connection: close is sent and the body ends when the connection closes.
  if (content_length) {
    if (!has_field(fields, "content-length"))
      fields.push_back(Field{"Content-Length", std::to_string(*content_length)});
  } else {
    fields.push_back(Field{"Connection", "close"});
  }
  answered_ = true;
  framed_ = content_length.has_value();
  body_length_ = content_length;
  return wire_.send_all(head_text(status, fields));
}

// Every written byte is counted for keep_alive, so writing more or less than begin promised closes
// the connection afterwards.
bool Exchange::write(std::string_view bytes) {
  body_written_ += bytes.size();
  return wire_.send_all(bytes);
}

// Raw bytes are never framed, so the connection always closes after them.
bool Exchange::write_raw(std::string_view bytes) {
  answered_ = true;
  framed_ = false;
  return wire_.send_all(bytes);
}

// Blocks this connection's thread until release() or the destructor.
void Exchange::stall() {
  server_.stall_here();
}

// Shutting down both directions ends the stream for the client at once; `wire_.cut` stops
// serve_connection from sending a TLS close_notify, and the descriptor is closed later by
// serve_connection.
void Exchange::cut() {
  answered_ = true;
  cut_ = true;
  wire_.cut = true;
  ::shutdown(wire_.fd, SHUT_RDWR);
}

bool Exchange::keep_alive() const {
  // For example, begin(200, {}, 10) followed by 6 written bytes gives 6 ≠ 10, so the connection
  // closes.
  if (cut_ || !framed_ || body_written_ != body_length_) return false;
  const auto connection = request_.header("connection");
  // A client's Connection: close is honored even when the body was framed.
  return !(connection && ascii::iequal(*connection, "close"));
}

// ---- HttpServer ----

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(options) {
  fs::ignore_sigpipe();  // a client that hangs up must not end the test run
  if (options_.tls != nullptr) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) throw std::runtime_error("test server: SSL_CTX_new failed");
    tls_context_ = context;
    // Parses one PEM object from memory and installs it into the context.
    auto load = [&](const std::string& pem, bool is_key) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      bool ok = false;
      if (is_key) {
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        ok = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1;
        EVP_PKEY_free(key);
      } else {
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        ok = certificate != nullptr && SSL_CTX_use_certificate(context, certificate) == 1;
        X509_free(certificate);
      }
      BIO_free(bio);
      if (!ok) throw std::runtime_error("test server: cannot load the TLS certificate");
    };
    load(options_.tls->server_certificate_pem(), false);
    load(options_.tls->server_key_pem(), true);
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a port, which getsockname reads back below.
  address.sin_port = htons(options_.port);
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // shutdown rather than close: threads blocked in a read wake with end of stream while each
    // descriptor stays owned by its thread, which closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes handlers held in stall_here, which also return once stopping_ is set, and any waiters.
  changed_.notify_all();
  // Wakes accept(), which then fails.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The accept thread is the only one that adds connection threads, so after this join the list
  // below no longer changes.
  accept_thread_.join();
  ::close(listen_fd_);
  // No thread is added once the accept loop has ended.
  for (std::thread& thread : connection_threads_) thread.join();
  if (tls_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

std::string HttpServer::origin() const {
  return std::string(options_.tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HttpServer::url(std::string_view path_and_query) const {
  return origin() + std::string(path_and_query);
}

std::string HttpServer::localhost_url(std::string_view path_and_query) const {
  return std::string(options_.tls != nullptr ? "https" : "http") + "://localhost:" + std::to_string(port_) +
         std::string(path_and_query);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Counts every request recorded since the server started; returns false if the limit passes
  // first.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::size_t HttpServer::stalled() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

bool HttpServer::wait_for_stalled(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return stalled_ >= count; });
}

// The release is permanent: every later stall_here returns at once.
void HttpServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

std::size_t HttpServer::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// stalled_ counts handlers held right now; it drops again when they are released, so
// wait_for_stalled sees only those still waiting.
void HttpServer::stall_here() {
  std::unique_lock lock(mutex_);
  ++stalled_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_ || stopping_; });
  --stalled_;
  changed_.notify_all();
}

void HttpServer::accept_loop() {
  for (;;) {
    // accept runs without the lock, so the destructor can take the mutex while this thread is
    // blocked here.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    // stopping_ is checked under the same lock the destructor uses for its shutdown pass, so no
    // descriptor or thread is added after that pass.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // EINTR and ECONNABORTED are retried; any other failure, including the one caused by
      // shutting the listener down, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++accepted_;
    open_fds_.push_back(fd);
    connection_threads_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void HttpServer::serve_connection(int fd) {
  Wire wire;
  wire.fd = fd;
  if (tls_context_ != nullptr) {
    wire.ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
    // A connection whose TLS handshake fails is closed without serving it.
    if (wire.ssl != nullptr && SSL_set_fd(wire.ssl, fd) == 1 && SSL_accept(wire.ssl) == 1) {
      serve_requests(wire);
      // A body that ends with the connection must end with close_notify, or
      // the client cannot tell it from a cut.
      if (!wire.cut) SSL_shutdown(wire.ssl);
    }
    SSL_free(wire.ssl);
    // Clears this thread's OpenSSL error queue, so errors from this connection are not left
    // behind.
    ERR_clear_error();
  } else {
    serve_requests(wire);
  }
  std::lock_guard lock(mutex_);
  // Forgotten before it is closed, so the destructor never shuts down a
  // descriptor number that has been reused.
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  ::close(fd);
}

void HttpServer::serve_requests(Wire& wire) {
  std::string pending;
  char buffer[16 * 1024];
  for (;;) {
    std::size_t end;
    // `pending` may already hold the start of the next request from an earlier read, so it is
    // searched before reading more.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxRequestHead) return;
      const long n = wire.receive(buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    // The head keeps its closing blank line, which parse_head relies on.
    const std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    auto request = parse_head(head);
    if (!request) {
      wire.send_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // Request bodies are read and dropped: the client only sends GETs.
    if (auto length = request->header("content-length")) {
      // A Content-Length that is not a number parses as 0. Bytes already buffered are dropped
      // first, then the rest is read and discarded.
      std::size_t left = std::strtoull(length->c_str(), nullptr, 10);
      const std::size_t here = std::min(left, pending.size());
      pending.erase(0, here);
      left -= here;
      while (left > 0) {
        const long n = wire.receive(buffer, std::min(left, sizeof buffer));
        if (n <= 0) return;
        left -= static_cast<std::size_t>(n);
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so wait_for_requests can return while that handler is
      // still stalled.
      requests_.push_back(*request);
    }
    changed_.notify_all();

    Exchange exchange(*this, wire, std::move(*request));
    handler_(exchange);
    // Any request the handler leaves unanswered gets a plain 404.
    if (!exchange.answered()) exchange.respond(404, {{"Content-Type", "text/plain"}}, "not found");
    // Ending here returns to serve_connection, which shuts TLS down and closes the socket.
    if (!exchange.keep_alive()) return;
  }
}

}  // namespace launcher::testing
