/*
 * Checks the compiled reviewed list entry by entry against expectations written out in the test,
 * then checks the lookups built on it. The builtin list is expected to hold 24 core packages,
 * eight cores per host in host order, followed by 19 standalone emulator packages in the order of
 * golden_emulators, so one running position walks it. Profile resolution is checked for every
 * profile on each host and on the unsupported one, and lookups are rerun against small lists made
 * with package_text. The strict reader and ordered writer are exercised by editing the text of one
 * package.
 */
#include "emulators/emulator_packages.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/enum_text.hpp"
#include "testing/host_targets.hpp"

namespace launcher {
namespace {

using testing::kArm;
using testing::kIntel;
using testing::kNone;
using testing::kWindows;
using Targets = std::vector<HostTarget>;

// The reviewed list as the review wrote it down, independent of the table
// the embedded text is generated from.
struct GoldenEmulator {
  std::string_view id, name, version;
  Targets targets;
  std::string_view format;
  // Compared with max_expanded_bytes.
  std::uint64_t budget;
  std::string_view entrypoint;
  std::optional<std::string_view> bundle_root;
  // Only the expected count; the link contents themselves come from golden_links.
  std::size_t links;
  std::string_view license;
};

// A function-local static built once; its order must match the emulator section of the embedded
// list, which the test walks by position.
const std::vector<GoldenEmulator>& golden_emulators() {
  static const std::vector<GoldenEmulator> list = {
      {"ppsspp-mac-1.20.4",
       "PPSSPP",
       "1.20.4",
       {kArm, kIntel},
       "zip",
       268435456,
       "PPSSPPSDL.app/Contents/MacOS/PPSSPPSDL",
       std::nullopt,
       4,
       "GPL-2.0-or-later"},
      {"ppsspp-windows-1.20.4",
       "PPSSPP",
       "1.20.4",
       {kWindows},
       "zip",
       268435456,
       "PPSSPPWindows64.exe",
       std::nullopt,
       0,
       "GPL-2.0-or-later"},
      {"retroarch-mac-1.22.2",
       "RetroArch",
       "1.22.2",
       {kArm, kIntel},
       "dmg",
       536870912,
       "RetroArch.app/Contents/MacOS/RetroArch",
       "RetroArch.app",
       6,
       "GPL-3.0-or-later"},
      {"retroarch-windows-1.22.2",
       "RetroArch",
       "1.22.2",
       {kWindows},
       "7z",
       1073741824,
       "RetroArch-Win64/retroarch.exe",
       std::nullopt,
       0,
       "GPL-3.0-or-later"},
      {"melonds-mac-1.1",
       "melonDS",
       "1.1",
       {kArm, kIntel},
       "zip",
       63963136,
       "melonDS.app/Contents/MacOS/melonDS",
       "melonDS.app",
       0,
       "GPL-3.0-or-later"},
      {"melonds-windows-1.1",
       "melonDS",
       "1.1",
       {kWindows},
       "zip",
       45088768,
       "melonDS.exe",
       std::nullopt,
       0,
       "GPL-3.0-or-later"},
      {"azahar-mac-2126.1.2",
       "Azahar",
       "2126.1.2",
       {kArm, kIntel},
       "zip",
       278921216,
       "azahar-macos-universal-2126.1.2/Azahar.app/Contents/MacOS/azahar",
       "azahar-macos-universal-2126.1.2/Azahar.app",
       0,
       "GPL-2.0-or-later"},
      {"azahar-windows-2126.1.2",
       "Azahar",
       "2126.1.2",
       {kWindows},
       "zip",
       106954752,
       "azahar-windows-msvc-2126.1.2/azahar.exe",
       std::nullopt,
       0,
       "GPL-2.0-or-later"},
      {"pcsx2-macx64-2.8.2",
       "PCSX2",
       "2.8.2",
       {kIntel},
       "tar.xz",
       116391936,
       "PCSX2-v2.8.2.app/Contents/MacOS/PCSX2",
       "PCSX2-v2.8.2.app",
       0,
       "GPL-3.0-or-later"},
      {"pcsx2-windows-2.8.2",
       "PCSX2",
       "2.8.2",
       {kWindows},
       "7z",
       120586240,
       "pcsx2-qt.exe",
       std::nullopt,
       0,
       "GPL-3.0-or-later"},
      {"cemu-macx64-2.6",
       "Cemu",
       "2.6",
       {kIntel},
       "dmg",
       79691776,
       "Cemu.app/Contents/MacOS/Cemu",
       "Cemu.app",
       0,
       "MPL-2.0"},
      {"cemu-windows-2.6",
       "Cemu",
       "2.6",
       {kWindows},
       "zip",
       54525952,
       "Cemu_2.6/Cemu.exe",
       std::nullopt,
       0,
       "MPL-2.0"},
      {"rpcs3-macarm64-0.0.42-20076-1707d7fc",
       "RPCS3",
       "0.0.42-20076-1707d7fc",
       {kArm},
       "7z",
       142606336,
       "RPCS3.app/Contents/MacOS/rpcs3",
       "RPCS3.app",
       30,
       "GPL-2.0 (see source notices)"},
      {"dolphin-windows-2609",
       "Dolphin",
       "2609",
       {kWindows},
       "7z",
       76546048,
       "Dolphin-x64/Dolphin.exe",
       std::nullopt,
       0,
       "GPL-2.0-or-later; aggregate GPL-3.0-compatible"},
      {"dolphin-mac-2609",
       "Dolphin",
       "2609",
       {kArm, kIntel},
       "dmg",
       119537664,
       "Dolphin.app/Contents/MacOS/Dolphin",
       "Dolphin.app",
       9,
       "GPL-2.0-or-later; aggregate GPL-3.0-compatible"},
      {"eden-macarm64-0.2.1",
       "Eden",
       "0.2.1",
       {kArm},
       "dmg",
       67108864,
       "eden.app/Contents/MacOS/eden",
       "eden.app",
       0,
       "GPL-3.0-or-later"},
      {"eden-windows-0.2.1",
       "Eden",
       "0.2.1",
       {kWindows},
       "zip",
       88080384,
       "eden.exe",
       std::nullopt,
       0,
       "GPL-3.0-or-later"},
      {"rpcs3-windows-0.0.42-20076-1707d7fc",
       "RPCS3",
       "0.0.42-20076-1707d7fc",
       {kWindows},
       "7z",
       160432128,
       "rpcs3.exe",
       std::nullopt,
       0,
       "GPL-2.0 (see source notices)"},
      {"rpcs3-macx64-0.0.42-20076-1707d7fc",
       "RPCS3",
       "0.0.42-20076-1707d7fc",
       {kIntel},
       "7z",
       153092096,
       "RPCS3.app/Contents/MacOS/rpcs3",
       "RPCS3.app",
       30,
       "GPL-2.0 (see source notices)"},
  };
  return list;
}

std::map<std::string, std::string> framework(std::string_view app, std::string_view name, bool pinned_a,
                                             bool headers = false) {
  // Each framework bundle gets three links, or four with headers. Versions/Current points to A,
  // and the top-level binary and Resources point into Versions/Current, or straight into
  // Versions/A when pinned_a is set.
  const std::string base = std::string(app) + "/Contents/Frameworks/" + std::string(name) + ".framework/";
  const std::string versions = pinned_a ? "Versions/A/" : "Versions/Current/";
  std::map<std::string, std::string> links = {{base + "Versions/Current", "A"},
                                              {base + std::string(name), versions + std::string(name)},
                                              {base + "Resources", versions + "Resources"}};
  if (headers) links[base + "Headers"] = versions + "Headers";
  return links;
}

std::map<std::string, std::string> frameworks(std::string_view app, std::vector<std::string_view> names,
                                              bool pinned_a = false) {
  std::map<std::string, std::string> links;
  // map::merge leaves keys already present behind, but distinct names never clash, so counts add:
  // two frameworks give 6 links, three give 9 and ten give 30, matching the golden counts.
  for (std::string_view name : names) links.merge(framework(app, name, pinned_a));
  return links;
}

std::map<std::string, std::string> golden_links(std::string_view id) {
  const std::vector<std::string_view> qt = {
      "QtConcurrent",        "QtCore",    "QtDBus", "QtGui",        "QtMultimedia",
      "QtMultimediaWidgets", "QtNetwork", "QtSvg",  "QtSvgWidgets", "QtWidgets"};
  if (id == "ppsspp-mac-1.20.4") return framework("PPSSPPSDL.app", "SDL2", false, true);
  if (id == "retroarch-mac-1.22.2") return frameworks("RetroArch.app", {"MoltenVK", "MoltenVK-v1.2.7"});
  // The prefix covers both Mac builds of this emulator, which share one app layout and so the same
  // 30 links.
  if (id.starts_with("rpcs3-mac")) return frameworks("RPCS3.app", qt);
  if (id == "dolphin-mac-2609") return frameworks("Dolphin.app", {"QtCore", "QtGui", "QtWidgets"}, true);
  return {};
}

std::vector<std::string> ids_of(const std::vector<EmulatorPackage>& packages) {
  std::vector<std::string> ids;
  for (const EmulatorPackage& package : packages) ids.push_back(package.id);
  return ids;
}

bool is_hex64(const std::string& text) {
  // Only lowercase hex digits pass, and exactly 64 of them.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ReviewedPackages, EmbeddedListMatchesTheReviewedTable) {
  const auto list = approved_emulator_packages();
  ASSERT_TRUE(list) << list.error();
  // 43 is 3 hosts times 8 cores plus 19 emulator entries.
  ASSERT_EQ(list->size(), 43u);
  EXPECT_LT(builtin_reviewed_packages().size(), 40u * 1024);

  constexpr std::array<std::string_view, 8> cores = {"fceumm", "snes9x", "mupen64plus_next", "gambatte",
                                                     "mgba",   "gw",     "mednafen_vb",      "pcsx_rearmed"};
  const std::map<std::string_view, std::string_view> core_license = {
      {"fceumm", "GPLv2"},      {"snes9x", "Non-commercial"}, {"mupen64plus_next", "GPLv2"},
      {"gambatte", "GPLv2"},    {"mgba", "MPLv2.0"},          {"gw", "zlib"},
      {"mednafen_vb", "GPLv2"}, {"pcsx_rearmed", "GPLv2"}};
  constexpr std::array<std::pair<HostTarget, std::string_view>, 3> hosts = {
      {{kArm, "macarm64"}, {kIntel, "macx64"}, {kWindows, "windowsx64"}}};
  // One running position shared by the core loop and the emulator loop, so the emulator section
  // must start right after entry 24.
  std::size_t at = 0;
  for (const auto& [host, lower] : hosts) {
    for (std::string_view core : cores) {
      const EmulatorPackage& package = (*list)[at++];
      // One core on one host has a different id suffix and version from the other 23 core
      // packages.
      const bool exception = core == "mednafen_vb" && host == kWindows;
      SCOPED_TRACE(package.id);
      EXPECT_EQ(package.id,
                std::string(core) + "-" + std::string(lower) + (exception ? "-1.22.2" : "-20261011"));
      EXPECT_EQ(package.name, core);
      EXPECT_EQ(package.version, exception ? "stable-1.22.2" : "buildbot-2026-10-11");
      EXPECT_EQ(package.targets, Targets{host});
      EXPECT_EQ(package.format, "zip");
      EXPECT_EQ(package.max_expanded_bytes, 134217728u);
      EXPECT_EQ(package.entrypoint,
                std::string(core) + (host == kWindows ? "_libretro.dll" : "_libretro.dylib"));
      EXPECT_TRUE(package.binary_sha256);
      EXPECT_FALSE(package.bundle_root);
      EXPECT_TRUE(package.links.empty());
      EXPECT_EQ(package.license, core_license.at(core));
    }
  }
  for (const GoldenEmulator& golden : golden_emulators()) {
    const EmulatorPackage& package = (*list)[at++];
    SCOPED_TRACE(golden.id);
    EXPECT_EQ(package.id, golden.id);
    EXPECT_EQ(package.name, golden.name);
    EXPECT_EQ(package.version, golden.version);
    EXPECT_EQ(package.targets, golden.targets);
    EXPECT_EQ(package.format, golden.format);
    EXPECT_EQ(package.max_expanded_bytes, golden.budget);
    EXPECT_EQ(package.entrypoint, golden.entrypoint);
    EXPECT_EQ(package.bundle_root,
              golden.bundle_root ? std::optional<std::string>(*golden.bundle_root) : std::nullopt);
    // Every emulator package carries an executable digest except the one named here.
    EXPECT_EQ(package.binary_sha256.has_value(), golden.id != "retroarch-windows-1.22.2");
    EXPECT_EQ(package.links.size(), golden.links);
    // Compares the whole link map, not just its size, so a wrong target text is caught too.
    EXPECT_EQ(package.links, golden_links(golden.id));
    EXPECT_EQ(package.license, golden.license);
  }
  // Runs over all 43 entries, cores included.
  for (const EmulatorPackage& package : *list) {
    SCOPED_TRACE(package.id);
    EXPECT_TRUE(package.url.starts_with("https://"));
    EXPECT_TRUE(is_hex64(package.sha256));
    if (package.binary_sha256) {
      EXPECT_TRUE(is_hex64(*package.binary_sha256));
    }
  }
}

// Until the release files are pinned, every package carries a marked
// placeholder that no real file can match.
TEST(ReviewedPackages, UnpinnedPlaceholdersAreMarked) {
  const auto list = approved_emulator_packages().value();
  const std::string zeros(64, '0');
  for (const EmulatorPackage& package : list) {
    SCOPED_TRACE(package.id);
    EXPECT_EQ(package.url, "https://unpinned.invalid/" + package.id);
    EXPECT_EQ(package.size_bytes, 0u);
    EXPECT_EQ(package.sha256, zeros);
    if (package.binary_sha256) {
      EXPECT_EQ(*package.binary_sha256, zeros);
    }
    EXPECT_EQ(package.observed_at, "UNPINNED");
  }
}

TEST(ReviewedPackages, EveryProfileOnEveryHost) {
  // A profile in this map is served by a core: on each supported host it expects the host's
  // emulator package first and then that core's build for the host.
  const std::map<std::string_view, std::string_view> core_of = {
      {"nes", "fceumm"},           {"fds", "fceumm"},
      {"snes", "snes9x"},          {"sufami", "snes9x"},
      {"n64", "mupen64plus_next"}, {"gb", "gambatte"},
      {"gbc", "gambatte"},         {"gba", "mgba"},
      {"gameandwatch", "gw"},      {"virtualboy", "mednafen_vb"},
      {"psx", "pcsx_rearmed"}};
  struct Standalone {
    std::string_view profile, arm, intel, windows;
  };
  // Standalone profiles give one id per host, and an empty id means that host has no build; two
  // profiles here share one package.
  const std::vector<Standalone> standalone = {
      {"psp", "ppsspp-mac-1.20.4", "ppsspp-mac-1.20.4", "ppsspp-windows-1.20.4"},
      {"nds", "melonds-mac-1.1", "melonds-mac-1.1", "melonds-windows-1.1"},
      {"3ds", "azahar-mac-2126.1.2", "azahar-mac-2126.1.2", "azahar-windows-2126.1.2"},
      {"gamecube", "dolphin-mac-2609", "dolphin-mac-2609", "dolphin-windows-2609"},
      {"wii", "dolphin-mac-2609", "dolphin-mac-2609", "dolphin-windows-2609"},
      {"ps2", "pcsx2-macx64-2.8.2", "pcsx2-macx64-2.8.2", "pcsx2-windows-2.8.2"},
      {"wiiu", "cemu-macx64-2.6", "cemu-macx64-2.6", "cemu-windows-2.6"},
      {"switch", "eden-macarm64-0.2.1", "", "eden-windows-0.2.1"},
      {"ps3", "rpcs3-macarm64-0.0.42-20076-1707d7fc", "rpcs3-macx64-0.0.42-20076-1707d7fc",
       "rpcs3-windows-0.0.42-20076-1707d7fc"},
  };
  auto expected = [&](std::string_view profile_id, HostTarget host) -> std::vector<std::string> {
    // The unsupported host resolves nothing, because resolve_role never searches for it.
    if (host == kNone) return {};
    if (const auto core = core_of.find(profile_id); core != core_of.end()) {
      const std::string lower = host == kArm ? "macarm64" : host == kIntel ? "macx64" : "windowsx64";
      const bool exception = core->second == "mednafen_vb" && host == kWindows;
      return {host == kWindows ? "retroarch-windows-1.22.2" : "retroarch-mac-1.22.2",
              std::string(core->second) + "-" + lower + (exception ? "-1.22.2" : "-20261011")};
    }
    for (const Standalone& row : standalone) {
      if (row.profile != profile_id) continue;
      // A profile whose only Mac package is Intel-only still resolves on Arm through the fallback,
      // while an Arm-only package leaves the Intel column empty, because the fallback runs only
      // from Arm.
      const std::string_view id = host == kArm ? row.arm : host == kIntel ? row.intel : row.windows;
      if (id.empty()) return {};
      return {std::string(id)};
    }
    ADD_FAILURE() << "no expectation for " << profile_id;
    return {};
  };
  std::size_t cases = 0;
  for (const EmulatorProfile& each : all_emulator_profiles()) {
    for (HostTarget host : {kArm, kIntel, kWindows, kNone}) {
      SCOPED_TRACE(std::string(each.id) + " on " + std::string(enum_text(host)));
      const auto want = expected(each.id, host);
      const auto got = profile_emulator_packages(each.id, host);
      ++cases;
      if (want.empty()) {
        ASSERT_FALSE(got);
        // Every expected miss must fail with this code rather than any other error.
        EXPECT_EQ(got.error().code, "PACKAGE_UNAVAILABLE");
      } else {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(ids_of(*got), want);
      }
    }
  }
  // Four hosts times 20 profiles. A profile with no expectation fails through ADD_FAILURE, and
  // adding or removing a profile changes this count.
  EXPECT_EQ(cases, 80u);

  // Every package serves at least one profile somewhere.
  std::set<std::string> used;
  for (const EmulatorProfile& each : all_emulator_profiles())
    for (HostTarget host : {kArm, kIntel, kWindows})
      if (auto got = profile_emulator_packages(each.id, host))
        for (const EmulatorPackage& package : *got) used.insert(package.id);
  // All 43 packages are reached by some profile on some supported host, so no listed package is
  // dead weight.
  EXPECT_EQ(used.size(), 43u);

  const auto unknown = profile_emulator_packages("dreamcast", kArm);
  ASSERT_FALSE(unknown);
  // An unknown profile reports the profile error before any package is considered.
  EXPECT_EQ(unknown.error().code, "PROFILE_UNAVAILABLE");
}

TEST(ReviewedPackages, ApprovedByIdAndHost) {
  struct Case {
    std::string_view id;
    HostTarget host;
    std::string_view code;
  };
  // An Intel-only package fits an Arm Mac but not Windows, an Arm-only one does not fit Intel, the
  // unsupported host fits nothing, and ids must match exactly.
  for (const Case& c : std::initializer_list<Case>{
           {"pcsx2-macx64-2.8.2", kArm, "ok"},
           {"pcsx2-macx64-2.8.2", kIntel, "ok"},
           {"pcsx2-macx64-2.8.2", kWindows, "EMULATOR_ARCHITECTURE"},
           {"eden-macarm64-0.2.1", kIntel, "EMULATOR_ARCHITECTURE"},
           {"eden-macarm64-0.2.1", kArm, "ok"},
           {"retroarch-mac-1.22.2", kNone, "EMULATOR_ARCHITECTURE"},
           {"EDEN-macarm64-0.2.1", kArm, "PACKAGE_UNKNOWN"},
           {"eden-macarm64-0.2.1 ", kArm, "PACKAGE_UNKNOWN"},
           {"", kArm, "PACKAGE_UNKNOWN"},
       }) {
    SCOPED_TRACE(std::string(c.id) + " " + std::string(enum_text(c.host)));
    const auto got = approved(c.id, c.host);
    EXPECT_EQ(got ? std::string("ok") : got.error().code, c.code);
    if (got) {
      EXPECT_EQ(got->id, c.id);
    }
    if (!got && c.code == "EMULATOR_ARCHITECTURE") {
      // The user-facing message is checked word for word.
      EXPECT_EQ(got.error().message, "Este pacote não corresponde a este computador.");
    }
  }
}

std::string package_text(std::string_view id, std::string_view name, std::string_view version,
                         std::string_view targets) {
  // Writes all 16 keys in to_json's order with no spaces, so a package read from this text writes
  // back to the same string.
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"(","version":")" +
         std::string(version) + R"(","targets":)" + std::string(targets) +
         R"(,"url":"https://example.invalid/p","format":"zip","sizeBytes":1,"sha256":"aa","maxExpandedBytes":2,)"
         R"("entrypoint":"e","binarySha256":null,"bundleRoot":null,"links":{},"license":"l","source":"s",)"
         R"("observedAt":"2026-09-28"})";
}

TEST(ReviewedPackages, LookupsFollowTheListTheyAreGiven) {
  // Two PPSSPP builds for one target make the role ambiguous there only.
  const std::string twins = "[" + package_text("a", "PPSSPP", "1.20.4", R"(["windowsX64"])") + "," +
                            package_text("b", "PPSSPP", "1.20.4", R"(["windowsX64","macX64"])") + "]";
  EmulatorOptions options;
  options.reviewed_packages = twins;
  EXPECT_EQ(profile_emulator_packages("psp", kWindows, options).error().code, "PACKAGE_UNAVAILABLE");
  EXPECT_EQ(ids_of(profile_emulator_packages("psp", kIntel, options).value()), std::vector<std::string>{"b"});
  EXPECT_EQ(ids_of(profile_emulator_packages("psp", kArm, options).value()), std::vector<std::string>{"b"});

  // A RetroArch of another version is never chosen; the emulator role fails
  // before the core is looked at.
  const std::string other = "[" + package_text("r", "RetroArch", "1.22.3", R"(["macArm64"])") + "," +
                            package_text("c", "fceumm", "x", R"(["macArm64"])") + "]";
  options.reviewed_packages = other;
  // The profile asks for its emulator at a version the lone entry does not have, so the call fails
  // even though its core is listed.
  EXPECT_EQ(profile_emulator_packages("nes", kArm, options).error().code, "PACKAGE_UNAVAILABLE");
  const std::string right = "[" + package_text("r", "RetroArch", "1.22.2", R"(["macArm64"])") + "," +
                            package_text("c", "fceumm", "x", R"(["macArm64"])") + "]";
  options.reviewed_packages = right;
  EXPECT_EQ(ids_of(profile_emulator_packages("nes", kArm, options).value()),
            (std::vector<std::string>{"r", "c"}));
  // This profile needs a different core; its emulator resolves, but with only one core listed the
  // core role fails.
  EXPECT_EQ(profile_emulator_packages("snes", kArm, options).error().code, "PACKAGE_UNAVAILABLE");

  // A list that cannot be read fails every lookup.
  for (std::string_view broken : {"", "{}", "[1]", "[", R"([{"id":"x"}])"}) {
    SCOPED_TRACE(broken);
    options.reviewed_packages = broken;
    EXPECT_EQ(approved_emulator_packages(options).error().code, "INVALID_DATA");
    EXPECT_EQ(approved("x", kArm, options).error().code, "INVALID_DATA");
    EXPECT_EQ(profile_emulator_packages("psp", kArm, options).error().code, "INVALID_DATA");
  }
  // The profile is checked first, so the broken list left in the options is never reached.
  EXPECT_EQ(profile_emulator_packages("dreamcast", kArm, options).error().code, "PROFILE_UNAVAILABLE");
}

TEST(ReviewedPackages, ReaderIsStrictAndWriterKeepsTheOrder) {
  // The unsupported target is a valid value on read, even though it fits no host.
  const std::string base = package_text("p", "n", "v", R"(["macArm64","unsupported"])");
  const auto read = EmulatorPackage::from_json(json::parse_strict(base).value());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->targets, (Targets{kArm, kNone}));
  EXPECT_FALSE(read->binary_sha256);
  // The written text equals the input byte for byte.
  EXPECT_EQ(json::write(read->to_json()).value(), base);

  // Replaces only the first occurrence of the given text.
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return EmulatorPackage::from_json(json::parse_strict(text).value());
  };
  // Optional keys may be missing.
  EXPECT_TRUE(edited(R"("binarySha256":null,)", ""));
  EXPECT_TRUE(edited(R"("bundleRoot":null,)", ""));
  // Each edit breaks one rule: a required key missing, an unknown key, a negative, fractional or
  // quoted size, a target in the wrong case, targets that are not an array, a link value that is
  // not a string, links that are not an object, or a bundle root that is not a string.
  for (auto [from, to] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {R"("links":{},)", ""},
           {R"("license":"l",)", R"("license":"l","extra":1,)"},
           {R"("sizeBytes":1)", R"("sizeBytes":-1)"},
           {R"("sizeBytes":1)", R"("sizeBytes":1.0)"},
           {R"("sizeBytes":1)", R"("sizeBytes":"1")"},
           {R"("targets":["macArm64","unsupported"])", R"("targets":["MacArm64"])"},
           {R"("targets":["macArm64","unsupported"])", R"("targets":"macArm64")"},
           {R"("links":{})", R"("links":{"a":1})"},
           {R"("links":{})", R"("links":[])"},
           {R"("bundleRoot":null)", R"("bundleRoot":1)"},
       }) {
    SCOPED_TRACE(std::string(from) + " -> " + std::string(to));
    EXPECT_FALSE(edited(from, to));
  }
  // An array is not an object, so the reader refuses it before reading any key.
  EXPECT_FALSE(EmulatorPackage::from_json(json::Value::array()));

  // The package without an executable digest, written out.
  const auto windows = approved("retroarch-windows-1.22.2", kWindows).value();
  const std::string written = json::write(windows.to_json()).value();
  EXPECT_NE(written.find(R"("binarySha256":null,"bundleRoot":null,"links":{},)"), std::string::npos);
  EXPECT_TRUE(written.starts_with(R"({"id":"retroarch-windows-1.22.2","name":"RetroArch","version":"1.22.2",)"
                                  R"("targets":["windowsX64"],"url":)"));

  // Links come out in byte order whatever order they went in.
  EmulatorPackage linked = *read;
  linked.links = {{"b", "1"}, {"B", "2"}, {"a", "3"}};
  // Uppercase letters come before lowercase in byte order, so the order is B, then a, then b.
  EXPECT_NE(json::write(linked.to_json()).value().find(R"("links":{"B":"2","a":"3","b":"1"})"),
            std::string::npos);
}

}  // namespace
}  // namespace launcher
