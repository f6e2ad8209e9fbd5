/*
 * Reads the updater configuration from JSON into Config. It accepts either an object keyed by
 * camelCase or kebab-case names, or an array of exactly eight values in field order. Both shapes
 * feed read_config_field, which maps a field index to its reader. FieldNames maps each key to its
 * index, skips unknown keys and refuses a field given under both spellings. read_config then
 * checks the endpoint schemes, and WindowsConfig and its install mode are read in the same way.
 */
#include "quendra/config.hpp"

#include <array>
#include <string_view>

namespace quendra {
namespace {

using json_read::FieldNames;

// The order matches the enum values 0, 1 and 2, so a name's index is cast straight to the mode.
constexpr std::array<std::string_view, 3> kInstallModeNames = {"basicUi", "quiet", "passive"};

// Each element must read as an address, and the first element that fails ends the read with its
// error.
JsonResult<std::vector<launcher::url::Url>> read_endpoints(const json::Value& value) {
  if (!value.is_array()) return json_read::invalid_type(value, "a sequence");
  std::vector<launcher::url::Url> endpoints;
  for (const json::Value& element : value) endpoints.push_back(TRY(json_read::address(element)));
  return endpoints;
}

JsonResult<std::vector<std::string>> read_texts(const json::Value& value) {
  if (!value.is_array()) return json_read::invalid_type(value, "a sequence");
  std::vector<std::string> texts;
  for (const json::Value& element : value) texts.push_back(TRY(json_read::string(element)));
  return texts;
}

// Null means no Windows section; any other value must read as a WindowsConfig.
JsonResult<std::optional<WindowsConfig>> read_optional_windows(const json::Value& value) {
  if (value.is_null()) return std::optional<WindowsConfig>();
  return read_windows_config(value).map(
      [](WindowsConfig c) { return std::optional<WindowsConfig>(std::move(c)); });
}

// Field `index` of Config, in declaration order.
JsonResult<void> read_config_field(Config& config, std::size_t index, const json::Value& value) {
  // The indices follow both config_fields and the order of Config's fields. Every index from 7 up
  // falls to windows.
  switch (index) {
    case 0:
      config.dangerous_insecure_transport_protocol = TRY(json_read::boolean(value));
      break;
    case 1:
      config.dangerous_accept_invalid_certs = TRY(json_read::boolean(value));
      break;
    case 2:
      config.dangerous_accept_invalid_hostnames = TRY(json_read::boolean(value));
      break;
    case 3:
      config.endpoints = TRY(read_endpoints(value));
      break;
    case 4:
      config.pubkey = TRY(json_read::string(value));
      break;
    case 5:
      config.require_signed_version = TRY(json_read::boolean(value));
      break;
    case 6:
      config.allow_downgrades = TRY(json_read::boolean(value));
      break;
    default:
      config.windows = TRY(read_optional_windows(value));
      break;
  }
  return {};
}

// Must match the number of entries in config_fields and the count in the length error text.
constexpr std::size_t kConfigFields = 8;
// pubkey is the only field that must be present in the object form.
constexpr std::size_t kPubkeyField = 4;

FieldNames config_fields() {
  return FieldNames{{"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"},
                    {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"},
                    {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"},
                    {"endpoints", ""},
                    {"pubkey", ""},
                    {"requireSignedVersion", "require-signed-version"},
                    {"allowDowngrades", "allow-downgrades"},
                    {"windows", ""}};
}

JsonResult<Config> read_config_fields(const json::Value& value) {
  Config config;
  // The array form has no defaults, so all eight values must be given.
  if (value.is_array()) {
    if (value.size() != kConfigFields)
      return json_read::invalid_length(value.size(), "struct Config with 8 elements");
    for (std::size_t i = 0; i < kConfigFields; ++i) TRY(read_config_field(config, i, value[i]));
    return config;
  }
  if (!value.is_object()) return json_read::invalid_type(value, "struct Config");
  FieldNames fields = config_fields();
  for (const auto& [key, field_value] : value.items()) {
    // A key repeated literally arrives once, because the parser keeps only its last value. A
    // camelCase and kebab-case pair, however, makes take fail with a duplicate-field error.
    const std::optional<std::size_t> index = TRY(fields.take(key));
    if (index) TRY(read_config_field(config, *index, field_value));
  }
  // seen only tests presence, so an empty pubkey string passes.
  if (!fields.seen(kPubkeyField)) return json_read::missing_field("pubkey");
  return config;
}

JsonResult<void> read_windows_field(WindowsConfig& config, std::size_t index, const json::Value& value) {
  // Index 0 is installerArgs; any other index is installMode.
  if (index == 0) {
    config.installer_args = TRY(read_texts(value));
  } else {
    config.install_mode = TRY(read_install_mode(value));
  }
  return {};
}

JsonResult<WindowsUpdateInstallMode> install_mode_named(std::string_view name) {
  for (std::size_t i = 0; i < kInstallModeNames.size(); ++i)
    if (name == kInstallModeNames[i]) return static_cast<WindowsUpdateInstallMode>(i);
  // The error lists all three accepted names in enum order.
  return json_read::unknown_variant(name, {kInstallModeNames[0], kInstallModeNames[1], kInstallModeNames[2]});
}

}  // namespace

JsonResult<Config> read_config(const json::Value& value) {
  Config config = TRY(read_config_fields(value));
  if (auto valid = validate_endpoints(config.endpoints, config.dangerous_insecure_transport_protocol); !valid)
    return json_read::custom(valid.error().display());
  return config;
}

JsonResult<WindowsConfig> read_windows_config(const json::Value& value) {
  WindowsConfig config;
  if (value.is_array()) {
    // A shorter array is allowed: values missing at the end keep their defaults, and [] gives
    // WindowsConfig{}.
    if (value.size() > 2)
      return json_read::invalid_length(value.size(), "struct WindowsConfig with 2 elements");
    for (std::size_t i = 0; i < value.size(); ++i) TRY(read_windows_field(config, i, value[i]));
    return config;
  }
  if (!value.is_object()) return json_read::invalid_type(value, "struct WindowsConfig");
  FieldNames fields{{"installerArgs", "installer-args"}, {"installMode", "install-mode"}};
  for (const auto& [key, field_value] : value.items()) {
    const std::optional<std::size_t> index = TRY(fields.take(key));
    if (index) TRY(read_windows_field(config, *index, field_value));
  }
  return config;
}

JsonResult<WindowsUpdateInstallMode> read_install_mode(const json::Value& value) {
  if (value.is_string()) return install_mode_named(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // The map form needs exactly one key naming the mode, with a null value.
    if (value.size() != 1) return json_read::invalid_value("map", "map with a single key");
    const auto member = value.items().begin();
    const WindowsUpdateInstallMode mode = TRY(install_mode_named(member.key()));
    if (!member.value().is_null()) return json_read::invalid_type(member.value(), "unit variant");
    return mode;
  }
  return json_read::invalid_type(value, "string or map");
}

Result<void> validate_endpoints(const std::vector<launcher::url::Url>& endpoints,
                                bool dangerous_insecure_transport_protocol) {
  // With the flag set, endpoints are not checked at all.
  if (dangerous_insecure_transport_protocol) return {};
  for (const launcher::url::Url& endpoint : endpoints)
    if (endpoint.scheme() != "https") return fail(Error::insecure_scheme());
  return {};
}

}  // namespace quendra
