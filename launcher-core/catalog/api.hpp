// The catalog server client: one value per task, built from the
// server's base address and the saved access token, preparing the
// authenticated GET requests of the catalog API (access check, catalog
// snapshot, install manifests). The access check itself lives here; the other
// two requests are sent and judged by their own modules (sync, download_http).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "support/url.hpp"

namespace launcher {

// The private credential behind a token, as the server describes it.
struct AccessCredential {
  std::string id;
  std::string label;
  std::string created_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> revoked_at;

  // Keys id, label, createdAt, expiresAt, revokedAt (the last two may be
  // missing or null); any other key refuses it. INVALID_DATA on failure.
  static Result<AccessCredential> from_json(const json::Value& value);
  friend bool operator==(const AccessCredential&, const AccessCredential&) = default;
};

// The answer of the access check.
struct ApiAccess {
  enum class Mode { local, private_credential };
  Mode mode = Mode::local;
  // Present exactly when the mode is private.
  std::optional<AccessCredential> credential;

  // "local" ignores any other key; "private" takes exactly "credential".
  // INVALID_DATA on failure.
  static Result<ApiAccess> from_json(const json::Value& value);
  friend bool operator==(const ApiAccess&, const ApiAccess&) = default;
};

// Whether a credential the server confirmed may be used at `now`: a canonical
// lower-case version 4 id, a label that is not blank, of at most 120
// characters and without control characters, a readable creation time, not
// expired, not revoked. INVALID_ACCESS_RESPONSE otherwise.
Result<void> check_credential(const AccessCredential& credential, time::Instant now);

// The limits of the catalog client's requests. Only tests change them.
struct CatalogClientOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  // Sending, waiting and reading the whole body.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(30);
  // PEM certificates trusted besides the system store (a test's own CA).
  std::string extra_ca_pem;
};

// Name and value pairs of a query, in order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Immutable once built; copies share the client's connection pool and may be
// used from several threads at once.
class CatalogApi {
 public:
  // Checks the address (INVALID_API_URL: it must be HTTPS, or plain HTTP to a
  // loopback host, without credentials, query or fragment) before the token
  // (INVALID_ACCESS_TOKEN), then builds the client (ACCESS_CONNECTION when it
  // cannot be built). Nothing is sent.
  static Result<CatalogApi> create(std::string_view address, std::optional<std::string_view> token,
                                   CatalogClientOptions options = {});

  // The base address with every trailing "/" removed: the form the vault
  // account and the user interface use, the same with or without a final "/".
  std::string canonical_base_url() const;
  // The server runs on this machine: localhost, 127.0.0.0/8 or ::1.
  bool local() const { return local_; }
  bool has_token() const { return authorization_.has_value(); }

  // A GET of `path` (which starts with "/") below the base address's path,
  // with the pairs form-encoded as its query (no "?" when there are none),
  // "Accept: application/json" and the token. A remote server is never asked
  // without a token: ACCESS_REQUIRED before anything is sent.
  Result<http::Request> get_with_query(std::string_view path, const QueryPairs& query) const;
  Result<http::Request> get(std::string_view path) const { return get_with_query(path, {}); }

  // Sends a request this value prepared; redirects come back as answers.
  http::HttpResult<http::Response> send(const http::Request& request,
                                        const http::Interrupt& interrupt = {}) const;

  // Asks /api/access and checks the answer completely: the server must
  // confirm a valid private credential, or, for a local server asked without
  // a token, say that none is needed. Stores nothing.
  Result<ApiAccess> verify_access() const;

 private:
  CatalogApi(url::Url base_url, std::optional<std::string> authorization, http::Client client, bool local,
             CatalogClientOptions options)
      : base_url_(std::move(base_url)),
        authorization_(std::move(authorization)),
        client_(std::move(client)),
        local_(local),
        options_(std::move(options)) {}

  url::Url base_url_;
  // "Bearer " and the token. Our HTTP layer never writes header values into
  // its diagnostics, so the token cannot leak through an error text.
  std::optional<std::string> authorization_;
  http::Client client_;
  bool local_;
  CatalogClientOptions options_;
};

// The largest access answer read: 16 KiB.
inline constexpr std::size_t kAccessAnswerLimit = 16 * 1024;

// 401 is ACCESS_REQUIRED, 403 ACCESS_DENIED; every other status passes, for
// the caller to judge.
Result<void> check_access_status(std::uint16_t status);
// ACCESS_TIMEOUT for a time-out, ACCESS_CONNECTION for any other failure.
LauncherError access_network_error(const http::Error& error);
// INVALID_ACCESS_RESPONSE
LauncherError invalid_response();

LauncherError invalid_api_url();                        // INVALID_API_URL
LauncherError access_required();                        // ACCESS_REQUIRED
LauncherError access_denied();                          // ACCESS_DENIED
LauncherError access_http_error(std::uint16_t status);  // ACCESS_HTTP_ERROR

// What an answer's Content-Type says about a JSON body: the media type (the
// text before the first ";", trimmed) compared with application/json
// ignoring ASCII case. A value with bytes other than visible ASCII and tab is
// unreadable.
enum class JsonContentType { json, other, missing, unreadable };
JsonContentType json_content_type(const http::Headers& headers);

}  // namespace launcher
