// A scripted HTTP/1.1 server on 127.0.0.1, port chosen by the system, for
// tests that need a real peer: each request is parsed, recorded, then handed
// to the test's handler, which may answer normally, stream a body, write raw
// bytes, stall until the test releases it, or cut the connection. With a
// TestCa it speaks HTTPS instead.
//
// One thread accepts; each connection gets a thread of its own and may carry
// several requests (keep-alive). The destructor stops accepting, releases
// every stall, shuts every connection down and joins all threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/test_ca.hpp"

namespace launcher::testing {

struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

struct RecordedRequest {
  std::string method;
  // As on the request line: a path with its query, or an absolute address
  // when the client took the server for a proxy.
  std::string target;
  std::string version;
  Fields headers;

  // The first value of `name` (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The target up to "?".
  std::string path() const;
};

class HttpServer;
struct Wire;

// One request and the means to answer it. Only valid inside the handler.
class Exchange {
 public:
  const RecordedRequest& request() const { return request_; }

  // A whole answer with a Content-Length (unless `headers` holds one); the
  // connection stays open for the next request.
  bool respond(int status, const Fields& headers = {}, std::string_view body = {});
  // Starts an answer whose body follows through write(). With a length, a
  // Content-Length is sent (unless `headers` holds one) and the connection
  // stays open once exactly that many bytes were written; without one,
  // "Connection: close" is sent and the body ends when the connection does.
  bool begin(int status, const Fields& headers, std::optional<std::uint64_t> content_length);
  // Body bytes after begin().
  bool write(std::string_view bytes);
  // Bytes exactly as given, for malformed answers; the connection closes
  // after the handler.
  bool write_raw(std::string_view bytes);
  // Blocks until the server's release() (or its destruction).
  void stall();
  // Ends the connection at once, mid-answer if need be (no TLS close_notify).
  void cut();

  bool answered() const { return answered_; }

 private:
  friend class HttpServer;
  Exchange(HttpServer& server, Wire& wire, RecordedRequest request)
      : server_(server), wire_(wire), request_(std::move(request)) {}
  bool keep_alive() const;

  HttpServer& server_;
  Wire& wire_;
  RecordedRequest request_;
  bool answered_ = false;
  bool framed_ = false;
  bool cut_ = false;
  std::optional<std::uint64_t> body_length_;
  std::uint64_t body_written_ = 0;
};

// A handler that answers nothing gets a 404 sent for it, so fakes can be
// chained: the first that knows the path answers.
using Handler = std::function<void(Exchange&)>;

struct ServerOptions {
  // HTTPS with this CA's server certificate; plain HTTP when null. Must
  // outlive the server.
  const TestCa* tls = nullptr;
  // 0: a free port the system picks. A fixed one is for tools that others
  // must find (the development catalog server).
  std::uint16_t port = 0;
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerOptions options = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string origin() const;
  // The origin followed by `path_and_query` (which starts with "/").
  std::string url(std::string_view path_and_query) const;
  // The same with "localhost" as the host.
  std::string localhost_url(std::string_view path_and_query) const;

  // Every request read so far, in arrival order, recorded before its handler ran.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Handlers blocked in stall() right now.
  std::size_t stalled() const;
  bool wait_for_stalled(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Lets every present and future stall go on.
  void release();

  std::size_t connections_accepted() const;

 private:
  friend class Exchange;
  void accept_loop();
  void serve_connection(int fd);
  void serve_requests(Wire& wire);
  void stall_here();

  Handler handler_;
  ServerOptions options_;
  void* tls_context_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  std::size_t stalled_ = 0;
  std::size_t accepted_ = 0;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connection_threads_;
  std::thread accept_thread_;
};

}  // namespace launcher::testing
