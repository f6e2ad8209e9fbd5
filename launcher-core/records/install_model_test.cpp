/*
 * Tests the manifest rules, round-tripping and equality, the job writer, and the address and path
 * rules. Manifest rows start from valid_manifest, apply one mutation and pass through parse and
 * then validate, so each row expects the code of the first stage that fails. That code is a
 * reading error such as INVALID_DATA or one of validate's own codes. The address and path tables
 * check pass or fail, and that every failure equals the rule's single error.
 */
#include "records/install_model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace launcher {
namespace {

// 64 lowercase hex characters, which the digest rule accepts. Rows needing a bad digest build an
// upper-case one.
const std::string kDigest(64, 'b');

// Each artifact has all six keys, size 100, kDigest and an https address built from the file name,
// so it passes validate on its own.
json::Value artifact(std::string id, std::string file_name, std::string format = "zip") {
  json::Value a = json::Value::object();
  a["id"] = id;
  a["url"] = "https://files.example/" + file_name;
  a["fileName"] = file_name;
  a["format"] = format;
  a["sizeBytes"] = 100;
  a["sha256"] = kDigest;
  return a;
}

// Both base artifacts are zip, so the entrypoint "Game.m3u" need not match any file name.
json::Value valid_manifest() {
  json::Value m = json::Value::object();
  m["schemaVersion"] = 1;
  m["gameId"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m["consoleSlug"] = "psx";
  m["revision"] = std::string(64, 'c');
  m["artifacts"] =
      json::Value::array({artifact("disc-1", "Game (Disc 1).zip"), artifact("disc-2", "Game (Disc 2).zip")});
  m["entrypoint"] = "Game.m3u";
  m["maxExpandedBytes"] = 1'000'000;
  return m;
}

// Returns "ok", or the code of the parse failure, or else of the validate failure.
std::string manifest_outcome(const json::Value& manifest) {
  auto read = InstallManifest::parse(manifest.dump());
  if (!read) return read.error().code;
  auto valid = read->validate();
  return valid ? "ok" : valid.error().code;
}

TEST(InstallManifest, OneRowPerBrokenRule) {
  struct Case {
    std::string name;
    std::function<void(json::Value&)> mutate;
    std::string expected;
  };
  // Returns a reference so each mutation edits the manifest in place.
  auto a0 = [](json::Value& m) -> json::Value& { return m["artifacts"][0]; };
  // Replaces the artifacts with a single raw file so that the raw entrypoint rule applies.
  auto raw_single = [](json::Value& m, std::string entry) {
    m["artifacts"] = json::Value::array({artifact("rom", "rom.nes", "raw")});
    m["entrypoint"] = entry;
  };
  // Ids a0, a1 and so on, with names f0.zip, f1.zip and so on, are all distinct, so only the count
  // rule can fail.
  auto with_artifacts = [](json::Value& m, std::size_t count) {
    m["artifacts"] = json::Value::array();
    for (std::size_t i = 0; i < count; ++i)
      m["artifacts"].push_back(artifact("a" + std::to_string(i), "f" + std::to_string(i) + ".zip"));
  };
  // Each emoji is a surrogate pair, so 128 of them make 256 UTF-16 code units (512 bytes).
  std::string astral128;
  for (int i = 0; i < 128; ++i) astral128 += "😀";
  // Rows breaking a reading rule expect INVALID_DATA; the rest expect validate's codes. For
  // example, schemaVersion 256 does not fit uint8, while 2 does and then fails validate.
  const std::vector<Case> cases = {
      {"valid", [](json::Value&) {}, "ok"},
      {"game id not a uuid", [](json::Value& m) { m["gameId"] = "x"; }, "INVALID_MANIFEST"},
      {"game id upper", [](json::Value& m) { m["gameId"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, "ok"},
      {"schema 2", [](json::Value& m) { m["schemaVersion"] = 2; }, "INVALID_MANIFEST"},
      {"schema 256", [](json::Value& m) { m["schemaVersion"] = 256; }, "INVALID_DATA"},
      {"slug", [](json::Value& m) { m["consoleSlug"] = "PSX"; }, "INVALID_MANIFEST"},
      {"revision upper", [](json::Value& m) { m["revision"] = std::string(64, 'C'); }, "INVALID_MANIFEST"},
      {"no artifacts", [&](json::Value& m) { with_artifacts(m, 0); }, "INVALID_MANIFEST"},
      {"32 artifacts", [&](json::Value& m) { with_artifacts(m, 32); }, "ok"},
      {"33 artifacts", [&](json::Value& m) { with_artifacts(m, 33); }, "INVALID_MANIFEST"},
      {"max 0", [](json::Value& m) { m["maxExpandedBytes"] = 0; }, "INVALID_MANIFEST"},
      {"max 2^38", [](json::Value& m) { m["maxExpandedBytes"] = kMaxExpandedBytes; }, "ok"},
      {"max 2^38+1", [](json::Value& m) { m["maxExpandedBytes"] = kMaxExpandedBytes + 1; },
       "INVALID_MANIFEST"},
      {"entrypoint ..", [](json::Value& m) { m["entrypoint"] = "../x"; }, "INVALID_INSTALLATION_PATH"},
      {"id repeated", [a0](json::Value& m) { a0(m)["id"] = "disc-2"; }, "INVALID_MANIFEST"},
      {"id leading hyphen", [a0](json::Value& m) { a0(m)["id"] = "-disc"; }, "INVALID_MANIFEST"},
      {"id capital", [a0](json::Value& m) { a0(m)["id"] = "Disc"; }, "INVALID_MANIFEST"},
      {"id trailing hyphen", [a0](json::Value& m) { a0(m)["id"] = "disc-"; }, "ok"},
      {"id 64", [a0](json::Value& m) { a0(m)["id"] = std::string(64, 'a'); }, "ok"},
      {"id 65", [a0](json::Value& m) { a0(m)["id"] = std::string(65, 'a'); }, "INVALID_MANIFEST"},
      {"names equal ignoring case",
       [](json::Value& m) {
         // These differ only in case and are caught by the lowered-name set.
         m["artifacts"][0]["fileName"] = "Game.bin";
         m["artifacts"][1]["fileName"] = "game.BIN";
       },
       "INVALID_MANIFEST"},
      {"name with slash", [a0](json::Value& m) { a0(m)["fileName"] = "a/b.zip"; }, "INVALID_MANIFEST"},
      {"name 255 ascii", [a0](json::Value& m) { a0(m)["fileName"] = std::string(251, 'n') + ".zip"; }, "ok"},
      {"name 256 code units", [&](json::Value& m) { a0(m)["fileName"] = astral128; }, "INVALID_MANIFEST"},
      {"name empty", [a0](json::Value& m) { a0(m)["fileName"] = ""; }, "INVALID_INSTALLATION_PATH"},
      {"name device", [a0](json::Value& m) { a0(m)["fileName"] = "aux.zip"; }, "INVALID_INSTALLATION_PATH"},
      {"size 0", [a0](json::Value& m) { a0(m)["sizeBytes"] = 0; }, "INVALID_MANIFEST"},
      {"size null", [a0](json::Value& m) { a0(m)["sizeBytes"] = nullptr; }, "ok"},
      {"size missing", [a0](json::Value& m) { a0(m).erase("sizeBytes"); }, "INVALID_DATA"},
      {"sha null", [a0](json::Value& m) { a0(m)["sha256"] = nullptr; }, "ok"},
      {"sha missing", [a0](json::Value& m) { a0(m).erase("sha256"); }, "INVALID_DATA"},
      {"sha upper", [a0](json::Value& m) { a0(m)["sha256"] = std::string(64, 'B'); }, "INVALID_MANIFEST"},
      {"url http", [a0](json::Value& m) { a0(m)["url"] = "http://files.example/x"; }, "INVALID_ARTIFACT_URL"},
      {"unknown format", [a0](json::Value& m) { a0(m)["format"] = "tar"; }, "INVALID_DATA"},
      {"unknown key", [a0](json::Value& m) { a0(m)["mirror"] = "x"; }, "INVALID_DATA"},
      {"sizes sum to 2^53",
       [](json::Value& m) {
         // 2^52 + 2^52 = 2^53, one more than the largest accepted total.
         m["artifacts"][0]["sizeBytes"] = std::uint64_t{1} << 52;
         m["artifacts"][1]["sizeBytes"] = std::uint64_t{1} << 52;
       },
       "INVALID_MANIFEST"},
      {"sizes sum to 2^53-1",
       [](json::Value& m) {
         // Sums to exactly 2^53 - 1, the largest total that passes.
         m["artifacts"][0]["sizeBytes"] = std::uint64_t{1} << 52;
         m["artifacts"][1]["sizeBytes"] = (std::uint64_t{1} << 52) - 1;
       },
       "ok"},
      {"raw entry matches", [&](json::Value& m) { raw_single(m, "rom.nes"); }, "ok"},
      {"raw entry case differs", [&](json::Value& m) { raw_single(m, "ROM.nes"); }, "INVALID_MANIFEST"},
  };
  // Each row starts from a fresh valid manifest, so mutations never combine.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value manifest = valid_manifest();
    c.mutate(manifest);
    EXPECT_EQ(manifest_outcome(manifest), c.expected);
  }
}

TEST(InstallManifest, EqualityIsByteExactAndRoundTrips) {
  // from_json does not run validate; the second read goes through the written text.
  auto first = InstallManifest::from_json(valid_manifest()).value();
  auto again = InstallManifest::parse(first.to_json_text().value()).value();
  EXPECT_EQ(first, again);
  // Equal manifests also write identical text.
  EXPECT_EQ(first.to_json_text().value(), again.to_json_text().value());
  // Dropping a digest breaks equality, since an empty optional equals only another empty one.
  again.artifacts[0].sha256.reset();
  EXPECT_NE(first, again);
  auto renamed = first;
  // The entrypoint compares case-sensitively.
  renamed.entrypoint = "game.m3u";
  EXPECT_NE(first, renamed);
}

TEST(DownloadJob, WritesKeysInOrder) {
  // Aggregate order follows the fields: id, game_id, status, downloaded_bytes, total_bytes,
  // bytes_per_second, error.
  DownloadJob job{"j", "g", DownloadStatus::error, 5, std::nullopt, 0, LauncherError::make("X", "falhou")};
  EXPECT_EQ(json::write(job.to_json()).value(),
            R"({"id":"j","gameId":"g","status":"error","downloadedBytes":5,"totalBytes":null,)"
            R"("bytesPerSecond":0,"error":{"code":"X","message":"falhou"}})");
  EXPECT_EQ(enum_from_text<DownloadStatus>("canceled"), DownloadStatus::canceled);
  EXPECT_EQ(enum_text(ArtifactFormat::sevenz), "7z");
}

TEST(ValidateArtifactUrl, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The prefix is 10 ASCII characters, so the padded strings are exactly 8192 and 8193 code units.
  const std::string long_prefix = "https://h/";
  // Among the rows, "127.1" is accepted as loopback but "localhost." is not. Surrounding spaces
  // are accepted, an empty fragment is refused and an empty query is allowed.
  for (const auto& [text, ok] : std::vector<Case>{
           {"", false},
           {long_prefix + std::string(8192 - long_prefix.size(), 'a'), true},
           {long_prefix + std::string(8193 - long_prefix.size(), 'a'), false},
           {"HTTPS://H/a", true},
           {"http://127.0.0.1:8080/x", true},
           {"http://[::1]/x", true},
           {"http://localhost/x", true},
           {"http://127.1/x", true},
           {"http://localhost./x", false},
           {"http://example.com/x", false},
           {"ftp://h/x", false},
           {"https://user@h/x", false},
           {"https://:pw@h/x", false},
           {"https://h/x#", false},
           {"https://h/x#f", false},
           {"https://h/x?y=1", true},
           {"https://h/x?", true},
           {"/x", false},
           {"  https://h/x  ", true},
       }) {
    SCOPED_TRACE(text.substr(0, 60));
    auto checked = validate_artifact_url(text);
    EXPECT_EQ(checked.has_value(), ok);
    if (!checked) {
      // Every refusal is the same INVALID_ARTIFACT_URL error.
      EXPECT_EQ(checked.error(), invalid_artifact_url());
    }
  }
  // The returned address has its scheme and host lowered.
  EXPECT_EQ(validate_artifact_url("HTTPS://H/a").value().href(), "https://h/a");
}

TEST(ValidateInstallationPath, RefusesUnsafeComponents) {
  struct Case {
    std::string path;
    bool ok;
  };
  // Among the rows, COM10 and LPT0 are not device names, ".con" has an empty stem, and a leading
  // space passes while a trailing one does not.
  for (const auto& [path, ok] : std::vector<Case>{
           {"a/b/c.iso", true},
           {"", false},
           {"/a", false},
           {"a/", false},
           {"a//b", false},
           {"./a", false},
           {"a/../b", false},
           {"a/.", false},
           {"con.txt", false},
           {"Lpt1", false},
           {"COM¹.bin", false},
           {"aux", false},
           {"dir/nul.tar.gz", false},
           {"COM10", true},
           {"LPT0", true},
           {"console.bin", true},
           {".con", true},
           {"game.", false},
           {"game ", false},
           {" game", true},
           {std::string(255, 'x'), true},
           {std::string(256, 'x'), false},
           {[] {
              // 128 "é" make 256 bytes, over the 255-byte component limit, even though they are
              // only 128 code units.
              std::string s;
              for (int i = 0; i < 128; ++i) s += "é";
              return s;
            }(),
            false},
           {"Poke\u0301mon", false},
           {"Pokémon", true},
           {"a\tb", false},
           {"a:b", false},
           {"a\\b", false},
           {"a|b", false},
           {"a\x7f", false},
           {"\xff", false},
           {"日本語/ゲーム.iso", true},
       }) {
    SCOPED_TRACE(path.substr(0, 40));
    auto checked = validate_installation_path(path);
    EXPECT_EQ(checked.has_value(), ok);
    if (!checked) {
      EXPECT_EQ(checked.error(), invalid_installation_path());
    }
  }
  // Builds exactly 1024 bytes of short components whose final slash is replaced by 'x', so no
  // component is empty. Adding one more byte crosses the limit.
  std::string long_path;
  while (long_path.size() < 1024) long_path += "abcdefg/";
  long_path.resize(1024);
  long_path.back() = 'x';
  EXPECT_TRUE(validate_installation_path(long_path).has_value());
  EXPECT_FALSE(validate_installation_path(long_path + "y").has_value());
}

}  // namespace
}  // namespace launcher
