/*
 * Checks the profile table against an expected table written out by hand and against literal JSON
 * text. expected_rows restates every console's fields, expected_json rebuilds the JSON from those
 * rows, and the tests compare both with what all_emulator_profiles and profile produce. Further
 * tests pin the text names and numeric order of EmulatorKind, exact-byte lookup and its error, and
 * rules that hold across rows, such as which kinds are experimental and which profiles carry
 * system files.
 */
#include "emulators/emulator_profiles.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "records/model.hpp"

namespace launcher {
namespace {

// Owns its lists as vectors so each row can be written inline; a profile has at most one note, so
// a single optional string is enough.
struct ProfileRow {
  std::string_view slug;
  EmulatorKind kind;
  // The expected JSON text of kind, checked apart from the enum value so that a wrong name is
  // caught.
  std::string_view kind_text;
  std::string_view version;
  std::optional<std::string_view> core;
  std::vector<std::string_view> extensions;
  std::vector<SystemFile> system_files;
  // nullopt for the twelve basic rows, which have no input notes.
  std::optional<std::string_view> note;
  bool experimental;
};

// Written out independently of the table in the module, in console order.
const std::vector<ProfileRow>& expected_rows() {
  // A function-local static, built once on first use and then shared by every test.
  static const std::vector<ProfileRow> rows = {
      {"nes",
       EmulatorKind::retro_arch,
       "retroArch",
       "1.22.2",
       "fceumm",
       {"nes", "unf", "unif"},
       {},
       {},
       false},
      {"fds",
       EmulatorKind::retro_arch,
       "retroArch",
       "1.22.2",
       "fceumm",
       {"fds"},
       {{"disksys.rom", 8192, "ca30b50f880eb660a320674ed365ef7a"}},
       {},
       false},
      {"snes",
       EmulatorKind::retro_arch,
       "retroArch",
       "1.22.2",
       "snes9x",
       {"sfc", "smc", "swc", "fig"},
       {},
       {},
       false},
      {"sufami",
       EmulatorKind::retro_arch,
       "retroArch",
       "1.22.2",
       "snes9x",
       {"st"},
       {{"STBIOS.bin", 262144, "d3a44ba7d42a74d3ac58cb9c14c6a5ca"}},
       {},
       false},
      {"n64",
       EmulatorKind::retro_arch,
       "retroArch",
       "1.22.2",
       "mupen64plus_next",
       {"n64", "z64", "v64"},
       {},
       {},
       false},
      {"gb", EmulatorKind::retro_arch, "retroArch", "1.22.2", "gambatte", {"gb"}, {}, {}, false},
      {"gbc", EmulatorKind::retro_arch, "retroArch", "1.22.2", "gambatte", {"gbc", "gb"}, {}, {}, false},
      {"gba", EmulatorKind::retro_arch, "retroArch", "1.22.2", "mgba", {"gba"}, {}, {}, false},
      {"gameandwatch", EmulatorKind::retro_arch, "retroArch", "1.22.2", "gw", {"mgw"}, {}, {}, false},
      {"virtualboy", EmulatorKind::retro_arch, "retroArch", "1.22.2", "mednafen_vb", {"vb"}, {}, {}, false},
      {"psx",
       EmulatorKind::retro_arch,
       "retroArch",
       "1.22.2",
       "pcsx_rearmed",
       {"cue", "chd", "pbp", "m3u", "iso", "img", "exe"},
       {},
       {},
       false},
      {"psp",
       EmulatorKind::ppsspp,
       "ppsspp",
       "1.20.4",
       {},
       {"iso", "cso", "chd", "pbp", "elf"},
       {},
       {},
       false},
      {"nds",
       EmulatorKind::melon_ds,
       "melonDs",
       "1.1",
       {},
       {"nds", "srl"},
       {},
       "Jogos podem exigir toque na tela inferior e microfone. Configure essas entradas no melonDS.",
       false},
      {"3ds",
       EmulatorKind::azahar,
       "azahar",
       "2126.1.2",
       {},
       {"cci", "cxi", "3ds", "3dsx", "app", "elf", "axf", "zcci", "zcxi", "z3dsx"},
       {},
       "Jogos podem exigir toque, microfone e movimento. Configure essas entradas no Azahar.",
       false},
      {"gamecube",
       EmulatorKind::dolphin,
       "dolphin",
       "2609",
       {},
       {"iso", "gcm", "rvz", "gcz", "ciso", "dol", "elf"},
       {},
       "Configure o controle de GameCube no Dolphin; acessórios exigidos variam por jogo.",
       false},
      {"wii",
       EmulatorKind::dolphin,
       "dolphin",
       "2609",
       {},
       {"iso", "wbfs", "rvz", "gcz", "ciso", "dol", "elf"},
       {},
       "Jogos podem exigir Wii Remote, apontador, movimento e Nunchuk. Um gamepad genérico não cobre todas "
       "essas "
       "entradas.",
       false},
      {"ps2",
       EmulatorKind::pcsx2,
       "pcsx2",
       "2.8.2",
       {},
       {"iso", "bin", "chd", "cso", "gz", "elf"},
       {},
       "Configure os controles e cartões de memória no PCSX2.",
       false},
      {"wiiu",
       EmulatorKind::cemu,
       "cemu",
       "2.6",
       {},
       {"rpx", "wud", "wux", "wua", "elf"},
       {},
       "Jogos podem exigir tela de toque e movimento do Wii U GamePad. Configure o perfil de entrada no "
       "Cemu.",
       true},
      {"switch",
       EmulatorKind::eden,
       "eden",
       "0.2.1",
       {},
       {"xci", "nsp", "nro", "nso", "nca"},
       {},
       "Jogos podem exigir toque, movimento e controles separados. Configure essas entradas no Eden.",
       true},
      {"ps3",
       EmulatorKind::rpcs3,
       "rpcs3",
       "0.0.42-20076-1707d7fc",
       {},
       {"bin", "elf", "self"},
       {},
       "Jogos podem exigir movimento ou pressão analógica dos botões. Revise o perfil de controle no RPCS3.",
       true},
  };
  return rows;
}

// Copies a span into a vector so gtest can compare it with == and print it on failure.
std::vector<std::string_view> as_vector(std::span<const std::string_view> texts) {
  return {texts.begin(), texts.end()};
}

// Rebuilds the expected object key by key in the same order as EmulatorProfile::to_json. The
// written texts then compare equal only if both the key order and every value agree.
json::Value expected_json(const ProfileRow& row) {
  json::Value out = json::Value::object();
  out["id"] = std::string(row.slug);
  out["consoleSlug"] = std::string(row.slug);
  out["kind"] = std::string(row.kind_text);
  out["version"] = std::string(row.version);
  out["coreName"] = row.core ? json::Value(std::string(*row.core)) : json::Value(nullptr);
  out["extensions"] = json::Value::array();
  for (auto e : row.extensions) out["extensions"].push_back(std::string(e));
  out["systemFiles"] = json::Value::array();
  for (const auto& f : row.system_files)
    out["systemFiles"].push_back(
        {{"name", std::string(f.name)}, {"sizeBytes", f.size_bytes}, {"md5", std::string(f.md5)}});
  // runtimeValidated is false for every profile, so the row does not store it.
  out["runtimeValidated"] = false;
  out["inputNotes"] = json::Value::array();
  // An absent note leaves inputNotes as [], which is what the basic profiles must produce.
  if (row.note) out["inputNotes"].push_back(std::string(*row.note));
  out["experimental"] = row.experimental;
  return out;
}

TEST(EmulatorProfiles, EveryConsoleInSlugOrderWithItsFields) {
  const auto profiles = all_emulator_profiles();
  const auto& rows = expected_rows();
  // Both sizes are asserted first, so the index loop cannot go out of bounds on either side.
  ASSERT_EQ(profiles.size(), 20u);
  ASSERT_EQ(rows.size(), 20u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ProfileRow& row = rows[i];
    const EmulatorProfile& p = profiles[i];
    SCOPED_TRACE(std::string(row.slug));
    // Checks the id against the model's slug list as well as the hand-written row, so all three
    // agree.
    EXPECT_EQ(p.id, kConsoleSlugs[i]);
    EXPECT_EQ(p.id, row.slug);
    EXPECT_EQ(p.console_slug, p.id);
    EXPECT_EQ(p.kind, row.kind);
    EXPECT_EQ(p.version, row.version);
    EXPECT_EQ(p.core_name, row.core);
    // Core is present exactly for retro_arch, checked from the profile alone and not from the row.
    EXPECT_EQ(p.core_name.has_value(), p.kind == EmulatorKind::retro_arch);
    EXPECT_EQ(as_vector(p.extensions), row.extensions);
    EXPECT_EQ(std::vector<SystemFile>(p.system_files.begin(), p.system_files.end()), row.system_files);
    EXPECT_FALSE(p.runtime_validated);
    // One note for standalone kinds and none for basic kinds, whatever the row says.
    EXPECT_EQ(p.input_notes.size(), is_standalone_kind(p.kind) ? 1u : 0u);
    std::vector<std::string_view> notes;
    if (row.note) notes.push_back(*row.note);
    EXPECT_EQ(as_vector(p.input_notes), notes);
    EXPECT_EQ(p.experimental, row.experimental);
  }
}

TEST(EmulatorProfiles, JsonOfEveryProfileHasItsKeysInOrder) {
  const auto profiles = all_emulator_profiles();
  const auto& rows = expected_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].slug));
    // Both writes are checked before they are dereferenced, and the comparison is of serialised
    // text, which includes key order.
    const auto written = json::write(profiles[i].to_json());
    const auto expected = json::write(expected_json(rows[i]));
    ASSERT_TRUE(written && expected);
    EXPECT_EQ(*written, *expected);
  }
}

TEST(EmulatorProfiles, JsonTextsWrittenOut) {
  struct Case {
    std::string_view id;
    std::string_view text;
  };
  // Literal text pins the exact serialisation for four cases: a basic row with a system file, the
  // ppsspp row with a null coreName, an experimental row, and a plain standalone row whose note
  // has non-ASCII text.
  for (auto c : std::initializer_list<Case>{
           {"fds",
            R"({"id":"fds","consoleSlug":"fds","kind":"retroArch","version":"1.22.2","coreName":"fceumm",)"
            R"("extensions":["fds"],"systemFiles":[{"name":"disksys.rom","sizeBytes":8192,)"
            R"("md5":"ca30b50f880eb660a320674ed365ef7a"}],"runtimeValidated":false,"inputNotes":[],)"
            R"("experimental":false})"},
           {"psp",
            R"({"id":"psp","consoleSlug":"psp","kind":"ppsspp","version":"1.20.4","coreName":null,)"
            R"("extensions":["iso","cso","chd","pbp","elf"],"systemFiles":[],"runtimeValidated":false,)"
            R"("inputNotes":[],"experimental":false})"},
           {"wiiu",
            R"({"id":"wiiu","consoleSlug":"wiiu","kind":"cemu","version":"2.6","coreName":null,)"
            R"("extensions":["rpx","wud","wux","wua","elf"],"systemFiles":[],"runtimeValidated":false,)"
            R"("inputNotes":["Jogos podem exigir tela de toque e movimento do Wii U GamePad. )"
            R"(Configure o perfil de entrada no Cemu."],"experimental":true})"},
           {"gamecube",
            R"({"id":"gamecube","consoleSlug":"gamecube","kind":"dolphin","version":"2609","coreName":null,)"
            R"("extensions":["iso","gcm","rvz","gcz","ciso","dol","elf"],"systemFiles":[],)"
            R"("runtimeValidated":false,"inputNotes":["Configure o controle de GameCube no Dolphin; )"
            R"(acessórios exigidos variam por jogo."],"experimental":false})"},
       }) {
    SCOPED_TRACE(std::string(c.id));
    // Goes through profile rather than the list, so this also checks that lookup returns the same
    // data.
    auto found = profile(c.id);
    ASSERT_TRUE(found);
    auto written = json::write(found->to_json());
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.text);
  }
}

TEST(EmulatorProfiles, KindsAsTextInDeclarationOrder) {
  const std::vector<std::string_view> names = {"retroArch", "ppsspp", "melonDs", "azahar", "dolphin",
                                               "pcsx2",     "cemu",   "eden",    "rpcs3"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Casting the indices 0 to 8 checks that the declared numeric values follow the order of the
    // names.
    const auto kind = static_cast<EmulatorKind>(i);
    SCOPED_TRACE(std::string(names[i]));
    EXPECT_EQ(enum_to_json(kind), json::Value(std::string(names[i])));
    EXPECT_EQ(enum_from_text<EmulatorKind>(names[i]), kind);
    // Only indices 0 and 1 are basic, which matches the <= ppsspp comparison in is_basic_kind.
    EXPECT_EQ(is_basic_kind(kind), i < 2);
    EXPECT_EQ(is_standalone_kind(kind), i >= 2);
  }
}

TEST(EmulatorProfiles, LookupBySlugIsExact) {
  // Every model slug must resolve, and to a profile carrying that same id.
  for (std::string_view slug : kConsoleSlugs) {
    SCOPED_TRACE(std::string(slug));
    auto found = profile(slug);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, slug);
  }
  // Other case, surrounding whitespace, the empty string, a trailing newline and near-miss slugs
  // must all fail with the same error.
  for (std::string_view id : {"NES", " nes", "nes ", "", "Nes", "nes\n", "3DS", "gamecube2", "ps4"}) {
    SCOPED_TRACE(std::string(id));
    auto found = profile(id);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(),
              LauncherError::make("PROFILE_UNAVAILABLE",
                                  "Este console ainda não tem um perfil de execução disponível."));
  }
  // A slug with a NUL after it is another id, not a prefix match.
  EXPECT_FALSE(profile(std::string_view("nes\0", 4)));
}

// Rules that must hold across all profiles, whatever the data in each row.
TEST(EmulatorProfiles, RulesAcrossRows) {
  const auto profiles = all_emulator_profiles();
  std::size_t with_system_files = 0;
  for (const auto& p : profiles) {
    SCOPED_TRACE(std::string(p.id));
    // experimental must be true exactly for the cemu, eden and rpcs3 kinds.
    EXPECT_EQ(p.experimental,
              p.kind == EmulatorKind::cemu || p.kind == EmulatorKind::eden || p.kind == EmulatorKind::rpcs3);
    if (!p.system_files.empty()) {
      ++with_system_files;
      EXPECT_EQ(p.system_files.size(), 1u);
      // A profile with system files has exactly one and must be fds or sufami; the count after the
      // loop then requires both.
      EXPECT_TRUE(p.id == "fds" || p.id == "sufami");
    }
    for (std::string_view e : p.extensions) {
      EXPECT_FALSE(e.empty());
      EXPECT_EQ(e.find('.'), std::string_view::npos);
      // Extensions must be non-empty, have no dot and use no upper-case ASCII letters.
      for (char c : e) EXPECT_FALSE(c >= 'A' && c <= 'Z');
    }
  }
  EXPECT_EQ(with_system_files, 2u);

  const auto gamecube = profile("gamecube").value();
  const auto wii = profile("wii").value();
  // gamecube and wii share an emulator kind and version but must have different notes.
  EXPECT_EQ(gamecube.kind, wii.kind);
  EXPECT_EQ(gamecube.version, wii.version);
  EXPECT_NE(as_vector(gamecube.input_notes), as_vector(wii.input_notes));
  // Each list collects the extensions missing from the other profile; the only difference allowed
  // is gcm for gamecube and wbfs for wii.
  std::vector<std::string_view> only_gamecube, only_wii;
  for (auto e : gamecube.extensions)
    if (std::find(wii.extensions.begin(), wii.extensions.end(), e) == wii.extensions.end())
      only_gamecube.push_back(e);
  for (auto e : wii.extensions)
    if (std::find(gamecube.extensions.begin(), gamecube.extensions.end(), e) == gamecube.extensions.end())
      only_wii.push_back(e);
  EXPECT_EQ(only_gamecube, std::vector<std::string_view>{"gcm"});
  EXPECT_EQ(only_wii, std::vector<std::string_view>{"wbfs"});
}

}  // namespace
}  // namespace launcher
