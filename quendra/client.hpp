// The HTTP side of the updater: the settings each client is built from (which
// a configurator may change last), the request headers, a GET that never
// follows a redirect, and the bounded reading of a body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quendra/error.hpp"
#include "support/http.hpp"
#include "support/url.hpp"

namespace quendra {

struct ClientSettings {
  std::string user_agent;
  // Certificates that fail validation, or name another host, are accepted.
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // The whole of one request, from sending to the last body byte.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The longest wait for the next bytes of an answer.
  std::optional<std::chrono::milliseconds> read_timeout;
  // Every request through this proxy; without one (and without no_proxy),
  // the environment's proxy settings apply.
  std::optional<launcher::url::Url> proxy;
  // No proxy at all, whatever `proxy` and the environment say.
  bool no_proxy = false;
  // A request to an address of any other scheme fails before it is sent.
  bool https_only = false;
  // PEM certificates trusted beside the system store (a test's own CA).
  std::string extra_ca_pem;
};

// Applied last to the settings of every client the updater builds.
using ClientConfigurator = std::function<ClientSettings(ClientSettings)>;

bool is_valid_header_name(std::string_view name);
// Visible ASCII, blanks and bytes from 0x80 up; no other control byte.
bool is_valid_header_value(std::string_view value);

// Request headers. Names are kept in lower case and compared that way; a name
// inserted again replaces the value it had. Only valid names and values get
// in (the caller checks with the two functions above).
class HeaderMap {
 public:
  void insert(std::string_view name, std::string value);
  bool contains(std::string_view name) const;
  void clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }
  const std::vector<launcher::http::HeaderField>& fields() const { return fields_; }

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<launcher::http::HeaderField> fields_;
};

// A client built from one set of settings.
class UpdateClient {
 public:
  // Transport when the settings make no client.
  static Result<UpdateClient> create(const ClientSettings& settings);

  // Sends a GET and returns once the status and headers are in. A redirect
  // comes back as the answer it is.
  Result<launcher::http::Response> get(const launcher::url::Url& address, const HeaderMap& headers,
                                       const launcher::http::Interrupt& interrupt) const;

 private:
  UpdateClient(launcher::http::Client client, ClientSettings settings)
      : client_(std::move(client)), settings_(std::move(settings)) {}

  launcher::http::Client client_;
  ClientSettings settings_;
};

// Called with the length of each data frame once it has been kept.
using FrameObserver = std::function<void(std::size_t frame_length)>;

// The body, whole, but never more than `limit` bytes: a declared length above
// the limit is refused before any byte is read, a frame that would cross it
// ends the reading (both OverLimit), and the buffer grows by doubling without
// ever passing the limit. A failing body stream is Transport.
Result<std::vector<std::uint8_t>> read_response(launcher::http::Response& response, std::uint64_t limit,
                                                const FrameObserver& on_frame = {});

// "404 Not Found"; "<unknown status code>" in place of the phrase when the
// code has none.
std::string status_text(int status);

}  // namespace quendra
