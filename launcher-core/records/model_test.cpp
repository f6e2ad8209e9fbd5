/*
 * Tests the catalog records: reading and validating the server's snapshot, the JSON written for
 * the records the commands return, reading and validating the page request, and the size buckets.
 * valid_snapshot builds a tree that passes every rule. Each table row changes one thing in a fresh
 * copy, and snapshot_outcome runs the text through parse and then validate. The expected code
 * therefore shows which stage must catch the break: INVALID_DATA for reading, INVALID_SNAPSHOT for
 * a broken rule. The streaming test checks that the whole-text reader, the block reader and
 * from_json agree on every record.
 */
#include "records/model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "records/search.hpp"

namespace launcher {
namespace {

using SnapshotChange = std::function<void(json::Value&)>;

// All twenty slugs in kConsoleSlugs order and two games, matching gameCount 2, so any single
// change in a case is the only thing that can fail.
json::Value valid_snapshot() {
  json::Value consoles = json::Value::array();
  for (auto slug : kConsoleSlugs) {
    json::Value c = json::Value::object();
    c["slug"] = slug;
    c["name"] = "Console " + std::string(slug);
    // psx, psp, ps2 and ps3 become playstation; every other slug, 3ds included, is nintendo.
    c["family"] = slug.starts_with("ps") ? "playstation" : "nintendo";
    c["block"] = 1;
    c["emulator"] = "RetroArch";
    c["expectedWithUrl"] = 3;
    consoles.push_back(c);
  }
  auto game = [](std::string id, std::string name, std::string slug) {
    json::Value g = json::Value::object();
    g["id"] = id;
    g["name"] = name;
    // The key comes from the same normalize the rules compare against. "Pokémon Stadium"
    // decomposes, loses its accent and is lowered to "pokemon stadium", which is why the stale
    // case "pokémon stadium" must fail.
    g["searchKey"] = search::normalize(name);
    g["consoleSlug"] = slug;
    g["reportedSizeBytes"] = 1024;
    g["coverUrl"] = "https://covers.example/x.png";
    g["hasSourceUrl"] = true;
    g["sourceStatus"] = "candidate";
    g["compatibility"] = "verified";
    g["active"] = true;
    return g;
  };
  json::Value games = json::Value::array();
  games.push_back(game("0f8fad5b-d9cb-469f-a165-70867728950e", "Pokémon Stadium", "n64"));
  games.push_back(game("7c9e6679-7425-40de-944b-e07fc1f90ae7", "Super Mario World", "snes"));
  json::Value s = json::Value::object();
  s["schemaVersion"] = 1;
  // Sixty-four lowercase hex digits, the shape is_lower_hex_digest accepts; the "revision upper"
  // and "revision 63" rows each break one half of it.
  s["revision"] = std::string(64, 'a');
  s["gameCount"] = 2;
  s["consoles"] = consoles;
  s["games"] = games;
  return s;
}

// Reads the text the way synchronisation does: parse, then validate.
std::string snapshot_outcome(const json::Value& snapshot) {
  // Going through dump and the text parser tests the same path synchronisation takes, not the tree
  // reader.
  auto read = CatalogSnapshot::parse(snapshot.dump());
  if (!read) return read.error().code;
  auto valid = read->validate();
  return valid ? "ok" : valid.error().code;
}

TEST(CatalogSnapshot, OneRowPerBrokenRule) {
  struct Case {
    std::string name;
    SnapshotChange mutate;
    std::string expected;
  };
  // Returns a reference, so lambdas edit the first game in place.
  auto g0 = [](json::Value& s) -> json::Value& { return s["games"][0]; };
  const std::vector<Case> cases = {
      {"valid", [](json::Value&) {}, "ok"},
      {"schema 2", [](json::Value& s) { s["schemaVersion"] = 2; }, "INVALID_SNAPSHOT"},
      {"gameCount off", [](json::Value& s) { s["gameCount"] = 3; }, "INVALID_SNAPSHOT"},
      {"revision upper", [](json::Value& s) { s["revision"] = std::string(64, 'A'); }, "INVALID_SNAPSHOT"},
      {"revision 63", [](json::Value& s) { s["revision"] = std::string(63, 'a'); }, "INVALID_SNAPSHOT"},
      {"consoles reversed", [](json::Value& s) { std::reverse(s["consoles"].begin(), s["consoles"].end()); },
       "ok"},
      {"ps3 twice, nes missing", [](json::Value& s) { s["consoles"][0]["slug"] = "ps3"; },
       "INVALID_SNAPSHOT"},
      {"21 consoles",
       [](json::Value& s) {
         // A copy of the first console with a slug outside kConsoleSlugs, giving 21 entries.
         auto extra = s["consoles"][0];
         extra["slug"] = "dreamcast";
         s["consoles"].push_back(extra);
       },
       "INVALID_SNAPSHOT"},
      {"console name empty", [](json::Value& s) { s["consoles"][3]["name"] = ""; }, "INVALID_SNAPSHOT"},
      {"console name blank", [](json::Value& s) { s["consoles"][3]["name"] = " "; }, "ok"},
      {"block 0", [](json::Value& s) { s["consoles"][3]["block"] = 0; }, "INVALID_SNAPSHOT"},
      {"block 4", [](json::Value& s) { s["consoles"][3]["block"] = 4; }, "INVALID_SNAPSHOT"},
      {"block 256", [](json::Value& s) { s["consoles"][3]["block"] = 256; }, "INVALID_DATA"},
      {"expectedWithUrl negative", [](json::Value& s) { s["consoles"][3]["expectedWithUrl"] = -1; },
       "INVALID_DATA"},
      {"unknown family", [](json::Value& s) { s["consoles"][3]["family"] = "sega"; }, "INVALID_DATA"},
      {"id upper", [g0](json::Value& s) { g0(s)["id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, "ok"},
      {"id duplicate ignoring case",
       [g0](json::Value& s) { s["games"][1]["id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
       "INVALID_SNAPSHOT"},
      {"id braces", [g0](json::Value& s) { g0(s)["id"] = "{0f8fad5b-d9cb-469f-a165-70867728950e}"; },
       "INVALID_SNAPSHOT"},
      {"id without hyphens", [g0](json::Value& s) { g0(s)["id"] = "0f8fad5bd9cb469fa16570867728950e"; },
       "INVALID_SNAPSHOT"},
      {"name blanks",
       [g0](json::Value& s) {
         // A no-break space is White_Space, so normalize yields the empty key given here. The key
         // then matches, and only the name rule can reject this game.
         g0(s)["name"] = " \u00a0 ";
         g0(s)["searchKey"] = "";
       },
       "INVALID_SNAPSHOT"},
      {"name 1024 é",
       [g0](json::Value& s) {
         std::string name;
         // Each "é" is two UTF-8 bytes, so 1024 of them make 2048 bytes; this row and the next pin
         // the boundary between 1024 and 1025.
         for (int i = 0; i < 1024; ++i) name += "é";
         g0(s)["name"] = name;
         // The key is recomputed, so only the length rule can decide the outcome.
         g0(s)["searchKey"] = search::normalize(name);
       },
       "ok"},
      {"name 1025 é",
       [g0](json::Value& s) {
         std::string name;
         for (int i = 0; i < 1025; ++i) name += "é";
         g0(s)["name"] = name;
         g0(s)["searchKey"] = search::normalize(name);
       },
       "INVALID_SNAPSHOT"},
      {"searchKey stale", [g0](json::Value& s) { g0(s)["searchKey"] = "pokémon stadium"; },
       "INVALID_SNAPSHOT"},
      {"unknown console", [g0](json::Value& s) { g0(s)["consoleSlug"] = "NES"; }, "INVALID_SNAPSHOT"},
      {"source but missing", [g0](json::Value& s) { g0(s)["sourceStatus"] = "missing"; }, "INVALID_SNAPSHOT"},
      {"no source but candidate", [g0](json::Value& s) { g0(s)["hasSourceUrl"] = false; },
       "INVALID_SNAPSHOT"},
      {"no source and missing",
       [g0](json::Value& s) {
         // Of the three rows pairing hasSourceUrl with sourceStatus, only false with "missing" is
         // accepted.
         g0(s)["hasSourceUrl"] = false;
         g0(s)["sourceStatus"] = "missing";
       },
       "ok"},
      {"size 0", [g0](json::Value& s) { g0(s)["reportedSizeBytes"] = 0; }, "INVALID_SNAPSHOT"},
      {"size null", [g0](json::Value& s) { g0(s)["reportedSizeBytes"] = nullptr; }, "ok"},
      {"size absent", [g0](json::Value& s) { g0(s).erase("reportedSizeBytes"); }, "ok"},
      {"size 2^53-1", [g0](json::Value& s) { g0(s)["reportedSizeBytes"] = kMaxSafeInteger; }, "ok"},
      {"size 2^53", [g0](json::Value& s) { g0(s)["reportedSizeBytes"] = kMaxSafeInteger + 1; },
       "INVALID_SNAPSHOT"},
      {"size fraction", [g0](json::Value& s) { g0(s)["reportedSizeBytes"] = 1.5; }, "INVALID_DATA"},
      {"cover capitals", [g0](json::Value& s) { g0(s)["coverUrl"] = "HTTPS://x/y.png"; }, "INVALID_SNAPSHOT"},
      {"cover http", [g0](json::Value& s) { g0(s)["coverUrl"] = "http://x/y.png"; }, "ok"},
      {"cover ftp", [g0](json::Value& s) { g0(s)["coverUrl"] = "ftp://x/y.png"; }, "INVALID_SNAPSHOT"},
      {"cover empty", [g0](json::Value& s) { g0(s)["coverUrl"] = ""; }, "INVALID_SNAPSHOT"},
      {"cover absent", [g0](json::Value& s) { g0(s).erase("coverUrl"); }, "ok"},
      {"unknown game key", [g0](json::Value& s) { g0(s)["rating"] = 5; }, "INVALID_DATA"},
      {"active null", [g0](json::Value& s) { g0(s)["active"] = nullptr; }, "INVALID_DATA"},
      {"unknown snapshot key", [](json::Value& s) { s["extra"] = 1; }, "INVALID_DATA"},
      {"consoles missing", [](json::Value& s) { s.erase("consoles"); }, "INVALID_DATA"},
  };
  // A fresh tree for every row keeps earlier mutations from leaking into later ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows show reading and rules split: block 256 does not fit the uint8 field and fails reading,
    // while 0 and 4 read and fail validation. 2^53 reads as uint64 but exceeds kMaxSafeInteger.
    json::Value snapshot = valid_snapshot();
    c.mutate(snapshot);
    EXPECT_EQ(snapshot_outcome(snapshot), c.expected);
  }
}

// Both faults must be caught while reading the text, before any tree reaches validation.
TEST(CatalogSnapshot, RepeatedKeyAndTrailingTextAreInvalidData) {
  std::string text = valid_snapshot().dump();
  EXPECT_EQ(CatalogSnapshot::parse(text + " x").error().code, "INVALID_DATA");
  // Inserted right after the opening brace, this adds a second schemaVersion with the same value
  // 1, so only the repetition can make it fail.
  text.insert(1, "\"schemaVersion\":1,");
  EXPECT_EQ(CatalogSnapshot::parse(text).error().code, "INVALID_DATA");
}

// The text as an answer arrives: in blocks of `size` bytes.
std::vector<std::string> in_blocks(std::string_view text, std::size_t size) {
  // The last block is shorter when `size` does not divide the length; empty text gives no blocks.
  std::vector<std::string> blocks;
  for (std::size_t at = 0; at < text.size(); at += size) blocks.emplace_back(text.substr(at, size));
  return blocks;
}

TEST(CatalogSnapshot, ReadingRecordByRecordGivesWhatTheWholeTreeGives) {
  const json::Value valid = valid_snapshot();
  auto read = CatalogSnapshot::parse(valid.dump());
  auto whole = CatalogSnapshot::from_json(valid);
  ASSERT_TRUE(read && whole);
  EXPECT_EQ(read->games, whole->games);
  EXPECT_EQ(read->consoles, whole->consoles);
  EXPECT_EQ(read->revision, whole->revision);
  EXPECT_EQ(read->game_count, whole->game_count);
  // Each mutation breaks the structure rather than a rule, so all three readers must fail, and
  // both text readers with exactly invalid_data.
  for (const SnapshotChange& mutate : std::initializer_list<SnapshotChange>{
           [](json::Value& s) { s["games"] = json::Value::object(); },
           [](json::Value& s) { s["games"] = nullptr; },
           [](json::Value& s) { s.erase("games"); },
           [](json::Value& s) { s["games"][1]["extra"] = 1; },
           [](json::Value& s) { s["games"].push_back(3); },
           [](json::Value& s) { s["consoles"][0] = json::Value::array(); },
           [](json::Value& s) { s["extra"] = json::Value::array(); },
       }) {
    json::Value broken = valid;
    mutate(broken);
    SCOPED_TRACE(broken.dump().substr(0, 200));
    EXPECT_EQ(CatalogSnapshot::parse(broken.dump()).error(), errors::invalid_data());
    // Five-byte blocks cut keys, numbers and strings across block boundaries, testing that the
    // block reader carries partial tokens over.
    EXPECT_EQ(CatalogSnapshot::parse(in_blocks(broken.dump(), 5)).error(), errors::invalid_data());
    EXPECT_FALSE(CatalogSnapshot::from_json(broken).has_value());
  }
  auto blocks = CatalogSnapshot::parse(in_blocks(valid.dump(), 5));
  ASSERT_TRUE(blocks) << blocks.error();
  EXPECT_EQ(blocks->games, whole->games);
  EXPECT_EQ(blocks->consoles, whole->consoles);
  EXPECT_EQ(blocks->revision, whole->revision);
  EXPECT_EQ(blocks->game_count, whole->game_count);
}

// Every key is written in field order, with absent optionals as null; LibraryGame writes the
// game's keys first, then its own.
TEST(CatalogRecords, WriteEveryKeyInOrderWithNulls) {
  CatalogGame game;
  game.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  game.name = "Zelda";
  game.search_key = "zelda";
  game.console_slug = "nes";
  LibraryGame library{game, true, false, std::nullopt};
  EXPECT_EQ(
      json::write(library.to_json()).value(),
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Zelda","searchKey":"zelda","consoleSlug":"nes",)"
      R"("reportedSizeBytes":null,"coverUrl":null,"hasSourceUrl":false,"sourceStatus":"missing",)"
      R"("compatibility":"untested","active":true,"favorite":true,"installed":false,"lastPlayedAt":null})");
  // Reading the written tree back must give an equal record, defaults included.
  EXPECT_EQ(CatalogGame::from_json(game.to_json()).value(), game);

  // Block 2 and expectedWithUrl 7 differ from the defaults, so the round trip below checks that
  // every field is carried.
  ConsoleDefinition console{"3ds", "Nintendo 3DS", Family::nintendo, 2, "Azahar", 7};
  EXPECT_EQ(json::write(ConsoleSummary{console, 5, 4}.to_json()).value(),
            R"({"slug":"3ds","name":"Nintendo 3DS","family":"nintendo","block":2,"emulator":"Azahar",)"
            R"("expectedWithUrl":7,"total":5,"withSourceUrl":4})");
  EXPECT_EQ(ConsoleDefinition::from_json(console.to_json()).value(), console);

  EXPECT_EQ(json::write(SyncResult{false, CatalogState{}}.to_json()).value(),
            R"({"changed":false,"state":{"revision":null,"syncedAt":null,"total":0,"withSourceUrl":0}})");
  // A default page writes page 1 and pageSize 1, the member defaults.
  EXPECT_EQ(json::write(GamePage{}.to_json()).value(),
            R"({"totalBytes":0,"items":[],"total":0,"page":1,"pageSize":1})");
}

TEST(CatalogQuery, ReadsBothEncodings) {
  // The object form may leave out every optional key; only page and pageSize must be present.
  auto object = CatalogQuery::from_json(json::parse_strict(R"({"page":1,"pageSize":24})").value());
  ASSERT_TRUE(object.has_value());
  EXPECT_FALSE(object->query || object->family || object->sort || object->favorites_only);
  // The array form needs all ten positions, with null for the eight optionals.
  auto array =
      CatalogQuery::from_json(json::parse_strict("[null,null,null,null,null,null,null,null,1,24]").value());
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->page_size, 24u);

  auto full = CatalogQuery::from_json(
      json::parse_strict(
          R"(["mario","nintendo","snes",true,false,"available","huge","recently-played",2,10])")
          .value());
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->family, Family::nintendo);
  EXPECT_EQ(full->installation, InstallationFilter::available);
  EXPECT_EQ(full->size, SizeFilter::huge);
  EXPECT_EQ(full->sort, SortOrder::recently_played);

  // Rejected in turn: pageSize missing, an unknown key, a repeated key, a negative page, a page of
  // 2^32 that overflows uint32, an unknown sort name, a number where a bool belongs, and arrays of
  // nine and eleven values.
  for (std::string_view bad :
       {R"({"page":1})", R"({"page":1,"pageSize":24,"extra":null})", R"({"page":1,"pageSize":24,"page":2})",
        R"({"page":-1,"pageSize":24})", R"({"page":4294967296,"pageSize":24})",
        R"({"page":1,"pageSize":24,"sort":"name"})", R"({"page":1,"pageSize":24,"favoritesOnly":1})",
        "[null,null,null,null,null,null,null,1,24]", "[null,null,null,null,null,null,null,null,null,1,24]"}) {
    SCOPED_TRACE(bad);
    // and_then passes the parsed tree to from_json, so a failure at either stage ends up in
    // `read`.
    auto read = json::parse_strict(bad).and_then(CatalogQuery::from_json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, "INVALID_DATA");
  }
}

TEST(CatalogQuery, Validation) {
  struct Case {
    std::string name;
    std::function<void(CatalogQuery&)> mutate;
    bool ok;
  };
  std::string cedillas100, cedillas101;
  // Each "ç" is two bytes, so 100 of them are 200 bytes and still pass. Because 102 ASCII
  // characters fail, the 100 limit counts characters, not bytes, and blanks at the ends count too.
  for (int i = 0; i < 100; ++i) cedillas100 += "ç";
  cedillas101 = cedillas100 + "ç";
  const std::vector<Case> cases = {
      {"defaults", [](CatalogQuery&) {}, true},
      {"pageSize 0", [](CatalogQuery& q) { q.page_size = 0; }, false},
      {"pageSize 101", [](CatalogQuery& q) { q.page_size = 101; }, false},
      {"pageSize 100", [](CatalogQuery& q) { q.page_size = 100; }, true},
      {"page 0", [](CatalogQuery& q) { q.page = 0; }, false},
      {"page 1000000", [](CatalogQuery& q) { q.page = 1'000'000; }, true},
      {"page 1000001", [](CatalogQuery& q) { q.page = 1'000'001; }, false},
      {"100 ç", [&](CatalogQuery& q) { q.query = cedillas100; }, true},
      {"101 ç", [&](CatalogQuery& q) { q.query = cedillas101; }, false},
      {"100 letters and 2 blanks", [](CatalogQuery& q) { q.query = " " + std::string(100, 'a') + " "; },
       false},
      {"empty query", [](CatalogQuery& q) { q.query = ""; }, true},
      {"NES", [](CatalogQuery& q) { q.console_slug = "NES"; }, false},
      {"nes", [](CatalogQuery& q) { q.console_slug = "nes"; }, true},
      {"empty slug", [](CatalogQuery& q) { q.console_slug = ""; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Page 1 and pageSize 24 form a valid base, so each row tests a single rule: pageSize 1 to
    // 100, page 1 to 1,000,000, and the slug spelled exactly as in kConsoleSlugs.
    CatalogQuery query;
    query.page = 1;
    query.page_size = 24;
    c.mutate(query);
    auto valid = query.validate();
    EXPECT_EQ(valid.has_value(), c.ok);
    if (!valid) {
      // Every failing rule gives the same invalid_query error.
      EXPECT_EQ(valid.error(), invalid_query());
    }
  }
}

TEST(SizeBuckets, AreHalfOpen) {
  // 104,857,600 is 100 × 1024 × 1024. Small's upper bound equals medium's lower bound, so with
  // half-open buckets a game of exactly that size is medium.
  EXPECT_EQ(size_bounds(SizeFilter::small).upper, 104'857'600u);
  EXPECT_EQ(size_bounds(SizeFilter::medium).lower, 104'857'600u);
  EXPECT_FALSE(size_bounds(SizeFilter::huge).upper.has_value());
  EXPECT_FALSE(size_bounds(SizeFilter::small).lower.has_value());
}

}  // namespace
}  // namespace launcher
