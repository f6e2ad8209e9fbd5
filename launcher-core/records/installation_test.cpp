/*
 * Tests the JSON records of an installation. The file receipt is read either as objects or as
 * three-value arrays, and only the object form is written. An Installation is written with every
 * key in field order, and reading it back gives an equal value. Missing, unknown and wrongly typed
 * keys are refused, and equality compares every field. A repeated key is expected to fail in
 * parse_strict itself, so from_json is not reached in that case.
 */
#include "records/installation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/store_fixtures.hpp"

namespace launcher {
namespace {

TEST(InstalledFileJson, ReadsObjectOrArrayAndRefusesTheRest) {
  const std::string digest(64, 'a');
  struct Case {
    std::string text;
    bool ok;
  };
  // Each text is a whole receipt. The first two give the same file in object form and in array
  // form. After them come a missing sha256, an unknown extra key, a two-value array and text left
  // after the closing bracket.
  for (const auto& [text, ok] : std::vector<Case>{
           {R"([{"path":"a","sizeBytes":1,"sha256":")" + digest + R"("}])", true},
           {R"([["a",1,")" + digest + R"("]])", true},
           {R"([{"path":"a","sizeBytes":1}])", false},
           {R"([{"path":"a","sizeBytes":1,"sha256":"x","extra":1}])", false},
           {R"([["a",1]])", false},
           {R"([] x)", false},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(installed_files_from_json_text(text).has_value(), ok);
  }
  // Only the object form is written, compact, with the keys in path, sizeBytes, sha256 order.
  const std::vector<InstalledFile> files = {{"a/b", 3, digest}};
  EXPECT_EQ(installed_files_to_json_text(files).value(),
            R"([{"path":"a/b","sizeBytes":3,"sha256":")" + digest + R"("}])");
}

// A fresh value on each call, so the equality test can compare two values built separately. Its
// relativePath follows installations/{gameId}/{jobId}, with game_id(7) in the job place. Its
// timestamp has a non-zero fraction, .5, which is kept in the written text.
Installation sample_installation() {
  Installation installation;
  installation.game_id = testing::game_id(1);
  installation.manifest = testing::make_manifest(installation.game_id);
  installation.revision = installation.manifest.revision;
  installation.relative_path = "installations/" + installation.game_id + "/" + testing::game_id(7);
  installation.files = {{"file-1.bin", 1000, std::string(64, 'c')}};
  installation.installed_at = "2024-05-02T03:04:05.5+00:00";
  return installation;
}

TEST(InstallationJson, WritesEveryKeyInOrderAndReadsItBack) {
  const Installation installation = sample_installation();
  const std::string text = json::write(installation.to_json()).value();
  const std::string manifest = installation.manifest.to_json_text().value();
  // The expected text fixes the key order gameId, revision, manifest, relativePath, files,
  // installedAt, and holds the manifest's own JSON text unchanged.
  EXPECT_EQ(text, R"({"gameId":")" + installation.game_id + R"(","revision":")" + installation.revision +
                      R"(","manifest":)" + manifest + R"(,"relativePath":")" + installation.relative_path +
                      R"(","files":[{"path":"file-1.bin","sizeBytes":1000,"sha256":")" +
                      std::string(64, 'c') + R"("}],"installedAt":"2024-05-02T03:04:05.5+00:00"})");
  // The round trip goes through parse_strict, the same strict parser that stored text meets.
  EXPECT_EQ(Installation::from_json(json::parse_strict(text).value()).value(), installation);
}

TEST(InstallationJson, RefusesAMissingUnknownOrRepeatedKey) {
  const json::Value good = sample_installation().to_json();
  // Each case copies the good record and drops exactly one key, so only that key can cause the
  // refusal.
  const auto without = [&](const char* key) {
    json::Value value = good;
    value.erase(key);
    return value;
  };
  json::Value extra = good;
  extra["extra"] = 1;
  json::Value wrong_files = good;
  wrong_files["files"] = "none";
  for (const json::Value& value :
       {without("gameId"), without("files"), without("installedAt"), extra, wrong_files}) {
    SCOPED_TRACE(json::write(value).value());
    // All five cases must fail with the same invalid_data error, whatever the cause.
    EXPECT_EQ(Installation::from_json(value).error(), errors::invalid_data());
  }
  const std::string text = json::write(good).value();
  // Drops the closing brace and appends a second "revision" key, then expects the parser to refuse
  // the text.
  const std::string repeated = text.substr(0, text.size() - 1) + R"(,"revision":"x"})";
  EXPECT_FALSE(json::parse_strict(repeated).has_value());
}

TEST(InstallationJson, EqualityLooksAtEveryField) {
  const Installation base = sample_installation();
  // Six copies, each differing from the base in one field. changed[4] alters a digest inside the
  // file list, which checks the element-by-element comparison.
  std::vector<Installation> changed(6, base);
  changed[0].game_id = testing::game_id(2);
  changed[1].revision = std::string(64, 'f');
  changed[2].manifest.entrypoint = "other.bin";
  changed[3].relative_path += "x";
  changed[4].files[0].sha256 = std::string(64, 'd');
  changed[5].installed_at = "2024-05-02T03:04:05.6+00:00";
  for (const Installation& other : changed) EXPECT_NE(other, base);
  // Two samples built separately compare equal, so each inequality above comes from the changed
  // field alone.
  EXPECT_EQ(sample_installation(), base);
}

}  // namespace
}  // namespace launcher
