/*
 * Asks each configured endpoint in turn for a release manifest and turns the first usable one into
 * an Update. check builds each address through endpoint_address, which fills the placeholders with
 * the running version, target, architecture and package kind. It then makes a client from
 * client_settings_for and reads the body within the manifest size limit. The loop decides which
 * outcomes move on to the next endpoint and which end the check. get_urls then picks the package
 * address and signature, and is_update decides whether the release is offered.
 */
#include <array>
#include <cstdio>
#include <string_view>

#include "quendra/target.hpp"
#include "quendra/updater.hpp"

namespace quendra {
namespace {

namespace http = launcher::http;
namespace url = launcher::url;

// Control bytes, bytes above ASCII and "+" as %XX; everything else as is.
std::string percent_encode_version(std::string_view text) {
  // Example: "1.0.12+build.7" becomes "1.0.12%2Bbuild.7", so a query reader cannot take the plus
  // for a space.
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '+') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a replacement that contains the placeholder
  // is not scanned again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Entry i is paired by index with values[i] in endpoint_address, so the two must keep the same
// order.
struct Placeholder {
  std::string_view raw;
  std::string_view encoded;
};
// The URL reader percent-encodes braces in some parts of an address, so an
// endpoint may hold either form; the encoded ones are replaced first.
constexpr std::array<Placeholder, 4> kPlaceholders = {{
    {"{{current_version}}", "%7B%7Bcurrent_version%7D%7D"},
    {"{{target}}", "%7B%7Btarget%7D%7D"},
    {"{{arch}}", "%7B%7Barch%7D%7D"},
    {"{{bundle_type}}", "%7B%7Bbundle_type%7D%7D"},
}};

}  // namespace

ClientSettings client_settings_for(const UpdaterContext& context,
                                   std::optional<std::chrono::milliseconds> timeout,
                                   const std::optional<url::Url>& proxy, bool no_proxy) {
  ClientSettings settings;
  settings.user_agent = std::string(kUserAgent);
  settings.accept_invalid_certs = context.config.dangerous_accept_invalid_certs;
  settings.accept_invalid_hostnames = context.config.dangerous_accept_invalid_hostnames;
  settings.timeout = timeout;
  // no_proxy wins over an explicit proxy; with neither set, the settings keep their defaults.
  if (no_proxy) {
    settings.no_proxy = true;
  } else if (proxy) {
    settings.proxy = proxy;
  }
  // The configurator runs last on the finished settings, so it can override anything set above,
  // such as requiring HTTPS.
  if (context.client_configurator) settings = context.client_configurator(std::move(settings));
  return settings;
}

Result<url::Url> Updater::endpoint_address(const url::Url& endpoint) const {
  const std::array<std::string, 4> values = {
      percent_encode_version(semver::to_string(current_version_)),
      target_.value_or(std::string(kOperatingSystem)),
      arch_,
      std::string(package_kind_name(package_kind_)),
  };
  std::string text = endpoint.href();
  for (std::size_t i = 0; i < kPlaceholders.size(); ++i)
    replace_all(text, kPlaceholders[i].encoded, values[i]);
  for (std::size_t i = 0; i < kPlaceholders.size(); ++i) replace_all(text, kPlaceholders[i].raw, values[i]);
  // The filled text is parsed again because a value such as a target with spaces can leave an
  // address that no longer parses.
  auto address = url::parse(text);
  if (!address)
    return fail(Error::address_text(
        "the endpoint is not an absolute http or https URL once its placeholders are set"));
  return std::move(*address);
}

bool Updater::is_update(const RemoteRelease& release) const {
  // A comparator, when set, decides alone; otherwise only a strictly greater version counts.
  if (version_comparator_) return version_comparator_(current_version_, release);
  return semver::compare(release.version, current_version_) > 0;
}

Result<std::pair<url::Url, std::string>> Updater::get_urls(const RemoteRelease& release,
                                                           std::optional<std::string_view> kind_name) const {
  // An explicit target is the only key looked up, with no fallback.
  if (target_) {
    url::Url address = TRY(release.download_url(*target_));
    std::string signature = TRY(release.signature(*target_));
    return std::pair(std::move(address), std::move(signature));
  }
  const std::string os_arch = std::string(kOperatingSystem) + "-" + arch_;
  std::vector<std::string> keys;
  // Without a target, the <os>-<arch>-<kind> key is tried before plain <os>-<arch>. The first key
  // with both a URL and a signature wins, and the error lists every key tried.
  if (kind_name) keys.push_back(os_arch + "-" + std::string(*kind_name));
  keys.push_back(os_arch);
  for (const std::string& key : keys) {
    auto address = release.download_url(key);
    auto signature = release.signature(key);
    if (address && signature) return std::pair(std::move(*address), std::move(*signature));
  }
  return fail(Error::fallback_platforms_missing(std::move(keys)));
}

Result<std::optional<Update>> Updater::check(const http::Interrupt& interrupt) const {
  HeaderMap headers = headers_;
  // Accept is added only to this request's copy; the Update gets headers_ untouched.
  if (!headers.contains("accept")) headers.insert("accept", "application/json");
  const std::string target = target_.value_or(std::string(kOperatingSystem));

  std::optional<Error> kept;
  std::optional<RemoteRelease> release;
  json::Value raw_json;
  for (const url::Url& endpoint : endpoints_) {
    // A failure to build the address ends the whole check, not just this endpoint.
    const url::Url address = TRY(endpoint_address(endpoint));
    const UpdateClient client =
        TRY(UpdateClient::create(client_settings_for(context_, timeout_, proxy_, no_proxy_)));
    auto response = client.get(address, headers, interrupt);
    if (!response) {
      // An abandoned check ends here; only a failed send moves on.
      if (interrupt.should_stop()) return fail(std::move(response.error()));
      // A send error is kept and reported at the end, unless a later endpoint yields a release.
      kept = std::move(response.error());
      continue;
    }
    const int status = response->status();
    // A 204 means no update, and later endpoints are not asked.
    if (status == 204) return std::optional<Update>();
    // Other statuses, redirects included, move on without replacing a kept error.
    if (status < 200 || status > 299) continue;

    // An over-limit body or one that is not JSON ends the check. A JSON document that is not a
    // release is kept as the error, and the next endpoint is tried.
    const std::vector<std::uint8_t> body = TRY(read_response(*response, context_.max_manifest_size));
    auto value = json::parse_keeping_last_repeat(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!value) return fail(Error::json_text(JsonError{"the update response is not a valid JSON document"}));
    auto read = read_remote_release(*value);
    if (!read) {
      kept = Error::json_text(std::move(read.error()));
      continue;
    }
    kept.reset();
    release = std::move(*read);
    raw_json = std::move(*value);
    break;
  }
  if (kept) return fail(std::move(*kept));
  if (!release) return fail(Error::no_valid_release());

  const bool update = is_update(*release);
  // The URLs are looked up before the version test, so a manifest lacking this platform fails even
  // when it is not newer.
  auto [download_url, signature] = TRY(get_urls(*release, package_kind_name(package_kind_)));
  if (!update) return std::optional<Update>();
  return std::optional<Update>(Update{
      .body = release->notes,
      .current_version = semver::to_string(current_version_),
      .version = semver::to_string(release->version),
      .date = release->pub_date,
      .target = target,
      .extract_path = extract_path_,
      .executable = executable_,
      .download_url = std::move(download_url),
      .signature = std::move(signature),
      .raw_json = std::move(raw_json),
      .context = context_,
      .headers = headers_,
      .timeout = timeout_,
      .proxy = proxy_,
      .no_proxy = no_proxy_,
  });
}

}  // namespace quendra
