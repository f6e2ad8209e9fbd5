// The launcher's one HTTP client, over libcurl's multi interface, with a pull
// interface: `open` returns once the status and headers are in, so a caller can
// judge them (and refuse a declared length) before any body is read; the body
// is then pulled chunk by chunk, and dropping the Response aborts the transfer.
//
// Each caller brings its own rules: the time-outs go in the Request, the size
// cap is the caller's (read_capped helps), redirects are never followed by
// libcurl but by follow_redirects, which asks the caller about each target
// before requesting it. Errors carry a class the caller maps to its own codes,
// and a text that is safe to log: it never holds a header value, a query, or a
// user name or password from an address.
//
// Fixed choices: HTTP/1.1 only; certificate checking on (the system store,
// plus a CA the constructor is given, which only tests use) unless a caller
// explicitly relaxes it (only the updater's switches can); content is
// never decoded (whatever Accept-Encoding a caller sends, the bytes arrive as
// the server sent them); loopback hosts never go through a proxy, every other
// host uses the proxy settings of the environment as libcurl reads them, or
// none, or the one proxy the caller names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "support/runtime_watch.hpp"
#include "support/url.hpp"

namespace launcher::http {

// What went wrong, as far as a caller's error mapping needs to know.
//   timeout           the connect, read (idle) or total time-out passed
//   request_build     the request cannot be made as given (bad header, an
//                     address with credentials, a client that cannot be built)
//   redirect_refused  the caller's rule refused a redirect target, the limit of
//                     redirects was reached, or a Location could not be read
//   transport         anything else between us and the server: refused or
//                     reset connection, TLS or certificate failure, a body cut
//                     short, a malformed answer
//   interrupted       the caller's Interrupt asked to stop
enum class ErrorKind { timeout, request_build, redirect_refused, transport, interrupted };

std::string_view to_string(ErrorKind kind) noexcept;

// The registered reason phrase of a status code; empty for one that has none.
std::string_view reason_phrase(int status) noexcept;

struct Error {
  ErrorKind kind;
  // For logs and developer diagnostics; never shown to the user as is.
  std::string text;
};

template <class T>
using HttpResult = tl::expected<T, Error>;

// Something that can tell a transfer in progress to stop. Each source is a
// predicate ("should the transfer stop now?") and a way to be woken when the
// answer may have changed. The client asks every predicate before it starts,
// before every read and every time it is woken; a wake reaches a pending
// connect, wait or read at once, because the hook wakes libcurl's poll.
class Interrupt {
 public:
  using Wake = std::function<void()>;
  // Keeps a wake registered while it lives; the hook never runs after the
  // subscription is destroyed.
  using Subscription = std::shared_ptr<void>;

  struct Source {
    std::function<bool()> should_stop;
    std::function<Subscription(Wake)> subscribe;
  };

  // Never interrupts.
  Interrupt() = default;
  // Stops once the token is asked to stop.
  explicit Interrupt(std::stop_token token);

  // Stops when `should_stop()` holds; asked again after every send on the
  // watch (and when its sender goes away). The receiver is copied, so the
  // predicate sees versions relative to what the caller's receiver had seen
  // when the Interrupt was made.
  template <class T, class Predicate>
  static Interrupt watching(rt::WatchReceiver<T> receiver, Predicate should_stop) {
    // Held by value in a plain struct: the receiver's class has virtual
    // functions but no virtual destructor.
    struct Held {
      rt::WatchReceiver<T> receiver;
    };
    auto held = std::make_shared<Held>(Held{std::move(receiver)});
    Interrupt interrupt;
    interrupt.sources_.push_back(Source{
        [held, should_stop]() { return should_stop(held->receiver); },
        [held](Wake wake) -> Subscription {
          return std::make_shared<rt::WakeHook>(held->receiver.on_change(std::move(wake)));
        },
    });
    return interrupt;
  }

  // Stops on any new value of the watch, or once its sender is gone: what a
  // job control needs, where even a write of the old value ends the transfer.
  template <class T>
  static Interrupt on_change(rt::WatchReceiver<T> receiver) {
    return watching(std::move(receiver),
                    [](const rt::WatchReceiver<T>& r) { return r.has_changed() || r.is_closed(); });
  }

  // Adds the sources of `other`: the result stops when either would.
  Interrupt& also(const Interrupt& other);
  Interrupt& also(Source source);

  bool should_stop() const;
  // Registers `wake` with every source, in order. Register first, then ask
  // should_stop(): a change after registration is never missed.
  std::vector<Subscription> subscribe(const Wake& wake) const;

 private:
  std::vector<Source> sources_;
};

// Response headers as received: names as the server spelled them, values with
// surrounding blanks removed, repeated fields kept in order.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Reads one header block (a status line, then "name: value" lines, then an
  // empty line; line ends CRLF or LF). Lines without a colon are skipped; a
  // line starting with a blank continues the previous value.
  static Headers parse(std::string_view block);

  // The first value of `name` (ASCII case-insensitive), if any.
  std::optional<std::string_view> find(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

enum class Method { get };

struct HeaderField {
  std::string name;
  std::string value;
};

struct Request {
  explicit Request(url::Url address) : url(std::move(address)) {}

  url::Url url;
  Method method = Method::get;
  // Sent as given, in order, after the ones libcurl always writes (Host).
  // A header named here replaces libcurl's own (say, "Accept"). Accept-Encoding
  // is only sent when listed.
  std::vector<HeaderField> headers;
  // Unset means no limit of ours (libcurl still gives up connecting after 300 s).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The longest wait for the next bytes once connected: the status line, a
  // header or some body bytes. Time the caller spends between pulls is not
  // counted.
  std::optional<std::chrono::milliseconds> read_timeout;
  // The whole exchange, from open to the last byte of the body; time the
  // caller spends between pulls is counted.
  std::optional<std::chrono::milliseconds> total_timeout;
};

enum class ProxyPolicy {
  environment,  // http_proxy, https_proxy, all_proxy, no_proxy, as libcurl reads them
  none,         // never a proxy
  fixed,        // always ClientOptions::proxy_address, whatever the environment says
};

struct ClientOptions {
  // PEM certificates trusted in addition to the system store. Only tests set
  // it, with the throw-away CA of their HTTPS server; trust is never read from
  // the environment.
  std::string extra_ca_pem;
  // Empty: no User-Agent header is sent.
  std::string user_agent;
  ProxyPolicy proxy = ProxyPolicy::environment;
  // The proxy of ProxyPolicy::fixed (loopback hosts still go direct).
  std::optional<url::Url> proxy_address;
  // Certificate checking relaxed: any certificate, or any host name in it.
  // Only the updater's switches of the same meaning set these, and the update
  // channel's policy refuses a channel that turns them on; everything else
  // keeps the defaults.
  bool accept_invalid_certificates = false;
  bool accept_invalid_host_names = false;
};

class Transfer;
struct ClientState;

// One answer. Move-only. Its status and headers are complete when `open`
// returns it; the body is pulled. The Interrupt given to `open` keeps
// applying to every pull. Dropping it (or close()) before the end aborts the
// transfer and closes its connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  // The address that answered.
  const url::Url& url() const;
  // The final header block exactly as received: status line, fields, empty line.
  std::string_view raw_headers() const;
  const Headers& headers() const;
  // Content-Length when present exactly once as plain decimal digits; absent
  // otherwise (a caller that must refuse a malformed value reads the header).
  std::optional<std::uint64_t> content_length() const;

  // The next chunk of body, valid until the next call on this Response; an
  // empty view at the end of the body. Once an error is returned, every later
  // pull returns it again.
  HttpResult<std::string_view> next_chunk();
  // Copies up to `out.size()` bytes of body into `out`; 0 at the end.
  HttpResult<std::size_t> read(std::span<std::byte> out);

  // Aborts the transfer if it is still running. Idempotent.
  void close();

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

// Cheap to copy; copies share one pool of connections. Safe to use from
// several threads at once; each Response belongs to one thread at a time.
class Client {
 public:
  // Fails (request_build) when extra_ca_pem holds no readable certificate or
  // libcurl cannot be set up.
  static HttpResult<Client> create(ClientOptions options = {});

  // Sends the request and waits for the status and headers of the answer.
  // A redirect status is returned like any other.
  HttpResult<Response> open(const Request& request, const Interrupt& interrupt = {}) const;

 private:
  explicit Client(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<ClientState> state_;
};

// Decides whether a redirect to `target` may be followed.
using RedirectRule = std::function<bool(const url::Url& target)>;

// Opens `request`, following redirects (301, 302, 303, 307, 308 with a
// Location) up to `max_redirects` times. Each Location is resolved against
// the address that sent it, and `allow` must accept the result before it is
// requested; otherwise redirect_refused, and the target is never asked. Every
// hop is a GET with the caller's headers, except that Authorization and Cookie
// are dropped once the origin changes. The total time-out covers the whole
// chain. The returned Response's url() is the final address.
HttpResult<Response> follow_redirects(const Client& client, Request request, std::size_t max_redirects,
                                      const RedirectRule& allow, const Interrupt& interrupt = {});

// A body read whole under a cap.
struct CappedBody {
  std::string bytes;
  // The declared length, or the bytes received, went past the cap; `bytes`
  // then holds at most `limit` bytes and the transfer was aborted.
  bool over_limit = false;
};

// Refuses a declared Content-Length above `limit` before reading anything,
// then reads chunk by chunk and stops as soon as a chunk would cross `limit`
// (exactly `limit` bytes pass).
HttpResult<CappedBody> read_capped(Response& response, std::size_t limit);

// read_capped, with the body kept in blocks of `block_size` bytes (the last
// one shorter), so a reader can release each as soon as it has passed it.
struct CappedBlocks {
  std::vector<std::string> blocks;
  bool over_limit = false;
};
HttpResult<CappedBlocks> read_capped_blocks(Response& response, std::size_t limit, std::size_t block_size);

}  // namespace launcher::http
