/*
 * Turns the reviewed list text into EmulatorPackage values and answers lookups from it, parsing
 * the text again on every call, so each lookup follows whatever list the options carry. parse_list
 * fails the whole list on any bad entry. approved finds a package by exact id and checks it with
 * fits_host. profile_emulator_packages resolves the profile's emulator and then its optional core
 * through resolve_role, which insists on exactly one match. The package error values and the JSON
 * writer and strict reader of one package live here too.
 */
#include "emulators/emulator_packages.hpp"

#include <algorithm>

#include "support/enum_text.hpp"

namespace launcher {
namespace {

Result<std::vector<HostTarget>> read_targets(const json::Value& value) {
  // Targets must be an array; each item must be a known target name, and the first one that is not
  // fails the whole vector.
  if (!value.is_array()) return fail(errors::invalid_data());
  std::vector<HostTarget> targets;
  for (const json::Value& item : value) targets.push_back(TRY(enum_from_json<HostTarget>(item)));
  return targets;
}

bool holds(const std::vector<HostTarget>& targets, HostTarget target) {
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

Result<std::vector<EmulatorPackage>> parse_list(std::string_view text) {
  // A strict parse of the whole text, then every element goes through from_json; one bad element
  // fails the list, so a caller never gets a partial list.
  const json::Value list = TRY(json::parse_strict(text));
  if (!list.is_array()) return fail(errors::invalid_data());
  std::vector<EmulatorPackage> packages;
  packages.reserve(list.size());
  for (const json::Value& item : list) packages.push_back(TRY(EmulatorPackage::from_json(item)));
  return packages;
}

// Steps 4 to 6 of one role: exactly one package of that name (and version,
// for the emulator) built for the host, or for Intel on an Arm Mac.
Result<EmulatorPackage> resolve_role(const std::vector<EmulatorPackage>& packages, std::string_view name,
                                     std::optional<std::string_view> version, HostTarget host) {
  // Matches name and target exactly, and the version only when one is given; the core role passes
  // none and so accepts any version.
  auto collect = [&](HostTarget target) {
    std::vector<const EmulatorPackage*> found;
    for (const EmulatorPackage& package : packages)
      if (package.name == name && holds(package.targets, target) && (!version || package.version == *version))
        found.push_back(&package);
    return found;
  };
  std::vector<const EmulatorPackage*> found;
  if (host != HostTarget::unsupported) found = collect(host);
  // The Intel build is only a fallback: an Arm Mac takes it when the native search found nothing,
  // so when native and Intel builds are both listed the native one wins.
  if (host == HostTarget::mac_arm64 && found.empty()) found = collect(HostTarget::mac_x64);
  // Zero matches and two or more both fail, so two builds with one name and version for the same
  // target make the role ambiguous on that target only.
  if (found.size() != 1) return fail(package_unavailable());
  return *found.front();
}

}  // namespace

LauncherError package_unknown() {
  return {"PACKAGE_UNKNOWN", "Este pacote não está na lista revisada do aplicativo."};
}

LauncherError package_architecture() {
  return {"EMULATOR_ARCHITECTURE", "Este pacote não corresponde a este computador."};
}

LauncherError package_unavailable() {
  return {"PACKAGE_UNAVAILABLE", "Não há um pacote único revisado para este perfil e computador."};
}

std::string_view kind_display_name(EmulatorKind kind) {
  static constexpr std::array<std::string_view, 9> names = {
      "RetroArch", "PPSSPP", "melonDS", "Azahar", "Dolphin", "PCSX2", "Cemu", "Eden", "RPCS3"};
  // The index is the enum's value, so this order must follow EmulatorKind's; the returned name is
  // what a profile's emulator package is matched on by name.
  return names[static_cast<std::size_t>(kind)];
}

bool fits_host(const std::vector<HostTarget>& targets, HostTarget host) {
  if (host == HostTarget::unsupported) return false;
  // Unlike resolve_role, this accepts an Intel build on an Arm Mac even when a native build
  // exists, because it judges a single package, not a choice among several.
  if (holds(targets, host)) return true;
  return host == HostTarget::mac_arm64 && holds(targets, HostTarget::mac_x64);
}

json::Value links_to_json(const std::map<std::string, std::string>& links) {
  json::Value out = json::Value::object();
  // std::map iterates keys in byte order, so the written object lists links in that order whatever
  // order they were added in.
  for (const auto& [path, target] : links) out[path] = target;
  return out;
}

Result<std::map<std::string, std::string>> links_from_json(const json::Value& value) {
  if (!value.is_object()) return fail(errors::invalid_data());
  std::map<std::string, std::string> links;
  // Every value must be a string; the first one that is not fails the whole map.
  for (const auto& [path, target] : value.items()) links.emplace(path, TRY(json::as_string(target)));
  return links;
}

json::Value EmulatorPackage::to_json() const {
  json::Value targets_json = json::Value::array();
  for (HostTarget target : targets) targets_json.push_back(enum_to_json(target));
  // Keys are written in this fixed order, so text in the same order and spacing reads back and
  // writes out byte for byte; absent optionals are written as null.
  return json::Value{{"id", id},
                     {"name", name},
                     {"version", version},
                     {"targets", std::move(targets_json)},
                     {"url", url},
                     {"format", format},
                     {"sizeBytes", size_bytes},
                     {"sha256", sha256},
                     {"maxExpandedBytes", max_expanded_bytes},
                     {"entrypoint", entrypoint},
                     {"binarySha256", json::from_optional(binary_sha256)},
                     {"bundleRoot", json::from_optional(bundle_root)},
                     {"links", links_to_json(links)},
                     {"license", license},
                     {"source", source},
                     {"observedAt", observed_at}};
}

Result<EmulatorPackage> EmulatorPackage::from_json(const json::Value& value) {
  auto reader = TRY(json::ObjectReader::open(value));
  EmulatorPackage package;
  package.id = TRY(reader.string("id"));
  package.name = TRY(reader.string("name"));
  package.version = TRY(reader.string("version"));
  package.targets = TRY(read_targets(*TRY(reader.required("targets"))));
  package.url = TRY(reader.string("url"));
  package.format = TRY(reader.string("format"));
  package.size_bytes = TRY(reader.integer<std::uint64_t>("sizeBytes"));
  package.sha256 = TRY(reader.string("sha256"));
  package.max_expanded_bytes = TRY(reader.integer<std::uint64_t>("maxExpandedBytes"));
  package.entrypoint = TRY(reader.string("entrypoint"));
  package.binary_sha256 = TRY(reader.optional_string("binarySha256"));
  package.bundle_root = TRY(reader.optional_string("bundleRoot"));
  package.links = TRY(links_from_json(*TRY(reader.required("links"))));
  package.license = TRY(reader.string("license"));
  package.source = TRY(reader.string("source"));
  package.observed_at = TRY(reader.string("observedAt"));
  // Closing comes after every known key has been taken; an object with a further key fails the
  // read, as the strict-reader test shows.
  TRY(reader.close());
  return package;
}

Result<std::vector<EmulatorPackage>> approved_emulator_packages(const EmulatorOptions& options) {
  return parse_list(options.reviewed_packages);
}

Result<EmulatorPackage> approved(std::string_view id, HostTarget host, const EmulatorOptions& options) {
  const std::vector<EmulatorPackage> packages = TRY(parse_list(options.reviewed_packages));
  const auto found = std::find_if(packages.begin(), packages.end(),
                                  [&](const EmulatorPackage& package) { return package.id == id; });
  if (found == packages.end()) return fail(package_unknown());
  if (!fits_host(found->targets, host)) return fail(package_architecture());
  return *found;
}

Result<std::vector<EmulatorPackage>> profile_emulator_packages(std::string_view profile_id, HostTarget host,
                                                               const EmulatorOptions& options) {
  // The profile is looked up before the list is parsed, so an unknown profile gives its own error
  // even when the list text is broken.
  const EmulatorProfile chosen = TRY(profile(profile_id));
  const std::vector<EmulatorPackage> packages = TRY(parse_list(options.reviewed_packages));
  std::vector<EmulatorPackage> result;
  // The emulator role uses the kind's display name and the profile's version. A failure here
  // returns before the core is looked up, and the result always puts the emulator first.
  result.push_back(TRY(resolve_role(packages, kind_display_name(chosen.kind), chosen.version, host)));
  if (chosen.core_name) result.push_back(TRY(resolve_role(packages, *chosen.core_name, std::nullopt, host)));
  return result;
}

}  // namespace launcher
