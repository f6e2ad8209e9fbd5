#include "support/http.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "support/ascii.hpp"
#include "support/callback_guard.hpp"
#include "support/unicode.hpp"

namespace launcher::http {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's receive buffer: large reads keep a loopback gigabyte close to the
// speed of the curl tool.
constexpr long kReceiveBufferBytes = 512 * 1024;
// Body bytes held between two pulls. libcurl is paused once this is full, so
// a slow reader never makes the client buffer more than this (plus the one
// chunk libcurl keeps while paused).
constexpr std::size_t kChunkCapacity = 1024 * 1024;
// A header block larger than this is not an answer we want to read.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
constexpr std::size_t kMaxPooledHandles = 8;
// The longest single poll; deadlines shorten it.
constexpr std::chrono::milliseconds kLongestPoll{60'000};

Error make_error(ErrorKind kind, std::string text) {
  return Error{kind, std::move(text)};
}
tl::unexpected<Error> http_failure(Error error) {
  return tl::make_unexpected(std::move(error));
}

bool valid_field_name(std::string_view name) {
  return ascii::is_token(name);
}

// CR, LF and NUL would let a value start a header of its own.
bool valid_field_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string milliseconds_text(std::chrono::milliseconds duration) {
  return std::to_string(duration.count()) + " ms";
}

// The address as libcurl must see it: never the fragment, and never user
// information (refused before we get here).
std::string request_target(const url::Url& address) {
  return address.scheme() + "://" + address.host_for_request() + address.path_and_query();
}

// scheme://[user[:password]@]host[:port] as libcurl takes a proxy: no path,
// query or fragment.
std::string proxy_text(const url::Url& proxy) {
  std::string userinfo;
  if (proxy.has_credentials())
    userinfo = proxy.username() + (proxy.password().empty() ? "" : ":" + proxy.password()) + "@";
  return proxy.scheme() + "://" + userinfo + proxy.host_for_request();
}

// ---- libcurl handles and the pool ----

CURLcode global_init_result() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

// Whether `pem` holds at least one certificate OpenSSL can read.
bool holds_certificate(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool found = certificate != nullptr;
  X509_free(certificate);
  BIO_free(bio);
  ERR_clear_error();
  return found;
}

std::string read_small_file(const char* path) {
  if (path == nullptr) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string describe_os_error(long os_errno) {
  if (os_errno == 0) return {};
  return ": " + std::error_code(static_cast<int>(os_errno), std::generic_category()).message();
}

}  // namespace

// Not in the anonymous namespace: Handles holds them, and the client's state,
// which the header declares, holds Handles.
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};

// One multi handle with its easy handle. The multi handle keeps the idle
// connections, so handing the pair back to the pool keeps them for reuse.
struct Handles {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

struct ClientState {
  ClientOptions options;
  // The system bundle followed by the extra CA; empty when there is no extra CA.
  std::string ca_bundle;
  std::mutex mutex;
  std::vector<Handles> idle;

  std::optional<Handles> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Handles handles = std::move(idle.back());
        idle.pop_back();
        return handles;
      }
    }
    Handles handles{std::unique_ptr<CURLM, MultiDeleter>(curl_multi_init()),
                    std::unique_ptr<CURL, EasyDeleter>(curl_easy_init())};
    if (!handles.multi || !handles.easy) return std::nullopt;
    return handles;
  }

  void give_back(Handles handles) {
    curl_easy_reset(handles.easy.get());
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxPooledHandles) idle.push_back(std::move(handles));
  }
};

std::string_view to_string(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::request_build:
      return "request_build";
    case ErrorKind::redirect_refused:
      return "redirect_refused";
    case ErrorKind::transport:
      return "transport";
    case ErrorKind::interrupted:
      return "interrupted";
  }
  return "unknown";
}

// ---- Interrupt ----

Interrupt::Interrupt(std::stop_token token) {
  sources_.push_back(Source{
      [token]() { return token.stop_requested(); },
      [token](Wake wake) -> Subscription {
        return std::make_shared<std::stop_callback<Wake>>(token, std::move(wake));
      },
  });
}

Interrupt& Interrupt::also(const Interrupt& other) {
  sources_.insert(sources_.end(), other.sources_.begin(), other.sources_.end());
  return *this;
}

Interrupt& Interrupt::also(Source source) {
  sources_.push_back(std::move(source));
  return *this;
}

bool Interrupt::should_stop() const {
  return std::any_of(sources_.begin(), sources_.end(), [](const Source& s) { return s.should_stop(); });
}

std::vector<Interrupt::Subscription> Interrupt::subscribe(const Wake& wake) const {
  std::vector<Subscription> subscriptions;
  subscriptions.reserve(sources_.size());
  for (const Source& source : sources_) subscriptions.push_back(source.subscribe(wake));
  return subscriptions;
}

// ---- Headers ----

Headers Headers::parse(std::string_view block) {
  Headers out;
  bool first_line = true;
  while (!block.empty()) {
    const std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first_line) {
      first_line = false;
      if (line.substr(0, 5) == "HTTP/") continue;
    }
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded line belongs to the field above it.
      if (!out.fields_.empty()) {
        const std::string_view more = ascii::trim_blanks(line);
        std::string& value = out.fields_.back().value;
        if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (!valid_field_name(name)) continue;
    out.fields_.push_back(Field{std::string(name), std::string(ascii::trim_blanks(line.substr(colon + 1)))});
  }
  return out;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const Field& field : fields_) {
    if (ascii::iequal(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& field : fields_) {
    if (ascii::iequal(field.name, name)) values.emplace_back(field.value);
  }
  return values;
}

// ---- Transfer ----

// The state of one request between libcurl's callbacks and the puller. Only
// the puller's thread touches it; libcurl calls back only from inside
// curl_multi_perform and curl_easy_pause, which the puller makes.
class Transfer {
 public:
  Transfer(std::shared_ptr<ClientState> client, Handles handles, const Request& request,
           const Interrupt& interrupt)
      : client_(std::move(client)),
        handles_(std::move(handles)),
        url_(request.url),
        interrupt_(interrupt),
        read_timeout_(request.read_timeout),
        total_timeout_(request.total_timeout),
        connect_timeout_(request.connect_timeout) {}

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { close(); }

  HttpResult<void> start(const Request& request);
  HttpResult<void> await_headers() {
    return pump([this] { return headers_done_; });
  }
  HttpResult<std::string_view> next_chunk();
  HttpResult<std::size_t> read(std::span<std::byte> out);
  void close();

  int status() const { return status_; }
  const url::Url& url() const { return url_; }
  std::string_view raw_headers() const { return raw_headers_; }
  const Headers& headers() const { return headers_; }

 private:
  // libcurl's callbacks: each runs its member under guard_, so nothing
  // unwinds through libcurl.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static int on_connected(void* self, char*, char*, int, int) noexcept;
  std::size_t take_header(std::string_view line);
  std::size_t take_body(const char* data, std::size_t length);

  HttpResult<void> configure(const Request& request);
  HttpResult<void> fill();
  template <class Ready>
  HttpResult<void> pump(Ready ready);
  void collect_finished();
  void release_handles();
  std::optional<Error> check_deadlines(Clock::time_point wait_start, std::chrono::milliseconds& wait);
  Error curl_failure(CURLcode code) const;
  Error callback_failure() const;
  Error remember(Error error) {
    failure_ = error;
    return error;
  }
  std::size_t pending() const { return buffer_.size() - consumed_; }

  std::shared_ptr<ClientState> client_;
  Handles handles_;
  url::Url url_;
  Interrupt interrupt_;
  std::optional<std::chrono::milliseconds> read_timeout_;
  std::optional<std::chrono::milliseconds> total_timeout_;
  std::optional<std::chrono::milliseconds> connect_timeout_;

  curl_slist* header_list_ = nullptr;
  std::vector<Interrupt::Subscription> subscriptions_;
  bool added_ = false;
  bool closed_ = false;

  std::optional<Clock::time_point> total_deadline_;
  bool connected_ = false;
  Clock::time_point last_activity_ = Clock::now();

  std::string raw_headers_;
  Headers headers_;
  bool headers_done_ = false;
  int status_ = 0;

  std::string buffer_;
  std::size_t consumed_ = 0;
  bool paused_ = false;

  bool finished_ = false;
  std::optional<Error> end_error_;
  // Set by a callback that refused what it was given, to explain the
  // CURLE_WRITE_ERROR that follows.
  std::optional<std::string> callback_note_;
  // What escaped a callback; libcurl was told to fail instead.
  CallbackGuard guard_;
  std::optional<Error> failure_;
};

HttpResult<void> Transfer::start(const Request& request) {
  if (request.url.has_credentials())
    return http_failure(remember(
        make_error(ErrorKind::request_build, "the address of " + url_.origin() + " carries credentials")));
  for (const HeaderField& field : request.headers) {
    if (!valid_field_name(field.name) || !valid_field_value(field.value))
      return http_failure(remember(make_error(ErrorKind::request_build, "a request header is malformed")));
  }
  if (auto configured = configure(request); !configured) return http_failure(remember(configured.error()));

  CURLM* multi = handles_.multi.get();
  subscriptions_ = interrupt_.subscribe([multi] { curl_multi_wakeup(multi); });
  if (interrupt_.should_stop())
    return http_failure(remember(make_error(ErrorKind::interrupted, "interrupted")));
  if (total_timeout_) total_deadline_ = Clock::now() + *total_timeout_;
  if (curl_multi_add_handle(multi, handles_.easy.get()) != CURLM_OK)
    return http_failure(remember(make_error(ErrorKind::transport, "libcurl refused the transfer")));
  added_ = true;
  return {};
}

HttpResult<void> Transfer::configure(const Request& request) {
  CURL* easy = handles_.easy.get();
  for (const HeaderField& field : request.headers) {
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    const std::string line = field.value.empty() ? field.name + ";" : field.name + ": " + field.value;
    curl_slist* extended = curl_slist_append(header_list_, line.c_str());
    if (extended == nullptr) return http_failure(make_error(ErrorKind::request_build, "out of memory"));
    header_list_ = extended;
  }
  const ClientOptions& options = client_->options;
  const std::string target = request_target(url_);
  const bool direct = options.proxy == ProxyPolicy::none || url::is_loopback_or_localhost_domain(url_);
  const std::string proxy =
      options.proxy == ProxyPolicy::fixed && !direct ? proxy_text(*options.proxy_address) : std::string();
  const long connect_ms =
      connect_timeout_ ? static_cast<long>(std::max<std::int64_t>(1, connect_timeout_->count())) : 0;

  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  // A pending name lookup must not hold up an interrupted transfer.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_URL, target.c_str());
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTPHEADER, header_list_);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certificates ? 0L : 1L);
  set(CURLOPT_SSL_VERIFYHOST, options.accept_invalid_host_names ? 0L : 2L);
  if (!client_->ca_bundle.empty()) {
    curl_blob blob{client_->ca_bundle.data(), client_->ca_bundle.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (direct) {
    // An empty proxy overrides the environment; "*" covers whatever host
    // libcurl ends up connecting to.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  } else if (!proxy.empty()) {
    // An empty list overrides the environment's no_proxy.
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, "");
  }
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  set(CURLOPT_PREREQDATA, this);
  if (!ok)
    return http_failure(make_error(ErrorKind::request_build, "libcurl refused an option of the request"));
  return {};
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count,
                                void* self_pointer) noexcept {
  auto* self = static_cast<Transfer*>(self_pointer);
  // Any value but the length makes libcurl end the transfer.
  return self->guard_.run<std::size_t>(
      0, [&] { return self->take_header(std::string_view(data, size * count)); });
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self_pointer) noexcept {
  auto* self = static_cast<Transfer*>(self_pointer);
  return self->guard_.run<std::size_t>(0, [&] { return self->take_body(data, size * count); });
}

int Transfer::on_connected(void* self_pointer, char*, char*, int, int) noexcept {
  auto* self = static_cast<Transfer*>(self_pointer);
  self->connected_ = true;
  self->last_activity_ = Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::size_t Transfer::take_header(std::string_view line) {
  const std::size_t length = line.size();
  last_activity_ = Clock::now();
  if (headers_done_) return length;  // trailers of a chunked body
  if (line.substr(0, 5) == "HTTP/") raw_headers_.clear();
  if (raw_headers_.size() + length > kMaxHeaderBytes) {
    callback_note_ = "the header block is larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
    return 0;
  }
  raw_headers_.append(line);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(handles_.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {
      // An interim answer (100 Continue, 103 Early Hints); the real one follows.
      raw_headers_.clear();
    } else {
      status_ = static_cast<int>(code);
      headers_ = Headers::parse(raw_headers_);
      headers_done_ = true;
    }
  }
  return length;
}

std::size_t Transfer::take_body(const char* data, std::size_t length) {
  last_activity_ = Clock::now();
  if (!buffer_.empty() && buffer_.size() + length > kChunkCapacity) {
    // libcurl keeps this chunk and hands it over again after the unpause.
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (buffer_.capacity() < kChunkCapacity) buffer_.reserve(kChunkCapacity);
  buffer_.append(data, length);
  return length;
}

HttpResult<std::string_view> Transfer::next_chunk() {
  if (auto filled = fill(); !filled) return http_failure(filled.error());
  const std::string_view chunk = std::string_view(buffer_).substr(consumed_);
  consumed_ = buffer_.size();
  return chunk;
}

HttpResult<std::size_t> Transfer::read(std::span<std::byte> out) {
  if (out.empty()) return 0;
  if (auto filled = fill(); !filled) return http_failure(filled.error());
  const std::size_t count = std::min(out.size(), pending());
  std::memcpy(out.data(), buffer_.data() + consumed_, count);
  consumed_ += count;
  return count;
}

// Makes body bytes pending, or leaves none pending at the end of the body.
HttpResult<void> Transfer::fill() {
  if (failure_) return http_failure(*failure_);
  // Checked before handing out data already here: a stop wins over bytes
  // that arrived at the same moment.
  if (interrupt_.should_stop())
    return http_failure(remember(make_error(ErrorKind::interrupted, "interrupted")));
  if (pending() > 0) return {};
  buffer_.clear();
  consumed_ = 0;
  return pump([this] { return !buffer_.empty(); });
}

template <class Ready>
HttpResult<void> Transfer::pump(Ready ready) {
  if (failure_) return http_failure(*failure_);
  const Clock::time_point wait_start = Clock::now();
  CURLM* multi = handles_.multi.get();
  for (;;) {
    if (interrupt_.should_stop())
      return http_failure(remember(make_error(ErrorKind::interrupted, "interrupted")));
    if (ready()) return {};
    if (finished_) {
      if (end_error_) return http_failure(remember(*end_error_));
      return {};  // the end of the body
    }
    if (closed_) return http_failure(remember(make_error(ErrorKind::transport, "the response was closed")));
    if (paused_) {
      paused_ = false;
      // May hand the kept chunk to on_body at once, or pause again.
      const CURLcode resumed = curl_easy_pause(handles_.easy.get(), CURLPAUSE_CONT);
      if (guard_.failed()) return http_failure(remember(callback_failure()));
      if (resumed != CURLE_OK) return http_failure(remember(curl_failure(resumed)));
    }
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi, &running);
    if (guard_.failed()) return http_failure(remember(callback_failure()));
    if (performed != CURLM_OK)
      return http_failure(remember(make_error(ErrorKind::transport, "libcurl failed while transferring")));
    collect_finished();
    if (ready() || finished_) continue;

    std::chrono::milliseconds wait = kLongestPoll;
    if (auto expired = check_deadlines(wait_start, wait)) return http_failure(remember(*expired));
    // A poll that fails would fail again at once: waiting on would spin, and
    // a transfer without a deadline would never end.
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK)
      return http_failure(
          remember(make_error(ErrorKind::transport, "libcurl could not wait for " + url_.origin())));
  }
}

// Once libcurl is done, the outcome is settled and the handles go back to the
// pool at once (with the connection, when it can be kept): the Response may
// live on, but what is left to read is already in our buffer.
void Transfer::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(handles_.multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    finished_ = true;
    const CURLcode result = message->data.result;
    if (result != CURLE_OK) {
      end_error_ = curl_failure(result);
    } else if (!headers_done_) {
      end_error_ = make_error(ErrorKind::transport, "no answer from " + url_.origin());
    }
  }
  if (finished_) release_handles();
}

// Returns the time-out that has passed, or shortens `wait` to the nearest
// deadline.
std::optional<Error> Transfer::check_deadlines(Clock::time_point wait_start,
                                               std::chrono::milliseconds& wait) {
  const Clock::time_point now = Clock::now();
  auto shorten_to = [&](Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    wait = std::min(wait, std::max(left, std::chrono::milliseconds(1)));
  };
  if (total_deadline_) {
    if (now >= *total_deadline_)
      return make_error(ErrorKind::timeout,
                        url_.origin() + " did not finish within " + milliseconds_text(*total_timeout_));
    shorten_to(*total_deadline_);
  }
  if (read_timeout_ && connected_) {
    const Clock::time_point idle_deadline = std::max(last_activity_, wait_start) + *read_timeout_;
    if (now >= idle_deadline)
      return make_error(ErrorKind::timeout,
                        "no data from " + url_.origin() + " for " + milliseconds_text(*read_timeout_));
    shorten_to(idle_deadline);
  }
  return std::nullopt;
}

// Built from libcurl's fixed texts and the system's, never from libcurl's
// error buffer, which may quote what the server or a proxy address said.
Error Transfer::curl_failure(CURLcode code) const {
  CURL* easy = handles_.easy.get();
  const std::string where = " (" + url_.origin() + ")";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      // Our own deadlines cover reading; libcurl's only covers connecting.
      std::string text = "connecting to " + url_.origin() + " timed out";
      if (connect_timeout_) text += " after " + milliseconds_text(*connect_timeout_);
      return make_error(ErrorKind::timeout, text);
    }
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
      return make_error(ErrorKind::request_build, std::string(curl_easy_strerror(code)) + where);
    case CURLE_WRITE_ERROR:
      if (guard_.failed()) return callback_failure();
      if (callback_note_) return make_error(ErrorKind::transport, *callback_note_ + where);
      break;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      std::string text = curl_easy_strerror(code);
      if (verify != 0) text += std::string(": ") + X509_verify_cert_error_string(verify);
      return make_error(ErrorKind::transport, text + where);
    }
    default:
      break;
  }
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  return make_error(ErrorKind::transport, curl_easy_strerror(code) + describe_os_error(os_errno) + where);
}

Error Transfer::callback_failure() const {
  const std::string where = " (" + url_.origin() + ")";
  if (guard_.fault() == CallbackGuard::Fault::out_of_memory)
    return make_error(ErrorKind::transport, "out of memory while receiving the answer" + where);
  return make_error(ErrorKind::transport, "the answer could not be taken in" + where);
}

void Transfer::release_handles() {
  // First, so no wake hook can reach the multi handle once it is pooled.
  subscriptions_.clear();
  if (added_) curl_multi_remove_handle(handles_.multi.get(), handles_.easy.get());
  added_ = false;
  // Resets the easy handle, which forgets the header list before it is freed.
  if (handles_.easy) client_->give_back(std::move(handles_));
  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
}

void Transfer::close() {
  if (closed_) return;
  closed_ = true;
  release_handles();
  // What is already buffered can still be read; anything more cannot.
  if (!failure_ && !finished_ && pending() == 0)
    failure_ = make_error(ErrorKind::transport, "the response was closed");
}

// ---- Response ----

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const {
  return transfer_->status();
}
const url::Url& Response::url() const {
  return transfer_->url();
}
std::string_view Response::raw_headers() const {
  return transfer_->raw_headers();
}
const Headers& Response::headers() const {
  return transfer_->headers();
}

std::optional<std::uint64_t> Response::content_length() const {
  const auto values = transfer_->headers().all("content-length");
  if (values.size() != 1) return std::nullopt;
  return ascii::parse_decimal(values.front(), ascii::kAnyDigitCount);
}

HttpResult<std::string_view> Response::next_chunk() {
  return transfer_->next_chunk();
}
HttpResult<std::size_t> Response::read(std::span<std::byte> out) {
  return transfer_->read(out);
}
void Response::close() {
  transfer_->close();
}

// ---- Client ----

HttpResult<Client> Client::create(ClientOptions options) {
  if (global_init_result() != CURLE_OK)
    return http_failure(make_error(ErrorKind::request_build, "libcurl could not be initialised"));
  if (options.proxy == ProxyPolicy::fixed && !options.proxy_address)
    return http_failure(make_error(ErrorKind::request_build, "a fixed proxy policy without a proxy address"));
  auto state = std::make_shared<ClientState>();
  if (!options.extra_ca_pem.empty()) {
    if (!holds_certificate(options.extra_ca_pem))
      return http_failure(make_error(ErrorKind::request_build, "the extra CA holds no readable certificate"));
    // A CA given as a blob replaces libcurl's bundle file but not its CA
    // folder. Where libcurl has no folder, the system bundle goes first so
    // that the system's trust is kept; where it has one (Debian), the folder
    // is looked up lazily, which keeps a test's handshakes quick.
    auto handles = state->take();
    if (!handles) return http_failure(make_error(ErrorKind::request_build, "libcurl could not be set up"));
    char* system_folder = nullptr;
    char* system_bundle = nullptr;
    curl_easy_getinfo(handles->easy.get(), CURLINFO_CAPATH, &system_folder);
    curl_easy_getinfo(handles->easy.get(), CURLINFO_CAINFO, &system_bundle);
    if (system_folder == nullptr || *system_folder == '\0')
      state->ca_bundle = read_small_file(system_bundle).append("\n");
    state->ca_bundle.append(options.extra_ca_pem);
    state->give_back(std::move(*handles));
  }
  state->options = std::move(options);
  return Client(std::move(state));
}

HttpResult<Response> Client::open(const Request& request, const Interrupt& interrupt) const {
  auto handles = state_->take();
  if (!handles) return http_failure(make_error(ErrorKind::request_build, "libcurl could not be set up"));
  auto transfer = std::make_unique<Transfer>(state_, std::move(*handles), request, interrupt);
  if (auto started = transfer->start(request); !started) return http_failure(started.error());
  if (auto headers = transfer->await_headers(); !headers) return http_failure(headers.error());
  return Response(std::move(transfer));
}

// ---- Redirects and capped bodies ----

HttpResult<Response> follow_redirects(const Client& client, Request request, std::size_t max_redirects,
                                      const RedirectRule& allow, const Interrupt& interrupt) {
  const Clock::time_point start = Clock::now();
  const std::optional<std::chrono::milliseconds> total = request.total_timeout;
  for (std::size_t redirects = 0;; ++redirects) {
    if (total) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(start + *total - Clock::now());
      if (left <= std::chrono::milliseconds::zero())
        return http_failure(make_error(ErrorKind::timeout,
                                       "the redirects did not finish within " + milliseconds_text(*total)));
      request.total_timeout = left;
    }
    auto response = client.open(request, interrupt);
    if (!response) return response;
    if (!is_redirect_status(response->status())) return response;
    const auto location = response->headers().find("location");
    if (!location) return response;  // a 3xx without a target is an answer like any other

    const std::string from = request.url.origin();
    if (redirects == max_redirects)
      return http_failure(
          make_error(ErrorKind::redirect_refused,
                     "more than " + std::to_string(max_redirects) + " redirects, the last from " + from));
    std::optional<url::Url> target;
    if (unicode::is_valid_utf8(*location)) target = url::parse(*location, request.url);
    if (!target)
      return http_failure(make_error(ErrorKind::redirect_refused, "an unreadable redirect from " + from));
    if (target->has_credentials() || !allow(*target))
      return http_failure(make_error(ErrorKind::redirect_refused, "the redirect from " + from + " to " +
                                                                      target->origin() + " was refused"));
    response->close();
    if (target->origin() != request.url.origin()) {
      // Credentials meant for one origin never travel to another.
      auto& headers = request.headers;
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [](const HeaderField& field) {
                                     return ascii::iequal(field.name, "authorization") ||
                                            ascii::iequal(field.name, "cookie");
                                   }),
                    headers.end());
    }
    request.url = std::move(*target);
  }
}

namespace {

// Pulls the body into `keep` chunk by chunk under the cap; true when the cap
// was passed, and the transfer is then aborted.
template <class Keep>
HttpResult<bool> pull_capped(Response& response, std::size_t limit, Keep&& keep) {
  if (const auto declared = response.content_length(); declared && *declared > limit) {
    response.close();
    return true;
  }
  for (std::size_t read = 0;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return http_failure(chunk.error());
    if (chunk->empty()) return false;
    if (chunk->size() > limit - read) {
      response.close();
      return true;
    }
    read += chunk->size();
    keep(*chunk);
  }
}

}  // namespace

HttpResult<CappedBody> read_capped(Response& response, std::size_t limit) {
  CappedBody body;
  auto over_limit = pull_capped(response, limit, [&](std::string_view chunk) { body.bytes.append(chunk); });
  if (!over_limit) return http_failure(over_limit.error());
  body.over_limit = *over_limit;
  return body;
}

HttpResult<CappedBlocks> read_capped_blocks(Response& response, std::size_t limit, std::size_t block_size) {
  CappedBlocks body;
  auto over_limit = pull_capped(response, limit, [&](std::string_view chunk) {
    while (!chunk.empty()) {
      if (body.blocks.empty() || body.blocks.back().size() == block_size) {
        body.blocks.emplace_back();
        body.blocks.back().reserve(block_size);
      }
      std::string& block = body.blocks.back();
      const std::size_t taken = std::min(chunk.size(), block_size - block.size());
      block.append(chunk.substr(0, taken));
      chunk.remove_prefix(taken);
    }
  });
  if (!over_limit) return http_failure(over_limit.error());
  body.over_limit = *over_limit;
  return body;
}

std::string_view reason_phrase(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace launcher::http
