#include "downloads/archive_mirrors.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/install_model.hpp"
#include "support/ascii.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace launcher {

namespace {

// An item field is a few hundred bytes; anything near this is not an answer
// worth spending memory on.
constexpr std::size_t kMaxMetadataBytes = 1024 * 1024;
constexpr std::size_t kMaxMetadataRedirects = 10;
constexpr std::string_view kDownloadPrefix = "/download/";

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool only(std::string_view text, std::string_view punctuation) {
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return ascii_alnum(c) || punctuation.find(c) != std::string_view::npos; });
}

struct ItemFile {
  std::string scheme;
  std::string identifier;
  std::string file_path;  // as written in the address, percent-encoding kept
};

// The item and file of an address on the archive's own host, or none when the
// address is anything else.
std::optional<ItemFile> item_file(const ArchiveMirrorSettings& settings, std::string_view artifact_url) {
  const auto address = url::parse(artifact_url);
  if (!address || address->host().empty()) return std::nullopt;
  std::string host = address->host();
  // The parser drops a port equal to the scheme's default.
  if (address->port()) host += ":" + std::to_string(*address->port());
  if (host != settings.domain) return std::nullopt;

  const std::string_view path = address->path();
  if (!path.starts_with(kDownloadPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kDownloadPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ItemFile item{address->scheme(), std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  if (item.identifier.empty() || !only(item.identifier, "-._")) return std::nullopt;
  // Files inside a zip are served by the archive on the fly, never by mirrors.
  if (item.file_path.empty() || ascii::to_lower(item.file_path).find(".zip/") != std::string::npos)
    return std::nullopt;
  return item;
}

// The `result` member of one item field, or none for any failure.
std::optional<json::Value> metadata_field(const http::Client& client, const ArchiveMirrorSettings& settings,
                                          const std::string& identifier, std::string_view field,
                                          const http::Interrupt& interrupt) {
  const auto address =
      url::parse(settings.metadata_base + "/metadata/" + identifier + "/" + std::string(field));
  if (!address || address->scheme() != "https") return std::nullopt;
  http::Request request(*address);
  request.headers.push_back({"Accept", "application/json"});
  request.connect_timeout = settings.connect_timeout;
  request.total_timeout = settings.request_timeout;
  const auto https_only = [](const url::Url& target) { return target.scheme() == "https"; };
  auto response =
      http::follow_redirects(client, std::move(request), kMaxMetadataRedirects, https_only, interrupt);
  if (!response || response->status() >= 400) return std::nullopt;
  auto body = http::read_capped(*response, kMaxMetadataBytes);
  if (!body || body->over_limit) return std::nullopt;
  auto value = json::parse_strict(body->bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto result = value->find("result");
  if (result == value->end()) return std::nullopt;
  return *result;
}

std::optional<std::string> item_dir(const json::Value& dir) {
  if (!dir.is_string()) return std::nullopt;
  const auto& text = dir.get_ref<const std::string&>();
  if (text.empty() || text.front() != '/' || !only(text, "-._/")) return std::nullopt;
  return text;
}

bool acceptable_server(const json::Value& server, std::string_view suffix) {
  if (!server.is_string()) return false;
  const auto& name = server.get_ref<const std::string&>();
  return !name.empty() && only(name, "-.:_") && name.ends_with(suffix);
}

}  // namespace

ArchiveMirrorSettings ArchiveMirrorSettings::internet_archive() {
  ArchiveMirrorSettings settings;
  settings.domain = "archive.org";
  settings.metadata_base = "https://archive.org";
  settings.server_suffix = ".archive.org";
  return settings;
}

std::vector<std::string> archive_mirror_urls(const ArchiveMirrorSettings& settings,
                                             std::string_view artifact_url,
                                             const http::Interrupt& interrupt) {
  const auto item = item_file(settings, artifact_url);
  if (!item) return {};
  auto client = http::Client::create(settings.client);
  if (!client) return {};
  // The second request is sent whatever became of the first; a stop already
  // asked for ends it before it connects.
  const auto servers = metadata_field(*client, settings, item->identifier, "workable_servers", interrupt);
  const auto dir_value = metadata_field(*client, settings, item->identifier, "dir", interrupt);
  if (!servers || !dir_value) return {};
  const auto dir = item_dir(*dir_value);
  if (!dir || !servers->is_array()) return {};

  std::vector<std::string> mirrors;
  for (const json::Value& server : *servers) {
    if (!acceptable_server(server, settings.server_suffix)) continue;
    std::string address =
        item->scheme + "://" + server.get_ref<const std::string&>() + *dir + "/" + item->file_path;
    if (validate_artifact_url(address)) mirrors.push_back(std::move(address));
  }
  return mirrors;
}

}  // namespace launcher
