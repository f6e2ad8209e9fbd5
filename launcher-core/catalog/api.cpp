/*
 * Builds and checks the catalog server client. CatalogApi::create validates the base address and
 * token and makes the HTTP client. get_with_query turns a path and query pairs into a GET request
 * below the base path. verify_access sends /api/access and judges the answer in order: the status
 * through check_access_status, the Content-Type through json_content_type, the body through
 * read_access_body and json::parse_strict, then ApiAccess::from_json and check_credential. Each
 * failure on that path, including parser data errors, is reported as one of the launcher errors
 * built in this file, most of them INVALID_ACCESS_RESPONSE.
 */
#include "catalog/api.hpp"

#include "catalog/access_token.hpp"
#include "support/ascii.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace launcher {

namespace {

// Counted in Unicode scalar values, not bytes: 60 'a' plus 60 'é' is 180 bytes but 120 characters,
// and passes.
constexpr std::size_t kMaxLabelCharacters = 120;

// The application/x-www-form-urlencoded byte serializer: what a browser's
// URLSearchParams writes.
std::string form_encode(std::string_view text) {
  // Upper-case digits, indexed by a nibble in 0..15; c is unsigned, so c >> 4 never exceeds 15.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Only ASCII letters, digits and * - . _ pass unchanged; '~' is escaped even though a URL path
    // would leave it alone.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '*' || c == '-' || c == '.' || c == '_';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // Space becomes '+', so a literal '+' must fall to the escaping branch below and becomes
      // %2B.
      out.push_back('+');
    } else {
      out.push_back('%');
      // Every other byte becomes %XY, including each byte of a multi-byte UTF-8 character: 'ã' (C3
      // A3) gives %C3%A3.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// Removes all trailing slashes, not just one: "/prefixo//" becomes "/prefixo" and "/" becomes
// empty, so appending a path that starts with "/" never doubles it.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool has_control_character(std::string_view text) {
  std::size_t offset = 0;
  // check_credential only calls this on a label that has already passed is_valid_utf8, so the
  // decoding sees valid text; a tab counts as a control character and refuses the label.
  while (auto code_point = unicode::decode_next(text, offset))
    if (unicode::is_control(*code_point)) return true;
  return false;
}

// The body of an access answer, under its cap.
Result<std::string> read_access_body(http::Response& response) {
  // Reads at most kAccessAnswerLimit bytes: a body of exactly 16384 bytes is accepted, while 16385
  // sets over_limit.
  auto body = http::read_capped(response, kAccessAnswerLimit);
  // A transport failure while reading becomes ACCESS_TIMEOUT or ACCESS_CONNECTION, but an
  // oversized body is the server's answer and counts as an invalid response.
  if (!body) return fail(access_network_error(body.error()));
  if (body->over_limit) return fail(invalid_response());
  return std::move(body->bytes);
}

}  // namespace

LauncherError invalid_api_url() {
  return LauncherError::make(
      "INVALID_API_URL",
      "O endereço do catálogo precisa usar HTTPS ou uma conexão local, sem credenciais, "
      "parâmetros ou fragmentos.");
}

LauncherError access_required() {
  return LauncherError::make(
      "ACCESS_REQUIRED",
      "Conecte uma credencial válida para acessar o catálogo. Sua biblioteca local continua disponível.");
}

LauncherError access_denied() {
  return LauncherError::make(
      "ACCESS_DENIED", "O servidor recusou o acesso ao catálogo. Sua biblioteca local continua disponível.");
}

LauncherError access_http_error(std::uint16_t status) {
  return LauncherError::make("ACCESS_HTTP_ERROR", "O servidor respondeu com HTTP " + std::to_string(status) +
                                                      " ao verificar o acesso.");
}

LauncherError invalid_response() {
  return LauncherError::make("INVALID_ACCESS_RESPONSE",
                             "O servidor não confirmou uma credencial privada válida.");
}

LauncherError access_network_error(const http::Error& error) {
  constexpr std::string_view kMessage =
      "Não foi possível verificar o acesso ao catálogo. Verifique a conexão e tente novamente.";
  // Only a time-out gets its own code; both codes share one message.
  if (error.kind == http::ErrorKind::timeout) return LauncherError::make("ACCESS_TIMEOUT", kMessage);
  return LauncherError::make("ACCESS_CONNECTION", kMessage);
}

Result<void> check_access_status(std::uint16_t status) {
  // Only 401 and 403 are decided here; verify_access turns any other non-200 status, redirects
  // included, into ACCESS_HTTP_ERROR.
  if (status == 401) return fail(access_required());
  if (status == 403) return fail(access_denied());
  return {};
}

JsonContentType json_content_type(const http::Headers& headers) {
  auto value = headers.find("Content-Type");
  // Checks run in order: an absent header is missing before its bytes are looked at, and
  // unreadable bytes are reported before any media-type comparison.
  if (!value) return JsonContentType::missing;
  if (!ascii::is_visible_header_value(*value)) return JsonContentType::unreadable;
  // Parameters and surrounding blanks are dropped and case is ignored, so " Application/JSON ;
  // charset=utf-8" is json while "text/json" is other.
  return ascii::iequal(ascii::media_type(*value), "application/json") ? JsonContentType::json
                                                                      : JsonContentType::other;
}

// ---- Access answer ----

Result<AccessCredential> AccessCredential::from_json(const json::Value& value) {
  // Each TRY returns the reader's own error unchanged; the header documents it as INVALID_DATA.
  auto reader = TRY(json::ObjectReader::open(value));
  AccessCredential credential;
  credential.id = TRY(reader.string("id"));
  credential.label = TRY(reader.string("label"));
  credential.created_at = TRY(reader.string("createdAt"));
  credential.expires_at = TRY(reader.optional_string("expiresAt"));
  credential.revoked_at = TRY(reader.optional_string("revokedAt"));
  // close refuses any key not read above, so an extra key such as "scope" rejects the whole
  // credential.
  TRY(reader.close());
  return credential;
}

Result<ApiAccess> ApiAccess::from_json(const json::Value& value) {
  auto reader = TRY(json::ObjectReader::open(value));
  const std::string mode = TRY(reader.string("mode"));
  // Returns before close, so a local answer may carry any other keys.
  if (mode == "local") return ApiAccess{Mode::local, std::nullopt};
  if (mode != "private") return fail(errors::invalid_data());
  // A private answer must hold a credential object, which is parsed before close checks for
  // leftover keys.
  const json::Value* credential = TRY(reader.required("credential"));
  auto parsed = TRY(AccessCredential::from_json(*credential));
  // Keys beside "credential" are refused only in private mode.
  TRY(reader.close());
  return ApiAccess{Mode::private_credential, std::move(parsed)};
}

Result<void> check_credential(const AccessCredential& credential, time::Instant now) {
  // Only the canonical lower-case form of a version 4 id parses: upper case, braces or version 1
  // all fail.
  auto id = uuid::parse(credential.id, {uuid::HexCase::lower_only, /*require_v4=*/true});
  if (!id) return fail(invalid_response());
  // Short-circuit order matters: is_valid_utf8 runs first, so trimming, counting and decoding only
  // see valid UTF-8. A label of nothing but blanks, a no-break space included, is refused.
  if (!unicode::is_valid_utf8(credential.label) || unicode::trim_white_space(credential.label).empty() ||
      unicode::scalar_count(credential.label) > kMaxLabelCharacters ||
      has_control_character(credential.label))
    return fail(invalid_response());
  // Presence alone refuses, even when revokedAt is an empty or unreadable string.
  if (credential.revoked_at) return fail(invalid_response());
  if (!time::parse_rfc3339(credential.created_at)) return fail(invalid_response());
  if (credential.expires_at) {
    auto expires = time::parse_rfc3339(*credential.expires_at);
    // Expiry must be strictly after now. An instant equal to now, even written in another offset,
    // fails; one millisecond later passes.
    if (!expires || !(*expires > now)) return fail(invalid_response());
  }
  return {};
}

// ---- Client ----

Result<CatalogApi> CatalogApi::create(std::string_view address, std::optional<std::string_view> token,
                                      CatalogClientOptions options) {
  // The parser only makes http and https addresses, always with a host.
  auto base_url = url::parse(address);
  if (!base_url) return fail(invalid_api_url());
  const bool local = url::is_loopback_network(*base_url);
  // A query or fragment that is present but empty, as in "/?" or "/#", is refused as well.
  if (!base_url->username().empty() || !base_url->password().empty() || base_url->query() ||
      base_url->fragment())
    return fail(invalid_api_url());
  // Plain http is allowed only toward a loopback host; any other scheme is refused outright.
  if (base_url->scheme() != "https" && !(base_url->scheme() == "http" && local))
    return fail(invalid_api_url());

  std::optional<std::string> authorization;
  // The token is judged only after the address, so a bad address and a bad token together report
  // INVALID_API_URL.
  if (token) {
    // The token's alphabet is a subset of visible ASCII, so the header built
    // from it is always a valid field value.
    TRY(validate_access_token(*token));
    authorization = "Bearer " + std::string(*token);
  }

  http::ClientOptions client_options;
  client_options.extra_ca_pem = options.extra_ca_pem;
  auto client = http::Client::create(client_options);
  // A client that cannot be built reports through access_network_error, as ACCESS_TIMEOUT or
  // ACCESS_CONNECTION.
  if (!client) return fail(access_network_error(client.error()));
  return CatalogApi(std::move(*base_url), std::move(authorization), std::move(*client), local,
                    std::move(options));
}

std::string CatalogApi::canonical_base_url() const {
  return std::string(without_trailing_slashes(base_url_.href()));
}

Result<http::Request> CatalogApi::get_with_query(std::string_view path, const QueryPairs& query) const {
  // Checked before anything is built, so a request to a remote server never exists without a
  // token.
  if (!local_ && !authorization_) return fail(access_required());

  std::string text = base_url_.scheme() + "://" + base_url_.host_for_request();
  // Example: base path "/prefixo//" and path "/api/access" give "/prefixo/api/access".
  text += without_trailing_slashes(base_url_.path());
  text += path;
  // An empty list adds no "?"; an empty value still writes "name=", as in "x=".
  if (!query.empty()) {
    text += '?';
    for (std::size_t i = 0; i < query.size(); ++i) {
      if (i > 0) text += '&';
      text += form_encode(query[i].first);
      text += '=';
      text += form_encode(query[i].second);
    }
  }
  // Callers pass fixed paths and checked ids; an address that still does not
  // parse is the caller's bug, reported like any unusable address.
  auto address = url::parse(text);
  if (!address) return fail(invalid_api_url());

  http::Request request(std::move(*address));
  request.headers.push_back({"Accept", "application/json"});
  if (authorization_) request.headers.push_back({"Authorization", *authorization_});
  // The limits from the options are copied into each request, which carries its own timeouts to
  // the HTTP layer.
  request.connect_timeout = options_.connect_timeout;
  request.total_timeout = options_.total_timeout;
  return request;
}

http::HttpResult<http::Response> CatalogApi::send(const http::Request& request,
                                                  const http::Interrupt& interrupt) const {
  return client_.open(request, interrupt);
}

Result<ApiAccess> CatalogApi::verify_access() const {
  // Fails with ACCESS_REQUIRED for a remote server without a token, before any connection is
  // opened.
  auto request = TRY(get("/api/access"));
  auto response = send(request);
  if (!response) return fail(access_network_error(response.error()));

  const auto status = static_cast<std::uint16_t>(response->status());
  TRY(check_access_status(status));
  // Any status other than 200 that check_access_status let through, such as 302 or 500, is refused
  // by its number.
  if (status != 200) return fail(access_http_error(status));
  // Missing, unreadable and other media types are all refused alike, before the body is read.
  if (json_content_type(response->headers()) != JsonContentType::json) return fail(invalid_response());

  const std::string body = TRY(read_access_body(*response));
  auto value = json::parse_strict(body);
  if (!value) return fail(invalid_response());
  auto access = ApiAccess::from_json(*value);
  // Syntax and shape failures both become INVALID_ACCESS_RESPONSE rather than the parser's
  // INVALID_DATA.
  if (!access) return fail(invalid_response());

  if (access->mode == ApiAccess::Mode::local) {
    // A server that needs no credential is only believed when it runs on
    // this machine and was asked without one.
    if (!local_ || authorization_) return fail(invalid_response());
    return std::move(*access);
  }
  // from_json returns private mode only with a credential, so the credential is present here; now
  // is read only at this point.
  TRY(check_credential(*access->credential, time::Instant::now()));
  return std::move(*access);
}

}  // namespace launcher
