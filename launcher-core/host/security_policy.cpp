/*
 * Builds and reads Content Security Policy text, and decides which window operations and plugin
 * commands the page may use. parse_policy splits the text into directives on semicolons and
 * whitespace. page_policy adds script hashes to script-src and writes the result back with
 * write_policy, and sha256_hash_source makes one such hash source. The permit functions refuse
 * everything for non-local content and otherwise match against the grant tables. policy_json
 * exports both policies and the operation permissions as one capability.
 */
#include "host/security_policy.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "support/digest.hpp"

namespace launcher {
namespace {

// Only these five characters separate words, so a vertical tab stays inside a word.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Runs of whitespace collapse, and leading or trailing whitespace yields no empty word.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_space(text[at])) ++at;
    if (at > start) words.emplace_back(text.substr(start, at - start));
  }
  return words;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence the
  // extra byte. A 32-byte digest gives 44 characters, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

// Empty segments, as from ";;" or a trailing ";", are skipped. The first word is the directive
// name and the rest are its sources. Duplicate names are kept as separate directives.
std::vector<CspDirective> parse_policy(std::string_view text) {
  std::vector<CspDirective> directives;
  while (!text.empty()) {
    const std::size_t end = text.find(';');
    auto words = split_words(text.substr(0, end));
    // After the last segment the text becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (words.empty()) continue;
    CspDirective directive{std::move(words.front()), {}};
    directive.sources.assign(std::make_move_iterator(words.begin() + 1),
                             std::make_move_iterator(words.end()));
    directives.push_back(std::move(directive));
  }
  return directives;
}

// Writes "; " between directives and single spaces between words, so parse then write normalises
// the original spacing.
std::string write_policy(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) out += ' ' + source;
  }
  return out;
}

std::string page_policy(std::string_view policy, std::span<const std::string_view> general_hashes,
                        std::span<const std::string_view> page_hashes) {
  // With no hashes the policy is returned exactly as given, without being parsed and rewritten.
  if (general_hashes.empty() && page_hashes.empty()) return std::string(policy);
  auto directives = parse_policy(policy);
  // Only the first script-src directive is extended, and the name comparison is case-sensitive.
  auto script = std::find_if(directives.begin(), directives.end(),
                             [](const CspDirective& d) { return d.name == "script-src"; });
  if (script == directives.end()) {
    // If no script-src exists, one is appended at the end and filled below.
    directives.push_back({"script-src", {}});
    script = directives.end() - 1;
  }
  auto& sources = script->sources;
  // In CSP, a script-src that lists only hashes would block the page's own script files. 'self' is
  // therefore put first when it is missing.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.insert(sources.begin(), "'self'");
  }
  // General hashes come before page hashes, with no removal of duplicates.
  for (const auto list : {general_hashes, page_hashes}) {
    for (const auto hash : list) sources.emplace_back(hash);
  }
  return write_policy(directives);
}

// Returns a CSP hash source of the form 'sha256-<base64 digest>', quotes included.
std::string sha256_hash_source(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  auto value = digest.finish();
  // Only an allocation failure inside OpenSSL gets here: as with sha256_hex,
  // there is no way on without the digest.
  if (!value) std::terminate();
  return "'sha256-" + base64(*value) + "'";
}

std::optional<WindowOperation> permit_operation(std::string_view key, std::string_view window,
                                                bool local_content) {
  // Non-local content gets no operation, whatever the key.
  if (!local_content) return std::nullopt;
  for (const auto& grant : kOperationGrants) {
    // The window must equal the grant's pattern exactly, since no wildcard matching is done here.
    if (grant.key == key && grant.window_pattern == window) return grant.operation;
  }
  return std::nullopt;
}

// Accepts "plugin:<plugin>|<command>" with both parts non-empty. "plugin:a|b" gives {a, b}, while
// "plugin:|b" and "plugin:a|" are refused. The split is at the first '|', so the command part may
// contain more.
std::optional<PluginCommandName> parse_plugin_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const std::size_t bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginCommandName{name.substr(0, bar), name.substr(bar + 1)};
}

// All three of plugin, command and window must match one grant exactly.
bool permit_plugin_command(const PluginCommandName& name, std::string_view window, bool local_content) {
  if (!local_content) return false;
  for (const auto& grant : kPluginCommandGrants) {
    if (grant.plugin == name.plugin && grant.command == name.command && grant.window_pattern == window)
      return true;
  }
  return false;
}

// One capability, "default", for the main window and local content, listing every operation grant
// key in table order.
json::Value policy_json() {
  json::Value permissions = json::Value::array();
  for (const auto& grant : kOperationGrants) permissions.push_back(std::string(grant.key));
  json::Value capability = json::Value::object();
  capability["identifier"] = "default";
  capability["windows"] = json::Value::array({"main"});
  capability["local"] = true;
  capability["permissions"] = std::move(permissions);
  json::Value out = json::Value::object();
  out["csp"] = std::string(kReleasePolicy);
  out["devCsp"] = std::string(kDevelopmentPolicy);
  out["capabilities"] = json::Value::array({std::move(capability)});
  return out;
}

}  // namespace launcher
