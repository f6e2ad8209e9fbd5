/*
 * Builds the fixed list of emulator profiles from two constant tables and turns profiles into
 * JSON. One table holds the rows run by retro_arch or ppsspp, the other holds the standalone
 * emulators. all_emulator_profiles appends the basic rows and then the standalone rows, so a
 * profile's index equals its console's index in kConsoleSlugs, and a compile-time check enforces
 * this. profile finds a slug by rebuilding that list and scanning it, and returns
 * PROFILE_UNAVAILABLE when nothing matches. Every string and list in a profile points at constexpr
 * arrays in this file, so the spans it hands out stay valid.
 */
#include "emulators/emulator_profiles.hpp"

#include <algorithm>
#include <string>

#include "records/model.hpp"

namespace launcher {
namespace {

// Shared by every basic row that has a core; the one row without a core gets kPpssppVersion
// instead, chosen in block_one_profiles.
constexpr std::string_view kRetroArchVersion = "1.22.2";
constexpr std::string_view kPpssppVersion = "1.20.4";

// ---- The twelve basic profiles: RetroArch with a core, else PPSSPP ----

struct BasicRow {
  std::string_view slug;
  // A present core selects the retro_arch kind and nullopt selects ppsspp, so this one field
  // decides both kind and version.
  std::optional<std::string_view> core;
  std::span<const std::string_view> extensions;
  // Spans over the constexpr arrays below; an empty {} means the console has no system files.
  std::span<const SystemFile> system_files;
};

constexpr std::string_view kNesExtensions[] = {"nes", "unf", "unif"};
constexpr std::string_view kFdsExtensions[] = {"fds"};
constexpr std::string_view kSnesExtensions[] = {"sfc", "smc", "swc", "fig"};
constexpr std::string_view kSufamiExtensions[] = {"st"};
constexpr std::string_view kN64Extensions[] = {"n64", "z64", "v64"};
constexpr std::string_view kGbExtensions[] = {"gb"};
// The extension gb appears in both the gb and gbc lists, and the order given here is kept in the
// profile.
constexpr std::string_view kGbcExtensions[] = {"gbc", "gb"};
constexpr std::string_view kGbaExtensions[] = {"gba"};
constexpr std::string_view kGameAndWatchExtensions[] = {"mgw"};
constexpr std::string_view kVirtualBoyExtensions[] = {"vb"};
constexpr std::string_view kPsxExtensions[] = {"cue", "chd", "pbp", "m3u", "iso", "img", "exe"};
constexpr std::string_view kPspExtensions[] = {"iso", "cso", "chd", "pbp", "elf"};

// The size is in bytes, so 8'192 is 8 KiB; only fds and sufami carry a system file, and the tests
// check that count.
constexpr SystemFile kFdsSystemFiles[] = {{"disksys.rom", 8'192, "ca30b50f880eb660a320674ed365ef7a"}};
constexpr SystemFile kSufamiSystemFiles[] = {{"STBIOS.bin", 262'144, "d3a44ba7d42a74d3ac58cb9c14c6a5ca"}};

// Row order must equal the first twelve entries of kConsoleSlugs; rows_follow_console_order fails
// the build if it drifts.
constexpr BasicRow kBasicRows[] = {
    {"nes", "fceumm", kNesExtensions, {}},
    {"fds", "fceumm", kFdsExtensions, kFdsSystemFiles},
    {"snes", "snes9x", kSnesExtensions, {}},
    {"sufami", "snes9x", kSufamiExtensions, kSufamiSystemFiles},
    {"n64", "mupen64plus_next", kN64Extensions, {}},
    {"gb", "gambatte", kGbExtensions, {}},
    {"gbc", "gambatte", kGbcExtensions, {}},
    {"gba", "mgba", kGbaExtensions, {}},
    {"gameandwatch", "gw", kGameAndWatchExtensions, {}},
    {"virtualboy", "mednafen_vb", kVirtualBoyExtensions, {}},
    {"psx", "pcsx_rearmed", kPsxExtensions, {}},
    {"psp", std::nullopt, kPspExtensions, {}},
};

// ---- The eight standalone profiles ----

struct StandaloneRow {
  std::string_view slug;
  EmulatorKind kind;
  // Copied through unchanged; gamecube and wii share the same dolphin version text.
  std::string_view version;
  std::span<const std::string_view> extensions;
  // Each row points at a one-element array, giving every standalone profile exactly one note.
  std::span<const std::string_view> input_notes;
};

constexpr std::string_view kNdsExtensions[] = {"nds", "srl"};
constexpr std::string_view k3dsExtensions[] = {"cci", "cxi", "3ds",  "3dsx", "app",
                                               "elf", "axf", "zcci", "zcxi", "z3dsx"};
constexpr std::string_view kGameCubeExtensions[] = {"iso", "gcm", "rvz", "gcz", "ciso", "dol", "elf"};
constexpr std::string_view kWiiExtensions[] = {"iso", "wbfs", "rvz", "gcz", "ciso", "dol", "elf"};
constexpr std::string_view kPs2Extensions[] = {"iso", "bin", "chd", "cso", "gz", "elf"};
constexpr std::string_view kWiiUExtensions[] = {"rpx", "wud", "wux", "wua", "elf"};
constexpr std::string_view kSwitchExtensions[] = {"xci", "nsp", "nro", "nso", "nca"};
constexpr std::string_view kPs3Extensions[] = {"bin", "elf", "self"};

constexpr std::string_view kNdsNotes[] = {
    "Jogos podem exigir toque na tela inferior e microfone. Configure essas entradas no melonDS."};
constexpr std::string_view k3dsNotes[] = {
    "Jogos podem exigir toque, microfone e movimento. Configure essas entradas no Azahar."};
constexpr std::string_view kGameCubeNotes[] = {
    "Configure o controle de GameCube no Dolphin; acessórios exigidos variam por jogo."};
constexpr std::string_view kWiiNotes[] = {
    "Jogos podem exigir Wii Remote, apontador, movimento e Nunchuk. Um gamepad genérico não cobre todas "
    "essas entradas."};
constexpr std::string_view kPs2Notes[] = {"Configure os controles e cartões de memória no PCSX2."};
constexpr std::string_view kWiiUNotes[] = {
    "Jogos podem exigir tela de toque e movimento do Wii U GamePad. Configure o perfil de entrada no Cemu."};
constexpr std::string_view kSwitchNotes[] = {
    "Jogos podem exigir toque, movimento e controles separados. Configure essas entradas no Eden."};
constexpr std::string_view kPs3Notes[] = {
    "Jogos podem exigir movimento ou pressão analógica dos botões. Revise o perfil de controle no RPCS3."};

// Continues kConsoleSlugs from index 12 onward.
constexpr StandaloneRow kStandaloneRows[] = {
    {"nds", EmulatorKind::melon_ds, "1.1", kNdsExtensions, kNdsNotes},
    {"3ds", EmulatorKind::azahar, "2126.1.2", k3dsExtensions, k3dsNotes},
    {"gamecube", EmulatorKind::dolphin, "2609", kGameCubeExtensions, kGameCubeNotes},
    {"wii", EmulatorKind::dolphin, "2609", kWiiExtensions, kWiiNotes},
    {"ps2", EmulatorKind::pcsx2, "2.8.2", kPs2Extensions, kPs2Notes},
    {"wiiu", EmulatorKind::cemu, "2.6", kWiiUExtensions, kWiiUNotes},
    {"switch", EmulatorKind::eden, "0.2.1", kSwitchExtensions, kSwitchNotes},
    {"ps3", EmulatorKind::rpcs3, "0.0.42-20076-1707d7fc", kPs3Extensions, kPs3Notes},
};

// A profile for every console and in the consoles' order, checked while
// compiling, so a console added to the model cannot go without one.
constexpr bool rows_follow_console_order() {
  constexpr std::size_t basic = std::size(kBasicRows);
  // The count is checked first, so the index loop below can never read past the end of either
  // table.
  if (basic + std::size(kStandaloneRows) != kConsoleSlugs.size()) return false;
  for (std::size_t i = 0; i < kConsoleSlugs.size(); ++i) {
    // Indices below basic read kBasicRows and the rest are shifted down; for example, with basic =
    // 12, i = 12 reads kStandaloneRows[0], the nds row.
    const std::string_view slug = i < basic ? kBasicRows[i].slug : kStandaloneRows[i - basic].slug;
    if (slug != kConsoleSlugs[i]) return false;
  }
  return true;
}
// Any missing, extra or reordered row becomes a compile error instead of a wrong profile at run
// time.
static_assert(rows_follow_console_order());

// In the current rows these kinds belong to wiiu, switch and ps3, which are the only profiles
// marked experimental.
constexpr bool experimental_kind(EmulatorKind kind) {
  return kind == EmulatorKind::cemu || kind == EmulatorKind::eden || kind == EmulatorKind::rpcs3;
}

// Appends the twelve basic profiles. Kind and version both follow core.has_value(), so psp alone
// becomes ppsspp with kPpssppVersion. Basic profiles get no input notes, are never experimental
// and are never runtime-validated.
void block_one_profiles(std::vector<EmulatorProfile>& out) {
  for (const BasicRow& row : kBasicRows) {
    const bool retro_arch = row.core.has_value();
    out.push_back(EmulatorProfile{
        .id = row.slug,
        .console_slug = row.slug,
        .kind = retro_arch ? EmulatorKind::retro_arch : EmulatorKind::ppsspp,
        .version = retro_arch ? kRetroArchVersion : kPpssppVersion,
        .core_name = row.core,
        .extensions = row.extensions,
        .system_files = row.system_files,
        .runtime_validated = false,
        .input_notes = {},
        .experimental = false,
    });
  }
}

// Must run after block_one_profiles to keep console order. Standalone profiles never get a core or
// system files, and experimental comes only from experimental_kind.
void append_standalone_profiles(std::vector<EmulatorProfile>& out) {
  for (const StandaloneRow& row : kStandaloneRows) {
    out.push_back(EmulatorProfile{
        .id = row.slug,
        .console_slug = row.slug,
        .kind = row.kind,
        .version = row.version,
        .core_name = std::nullopt,
        .extensions = row.extensions,
        .system_files = {},
        .runtime_validated = false,
        .input_notes = row.input_notes,
        .experimental = experimental_kind(row.kind),
    });
  }
}

// Copies each view into an owned std::string inside a JSON array, keeping the order; an empty span
// yields [].
json::Value text_array(std::span<const std::string_view> texts) {
  json::Value out = json::Value::array();
  for (std::string_view text : texts) out.push_back(std::string(text));
  return out;
}

}  // namespace

// A new error value is built on each call, and the tests compare it by value.
LauncherError profile_unavailable() {
  return LauncherError::make("PROFILE_UNAVAILABLE",
                             "Este console ainda não tem um perfil de execução disponível.");
}

json::Value SystemFile::to_json() const {
  json::Value out = json::Value::object();
  out["name"] = std::string(name);
  out["sizeBytes"] = size_bytes;
  out["md5"] = std::string(md5);
  return out;
}

// Keys are assigned in field order, and the literal-text test shows they are written in that
// order. coreName is written as null rather than left out, and extensions, systemFiles and
// inputNotes are always arrays, possibly empty.
json::Value EmulatorProfile::to_json() const {
  json::Value out = json::Value::object();
  out["id"] = std::string(id);
  out["consoleSlug"] = std::string(console_slug);
  out["kind"] = enum_to_json(kind);
  out["version"] = std::string(version);
  out["coreName"] = core_name ? json::Value(std::string(*core_name)) : json::Value(nullptr);
  out["extensions"] = text_array(extensions);
  json::Value files = json::Value::array();
  for (const SystemFile& file : system_files) files.push_back(file.to_json());
  out["systemFiles"] = std::move(files);
  out["runtimeValidated"] = runtime_validated;
  out["inputNotes"] = text_array(input_notes);
  out["experimental"] = experimental;
  return out;
}

// Reserves one slot per console; the two helpers fill it in console order.
std::vector<EmulatorProfile> all_emulator_profiles() {
  std::vector<EmulatorProfile> out;
  out.reserve(kConsoleSlugs.size());
  block_one_profiles(out);
  append_standalone_profiles(out);
  return out;
}

// Rebuilds all twenty profiles on every lookup and compares ids with ==, so only exact bytes
// match; the matching element is returned as a value from the local vector.
Result<EmulatorProfile> profile(std::string_view id) {
  const auto profiles = all_emulator_profiles();
  const auto found =
      std::find_if(profiles.begin(), profiles.end(), [&](const EmulatorProfile& p) { return p.id == id; });
  if (found == profiles.end()) return fail(profile_unavailable());
  return *found;
}

}  // namespace launcher
