/*
 * Tests CatalogStore on a new SQLite library for each test. It covers applying catalog snapshots,
 * the stored state and per-console counts, favourites, single-game reads, and the paged, filtered
 * and sorted game query with its count and byte sum. The Catalog fixture opens the store in a
 * temporary directory and writes installation and play-session rows with raw SQL. CatalogQueries
 * adds one shared catalog of eight games with favourites, installs and plays. A snapshot must be
 * applied before favourites are set, because set_favorite refuses unknown games. Several tests
 * check the store against a second library or a plain SQL query rather than against fixed lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "store/store.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using testing::game_id;
using testing::make_game;
using testing::make_snapshot;

// Binary units: 50 * kMiB is 52,428,800 bytes and 2 * kGiB is 2,147,483,648, the figures the
// expected byte sums below add up.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// Game 3, listed without a source address, and game 4, sent inactive: the two
// kinds the catalog's counts leave out.
std::pair<CatalogGame, CatalogGame> sourceless_and_inactive() {
  auto without_source = make_game(game_id(3), "Sem fonte", "psx");
  without_source.has_source_url = false;
  without_source.source_status = SourceStatus::missing;
  auto inactive = make_game(game_id(4), "Inativo", "psx");
  inactive.active = false;
  return {std::move(without_source), std::move(inactive)};
}

// Fixture giving each test an empty library in its own temporary directory. store_ is optional
// because a CatalogStore only comes out of open(), which can fail. A fatal ASSERT in SetUp keeps
// the test body from running with store_ empty.
class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = CatalogStore::open(dir_.path() / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
  }

  // Fails the test fatally on error. Every call shares the default synced_at unless given one, and
  // the last state check of StateCountsFollowEveryWriteToTheGames expects that default time.
  void apply(const CatalogSnapshot& snapshot, std::string synced_at = "2024-05-01T10:00:00+00:00") {
    auto applied = store_->apply_snapshot(snapshot, synced_at);
    ASSERT_TRUE(applied) << applied.error();
  }

  // Rows other subsystems own: written here the way they write them.
  void sql(const std::string& text) {
    // Each call opens its own connection, so these rows are visible to the store's later reads.
    // execute() here also runs several statements separated by semicolons, which the trigger setup
    // and the older-build case rely on.
    auto db = store_->connect();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(text)) << text;
  }
  // Only the game id and the last column, installed_at, vary. The presence of this row alone makes
  // an inactive game listable, and recently_installed sorts on its time.
  void install(std::uint64_t n, const std::string& installed_at) {
    sql("INSERT INTO installations VALUES ('" + game_id(n) + "', 'rev', '{}', 'installations/x', '[]', '" +
        installed_at + "')");
  }
  // Writes a finished session that starts and ends at started_at. Without a game it is a
  // configuration session with a NULL game_id, which recently_played must ignore.
  void play(const std::string& session, std::optional<std::uint64_t> n, const std::string& started_at) {
    const std::string game = n ? "'" + game_id(*n) + "'" : "NULL";
    const std::string purpose = n ? "game" : "configuration";
    sql(R"sql(
      INSERT INTO play_sessions(id, game_id, profile_id, started_at, ended_at, status, purpose)
      VALUES (')sql" +
        session + "', " + game + ", 'p', '" + started_at + "', '" + started_at + "', 'finished', '" +
        purpose + "')");
  }

  std::vector<std::uint64_t> ids_of(const GamePage& page) {
    std::vector<std::uint64_t> ids;
    // Recovers the test number by skipping the first 24 characters of each id, the same cut the
    // trigger's substr(new.id, 25) makes in SQL. std::stoull throws if what remains is not a
    // number.
    for (const auto& item : page.items) ids.push_back(std::stoull(item.game.id.substr(24)));
    return ids;
  }

  testing::TempDir dir_;
  std::optional<CatalogStore> store_;
};

// ---- The page query ----

class CatalogQueries : public Catalog {
 protected:
  // Builds the catalog every CatalogQueries test reads. Six games are listed by default: 1, 2, 3,
  // 4 and 8 are active, and 6 is inactive but installed. Game 5 shows up only as an inactive
  // favourite, and game 7 is never listed. Game 3 has no size, so it counts in totals but adds no
  // bytes and falls in no size bucket.
  void SetUp() override {
    Catalog::SetUp();
    // Compared without case, the names sort "game boy advance", "Nintendo 64", "PlayStation",
    // "super nintendo". Byte order would put both capitalised names first.
    auto consoles = testing::all_consoles();
    // Display names whose ASCII case would change the order if it counted.
    for (auto& console : consoles) {
      if (console.slug == "snes") console.name = "super nintendo";
      if (console.slug == "n64") console.name = "Nintendo 64";
      if (console.slug == "psx") console.name = "PlayStation";
      if (console.slug == "gba") console.name = "game boy advance";
    }
    // Takes the game by value and returns the changed copy, so it can wrap make_game inline.
    auto inactive = [](CatalogGame game) {
      game.active = false;
      return game;
    };
    // Game 1 (500,000,000 bytes) and game 8 (100 MiB) land in medium, 50 MiB in small, 2 GiB in
    // large and 10 GiB in huge, as the size cases below expect.
    apply(make_snapshot(
        {
            make_game(game_id(1), "Zelda", "snes", 500 * 1000 * 1000),
            make_game(game_id(2), "Mário", "n64", 50 * kMiB),
            make_game(game_id(3), "MARIO", "psx", std::nullopt),  // same key as 2
            make_game(game_id(4), "Alpha", "gba", 2 * kGiB),
            inactive(make_game(game_id(5), "Beta", "snes", 10 * kGiB)),
            inactive(make_game(game_id(6), "Gamma", "psx", 50 * kMiB)),  // same size as 2
            inactive(make_game(game_id(7), "Delta", "n64", 1)),
            make_game(game_id(8), "100% Mario_Kart!", "snes", 100 * kMiB),  // on the small/medium border
        },
        consoles));
    // Game 5 is favourited while inactive, so favourites_only must list it although the default
    // listing does not.
    ASSERT_TRUE(store_->set_favorite(game_id(1), true));
    ASSERT_TRUE(store_->set_favorite(game_id(5), true));
    ASSERT_TRUE(store_->set_favorite(game_id(3), true));
    // Setting and then clearing leaves game 3 with a favourite row of 0, which must not count as a
    // favourite.
    ASSERT_TRUE(store_->set_favorite(game_id(3), false));
    // Game 6 is installed although inactive, which makes it listable. The three times give
    // recently_installed the order 4, 2, 6.
    install(2, "2024-01-02T00:00:00+00:00");
    install(4, "2024-01-05T00:00:00+00:00");
    install(6, "2024-01-01T00:00:00+00:00");
    // Game 2 has two sessions and only the later start, 2024-03-01, counts. It therefore leads
    // recently_played ahead of 4 (February) and 1 (the running session of January 15).
    play("s1", 2, "2024-03-01T00:00:00+00:00");
    play("s2", 2, "2023-12-01T00:00:00+00:00");
    play("s3", 4, "2024-02-01T00:00:00+00:00");
    play("s4", std::nullopt, "2024-04-01T00:00:00+00:00");  // configuration: never counts
    // A session still running counts as played.
    sql("INSERT INTO play_sessions(id, game_id, profile_id, started_at) VALUES ('s5', '" + game_id(1) +
        "', 'p', '2024-01-15T00:00:00+00:00')");
  }
};

// name_asc compares folded search keys, so "100% mario_kart!" (8) precedes "alpha" (4), and the
// two "mario" games 2 and 3 tie and fall back to id. name_desc reverses the names but still breaks
// that tie by ascending id. Both size orders put sizeless game 3 last and place gamma (6) before
// mario (2) at 50 MiB. The time orders list unplayed or uninstalled games after the rest, by name.
TEST_F(CatalogQueries, FiltersTimesSortOrders) {
  // Every listable game in each order; a filter keeps the order of what it keeps.
  const std::map<SortOrder, std::vector<std::uint64_t>> orders = {
      {SortOrder::name_asc, {8, 4, 5, 6, 2, 3, 1}},
      {SortOrder::name_desc, {1, 2, 3, 6, 5, 4, 8}},
      {SortOrder::size_desc, {5, 4, 1, 8, 6, 2, 3}},
      {SortOrder::size_asc, {6, 2, 8, 1, 4, 5, 3}},
      {SortOrder::console, {4, 2, 6, 3, 8, 5, 1}},
      {SortOrder::recently_played, {2, 4, 1, 8, 5, 6, 3}},
      {SortOrder::recently_installed, {4, 2, 6, 8, 5, 3, 1}},
  };
  struct Case {
    std::string name;
    CatalogQuery query;
    std::set<std::uint64_t> games;
    std::uint64_t total_bytes;
  };
  // Builds a query on page 1 with page size 100, the largest accepted, so every match of a case
  // fits one page. change then sets that case's filters.
  auto q = [](auto change) {
    CatalogQuery query;
    query.page = 1;
    query.page_size = 100;
    change(query);
    return query;
  };
  const auto none = [](CatalogQuery&) {};
  // Each case gives its matches and their byte sum. For example, "no filter" adds 500,000,000 +
  // 52,428,800 + 2,147,483,648 + 52,428,800 + 104,857,600 for games 1, 2, 4, 6 and 8, with game 3
  // adding nothing, which gives 2,857,198,848.
  for (const auto& c : std::vector<Case>{
           {"no filter: active or installed", q(none), {1, 2, 3, 4, 6, 8}, 2'857'198'848},
           {"favourites, inactive ones too",
            q([](auto& x) { x.favorites_only = true; }),
            {1, 5},
            11'237'418'240},
           {"installed only", q([](auto& x) { x.installed_only = true; }), {2, 4, 6}, 2'252'341'248},
           {"installation installed",
            q([](auto& x) { x.installation = InstallationFilter::installed; }),
            {2, 4, 6},
            2'252'341'248},
           {"installation available",
            q([](auto& x) { x.installation = InstallationFilter::available; }),
            {1, 3, 8},
            604'857'600},
           {"family", q([](auto& x) { x.family = Family::playstation; }), {3, 6}, 52'428'800},
           {"console", q([](auto& x) { x.console_slug = "snes"; }), {1, 8}, 604'857'600},
           {"small", q([](auto& x) { x.size = SizeFilter::small; }), {2, 6}, 104'857'600},
           {"medium", q([](auto& x) { x.size = SizeFilter::medium; }), {1, 8}, 604'857'600},
           {"large", q([](auto& x) { x.size = SizeFilter::large; }), {4}, 2'147'483'648},
           {"huge: only an inactive game", q([](auto& x) { x.size = SizeFilter::huge; }), {}, 0},
           {"huge favourites",
            q([](auto& x) {
              // Game 5, at 10 GiB, is the only huge game and it is inactive. Huge alone therefore
              // finds nothing, while huge favourites finds it.
              x.size = SizeFilter::huge;
              x.favorites_only = true;
            }),
            {5},
            10'737'418'240},
           {"search", q([](auto& x) { x.query = "mario"; }), {2, 3, 8}, 157'286'400},
           {"search normalised", q([](auto& x) { x.query = "  MÁRIO "; }), {2, 3, 8}, 157'286'400},
           {"search, family and availability",
            q([](auto& x) {
              // Of the three mario matches only 8 survives: 3 is on psx, outside the Nintendo
              // family, and 2 is installed. That leaves 104,857,600 bytes.
              x.query = "mario";
              x.family = Family::nintendo;
              x.installation = InstallationFilter::available;
            }),
            {8},
            104'857'600},
           {"favourites of one console",
            q([](auto& x) {
              // Both favourites are on snes, and game 5 stays in although inactive because the
              // favourite filter keeps inactive games.
              x.favorites_only = true;
              x.console_slug = "snes";
            }),
            {1, 5},
            11'237'418'240},
       }) {
    for (const auto& [sort, order] : orders) {
      SCOPED_TRACE(c.name + " / " + std::string(enum_text(sort)));
      // c is const, so the sort is set on a copy of its query.
      CatalogQuery query = c.query;
      query.sort = sort;
      auto page = store_->query_games(query);
      ASSERT_TRUE(page) << page.error();
      std::vector<std::uint64_t> expected;
      std::copy_if(order.begin(), order.end(), std::back_inserter(expected),
                   [&](std::uint64_t id) { return c.games.contains(id); });
      EXPECT_EQ(ids_of(*page), expected);
      // total and total_bytes cover every match, not just the page, and must come out the same
      // under all seven orders.
      EXPECT_EQ(page->total, c.games.size());
      EXPECT_EQ(page->total_bytes, c.total_bytes);
    }
  }
}

// Games alike in every key of every order, listed before their ids would
// put them: only the closing id decides between the two of each pair.
TEST_F(Catalog, EveryOrderEndsWithTheId) {
  // Games 4 and 3 share name, console and 7 MiB. Games 2 and 1 share name and console and have no
  // size.
  apply(make_snapshot({make_game(game_id(4), "Mesmo Jogo", "snes", 7 * kMiB),
                       make_game(game_id(3), "Mesmo Jogo", "snes", 7 * kMiB),
                       make_game(game_id(2), "Outro Jogo", "snes"),
                       make_game(game_id(1), "Outro Jogo", "snes")}));
  // One pair ties on present values, the other on absent ones.
  for (const std::uint64_t n : {4, 3}) {
    // Games 3 and 4 also share install and play times. Games 1 and 2 have neither.
    install(n, "2024-01-02T00:00:00+00:00");
    play("s" + std::to_string(n), n, "2024-03-01T00:00:00+00:00");
  }
  // Only name_desc differs: "outro jogo" sorts above "mesmo jogo". Each pair still runs 1 before 2
  // and 3 before 4, so the closing id ascends even when the name descends.
  for (const auto& [sort, order] : std::map<SortOrder, std::vector<std::uint64_t>>{
           {SortOrder::name_asc, {3, 4, 1, 2}},
           {SortOrder::name_desc, {1, 2, 3, 4}},
           {SortOrder::size_desc, {3, 4, 1, 2}},
           {SortOrder::size_asc, {3, 4, 1, 2}},
           {SortOrder::console, {3, 4, 1, 2}},
           {SortOrder::recently_played, {3, 4, 1, 2}},
           {SortOrder::recently_installed, {3, 4, 1, 2}},
       }) {
    SCOPED_TRACE(enum_text(sort));
    CatalogQuery query;
    query.page_size = 100;
    query.sort = sort;
    auto page = store_->query_games(query);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(ids_of(*page), order);
  }
}

TEST_F(CatalogQueries, ReadsEachGamesLocalState) {
  CatalogQuery query;
  query.page_size = 100;
  query.favorites_only = true;
  auto page = store_->query_games(query);
  ASSERT_TRUE(page) << page.error();
  // Under the default name order favourites list beta (5) before zelda (1). Game 3's cleared
  // favourite keeps it out.
  ASSERT_EQ(ids_of(*page), (std::vector<std::uint64_t>{5, 1}));  // "beta", "zelda"
  EXPECT_FALSE(page->items[0].game.active);                      // left the catalog
  EXPECT_TRUE(page->items[0].favorite);
  // Game 1's only session is still running, and its start still becomes last_played_at.
  EXPECT_EQ(page->items[1].last_played_at, "2024-01-15T00:00:00+00:00");

  struct Case {
    std::uint64_t game;
    bool active, favorite, installed;
    std::optional<std::string> last_played_at;
  };
  // get_game reads the same local state as the page query. Game 3 has no session, so its
  // last_played_at is empty, and game 7 shows that get_game finds rows the listing hides.
  for (const auto& c : std::initializer_list<Case>{
           {1, true, true, false, "2024-01-15T00:00:00+00:00"},
           {2, true, false, true, "2024-03-01T00:00:00+00:00"},
           {3, true, false, false, std::nullopt},  // favourite cleared
           {4, true, false, true, "2024-02-01T00:00:00+00:00"},
           {7, false, false, false, std::nullopt},  // never listed, still found
       }) {
    SCOPED_TRACE(c.game);
    auto game = store_->get_game(game_id(c.game));
    ASSERT_TRUE(game) << game.error();
    EXPECT_EQ(game->game.id, game_id(c.game));
    EXPECT_EQ(game->game.active, c.active);
    EXPECT_EQ(game->favorite, c.favorite);
    EXPECT_EQ(game->installed, c.installed);
    EXPECT_EQ(game->last_played_at, c.last_played_at);
  }
  // An unknown id gives game_not_found rather than an empty game.
  EXPECT_EQ(store_->get_game(game_id(99)).error(), game_not_found());
}

TEST_F(CatalogQueries, PagesShareOneCountAndSum) {
  std::vector<std::vector<std::uint64_t>> pages;
  // With page size 2 under the default name order the six listable games split 8 4 | 6 2 | 3 1.
  // Page 4 is empty but still reports the full count and byte sum.
  for (std::uint32_t number = 1; number <= 4; ++number) {
    CatalogQuery query;
    query.page = number;
    query.page_size = 2;
    auto page = store_->query_games(query);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->total, 6u);
    EXPECT_EQ(page->total_bytes, 2'857'198'848u);
    EXPECT_EQ(page->page, number);
    EXPECT_EQ(page->page_size, 2u);
    pages.push_back(ids_of(*page));
  }
  EXPECT_EQ(pages, (std::vector<std::vector<std::uint64_t>>{{8, 4}, {6, 2}, {3, 1}, {}}));

  CatalogQuery last;
  // A page this far out asks for an offset of 99,999,900 rows. It must return no items without
  // failing.
  last.page = 1'000'000;
  last.page_size = 100;
  auto far = store_->query_games(last);
  ASSERT_TRUE(far) << far.error();
  EXPECT_TRUE(far->items.empty());
  EXPECT_EQ(far->total, 6u);
}

// Pages are cut group by group and, past the middle of a group, read from its
// far end. At every page size, the pages of every order must join up to the
// order one plain query over every row gives, ties and absent keys included.
TEST_F(Catalog, PagesJoinUpToThePlainOrder) {
  auto consoles = testing::all_consoles();
  for (auto& console : consoles) {
    // Two consoles whose names differ only in ASCII case share one place.
    if (console.slug == "snes") console.name = "Mesmo Console";
    if (console.slug == "n64") console.name = "MESMO console";
  }
  const char* slugs[] = {"snes", "n64", "psx", "gba"};
  std::vector<CatalogGame> games;
  // For each n the name is "Mesmo Jogo" when n is a multiple of 3, else "Jogo " followed by n mod
  // 5, and the console is slugs[n % 4]. Games 4, 8 and 12 have no size, the rest 1 to 3 MiB, and
  // multiples of 5 are inactive. Game 10, for example, becomes "Jogo 0" on psx with 2 MiB,
  // inactive.
  for (std::uint64_t n = 1; n <= 14; ++n) {
    const std::string name = n % 3 == 0 ? "Mesmo Jogo" : "Jogo " + std::to_string(n % 5);
    std::optional<std::uint64_t> size;
    if (n % 4 != 0) size = (n % 3 + 1) * kMiB;
    auto game = make_game(game_id(n), name, slugs[n % 4], size);
    game.active = n % 5 != 0;
    games.push_back(std::move(game));
  }
  apply(make_snapshot(games, consoles));
  // Favourites 5 and 10 are inactive, so the favourites pass lists games missing from the default
  // pass. Game 5 is also installed, which puts it in the default pass too.
  for (std::uint64_t n : {2, 5, 9, 10, 13}) ASSERT_TRUE(store_->set_favorite(game_id(n), true));
  // Games 5 and 6 share an install time, so recently_installed ties there.
  install(5, "2024-01-02T00:00:00+00:00");
  install(6, "2024-01-02T00:00:00+00:00");
  install(7, "2024-01-03T00:00:00+00:00");
  // Games 3 and 6 share a play time, and for game 10 only the April session counts.
  play("s1", 3, "2024-03-01T00:00:00+00:00");
  play("s2", 6, "2024-03-01T00:00:00+00:00");
  play("s3", 10, "2024-02-01T00:00:00+00:00");
  play("s4", 10, "2024-04-01T00:00:00+00:00");

  // Orders written independently of the store's query. Absent sizes and times go last, NOCASE
  // folds the two console names together, and search_key then id break every tie, so each expected
  // order is fully determined.
  const std::map<SortOrder, std::string> terms = {
      {SortOrder::name_asc, "g.search_key ASC, g.id ASC"},
      {SortOrder::name_desc, "g.search_key DESC, g.id ASC"},
      {SortOrder::size_desc, "g.reported_size_bytes IS NULL, g.reported_size_bytes DESC, g.search_key, g.id"},
      {SortOrder::size_asc, "g.reported_size_bytes IS NULL, g.reported_size_bytes ASC, g.search_key, g.id"},
      {SortOrder::console, "json_extract(c.definition_json,'$.name') COLLATE NOCASE, g.search_key, g.id"},
      {SortOrder::recently_played, "p.played_at IS NULL, p.played_at DESC, g.search_key, g.id"},
      {SortOrder::recently_installed, "i.installed_at IS NULL, i.installed_at DESC, g.search_key, g.id"},
  };
  auto db = store_->connect();
  ASSERT_TRUE(db);
  for (const bool favorites : {false, true}) {
    for (const auto& [sort, order] : terms) {
      SCOPED_TRACE(std::string(enum_text(sort)) + (favorites ? " / favourites" : ""));
      // With ?1 = 0 the WHERE clause keeps games that are active or installed. With ?1 = 1 it
      // keeps every favourite, active or not.
      auto plain = db->prepare(std::string(R"sql(
        SELECT g.id FROM catalog_games g
        JOIN catalog_consoles c ON c.slug=g.console_slug
        LEFT JOIN favorites f ON f.game_id=g.id
        LEFT JOIN installations i ON i.game_id=g.id
        LEFT JOIN (SELECT game_id, MAX(started_at) AS played_at FROM play_sessions
                   WHERE purpose='game' GROUP BY game_id) p ON p.game_id=g.id
        WHERE (?1=0 AND (g.active=1 OR i.game_id IS NOT NULL)) OR (?1=1 AND f.favorite=1)
        ORDER BY )sql") + order);
      ASSERT_TRUE(plain) << plain.error();
      ASSERT_TRUE(plain->bind(1, favorites));
      std::vector<std::uint64_t> expected;
      // value_or(false) ends the loop both at the last row and on a step error. The size check
      // below then catches a query that read too little.
      while (plain->step().value_or(false))
        expected.push_back(std::stoull(plain->text(0).value().substr(24)));
      ASSERT_GT(expected.size(), 3u);
      // Page sizes run up to one past the row count, so the last size puts every row on page one
      // and leaves page two empty.
      for (std::uint32_t size = 1; size <= expected.size() + 1; ++size) {
        SCOPED_TRACE("page size " + std::to_string(size));
        std::vector<std::uint64_t> joined;
        // Reads pages until the first empty one. total must equal the plain count on every page,
        // the empty one included.
        for (std::uint32_t number = 1;; ++number) {
          CatalogQuery query;
          query.page = number;
          query.page_size = size;
          query.sort = sort;
          query.favorites_only = favorites;
          auto page = store_->query_games(query);
          ASSERT_TRUE(page) << page.error();
          ASSERT_EQ(page->total, expected.size());
          if (page->items.empty()) break;
          for (std::uint64_t id : ids_of(*page)) joined.push_back(id);
        }
        EXPECT_EQ(joined, expected);
      }
    }
  }
}

TEST_F(CatalogQueries, RefusesAnInvalidQueryBeforeReading) {
  CatalogQuery query;
  // Page size 100 is accepted elsewhere in these tests, so 101 is the first size refused.
  query.page_size = 101;
  EXPECT_EQ(store_->query_games(query).error(), invalid_query());
  query.page_size = 1;
  // "NES" is refused although "nes" is a console slug in these fixtures, so slugs are not case
  // folded.
  query.console_slug = "NES";
  EXPECT_EQ(store_->query_games(query).error(), invalid_query());
}

TEST_F(Catalog, SearchTakesWildcardsLiterally) {
  apply(make_snapshot({make_game(game_id(1), "100% Mario_Kart!"), make_game(game_id(2), "100 Mario Kart"),
                       make_game(game_id(3), "Mario-Kart"), make_game(game_id(4), "a!b")}));
  struct Case {
    std::string text;
    std::vector<std::uint64_t> games;
  };
  // "!" is checked alone, before a letter and doubled, so it too must match only itself. An empty
  // search filters nothing and keeps name order: "100 mario kart" comes before "100% mario_kart!"
  // because a space sorts before %.
  for (const auto& c : std::initializer_list<Case>{
           {"%", {1}},
           {"_", {1}},
           {"!", {1, 4}},
           {"o_k", {1}},  // not "o k" nor "o-k"
           {"0%", {1}},   // not "100 mario"
           {"!b", {4}},
           {"!!", {}},
           {"", {2, 1, 4, 3}},
       }) {
    SCOPED_TRACE(c.text);
    CatalogQuery query;
    query.query = c.text;
    query.page_size = 100;
    auto page = store_->query_games(query);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(ids_of(*page), c.games);
  }
}

// The sizes of the matching games are summed without integer overflow: SQLite's
// SUM fails once they pass 2^63 together; the sum is exact below 2^53 and held
// at 2^53 - 1 above it.
TEST_F(Catalog, TotalBytesNeverOverflows) {
  constexpr std::uint64_t kMax = kMaxSafeInteger;
  struct Case {
    std::string name;
    std::vector<std::uint64_t> sizes;
    std::uint64_t total_bytes;
  };
  // 1024 * 2^53 is already 2^63. The 1025 copies therefore sum to 2^63 + 2^53 - 1025, past the
  // largest SQLite integer, 2^63 - 1.
  std::vector<std::uint64_t> past_int64(1025, kMax);  // 1025 * (2^53 - 1) > 2^63
  // Traces: 2^52 + (2^52 - 3) + 1 is 2^53 - 2, one under the bound. (kMax - 6) + 3 is kMax - 3, an
  // odd sum that must come out exact. kMax + 1 and anything larger is held at kMax.
  for (const auto& c : std::vector<Case>{
           {"one largest", {kMax}, kMax},
           {"exactly the bound", {kMax - 1, 1}, kMax},
           {"just below", {1ull << 52, (1ull << 52) - 3, 1}, kMax - 1},
           {"odd sum below", {kMax - 6, 3}, kMax - 3},
           {"one past", {kMax, 1}, kMax},
           {"past the signed 64-bit range", past_int64, kMax},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<CatalogGame> games;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      games.push_back(make_game(game_id(i + 1), "Jogo " + std::to_string(i), "snes", c.sizes[i]));
    // Game 5000 has no size, so total is one more than the sizes and the bytes are unchanged. Each
    // new snapshot deactivates the earlier case's games it leaves out, so their sizes drop out of
    // later sums.
    games.push_back(make_game(game_id(5000), "Sem tamanho", "snes"));
    apply(make_snapshot(games));
    CatalogQuery query;
    query.page_size = 10;
    // Checked under a name order and a size order, so the sum must not depend on the sort.
    for (SortOrder sort : {SortOrder::name_asc, SortOrder::size_desc}) {
      query.sort = sort;
      auto page = store_->query_games(query);
      ASSERT_TRUE(page) << page.error();
      EXPECT_EQ(page->total_bytes, c.total_bytes);
      EXPECT_EQ(page->total, c.sizes.size() + 1);
    }
  }
  // The catalog the last case left really does overflow an integer sum.
  auto db = store_->connect();
  ASSERT_TRUE(db);
  // The active rows now hold the 1025 large sizes. SQLite's integer SUM raises an overflow error,
  // so step() yields an error rather than a row.
  auto sum = db->prepare("SELECT SUM(reported_size_bytes) FROM catalog_games WHERE active=1");
  ASSERT_TRUE(sum);
  EXPECT_FALSE(sum->step());
}

// ---- Snapshot, state, consoles, favourites ----

TEST_F(Catalog, NewDatabaseIsEmpty) {
  // With no snapshot applied, state() gives a default CatalogState, and a default query succeeds
  // with zero count and bytes instead of failing.
  auto state = store_->state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, CatalogState{});
  EXPECT_TRUE(store_->list_consoles().value().empty());
  CatalogQuery query;
  auto page = store_->query_games(query);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 0u);
  EXPECT_EQ(page->total_bytes, 0u);
}

TEST_F(Catalog, ApplyingASnapshotReplacesTheCatalog) {
  auto [without_source, sent_inactive] = sourceless_and_inactive();
  // The last argument sets the revision, which the state reports as 64 copies of that character.
  // Games 1, 2 and 3 are active, and of those 1 and 2 have a source, giving the counts 3 and 2.
  auto first = make_snapshot(
      {make_game(game_id(1), "Um"), make_game(game_id(2), "Dois", "gba"), without_source, sent_inactive},
      testing::all_consoles(), 'a');
  auto applied = store_->apply_snapshot(first, "2024-05-01T10:00:00+00:00");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, (CatalogState{std::string(64, 'a'), "2024-05-01T10:00:00+00:00", 3, 2}));
  EXPECT_EQ(store_->state().value(), *applied);
  EXPECT_FALSE(store_->get_game(game_id(4)).value().game.active);

  auto consoles = store_->list_consoles();
  ASSERT_TRUE(consoles) << consoles.error();
  // All 20 fixture consoles are listed, even those without games. The list is in slug text order,
  // so "3ds", starting with a digit, comes first.
  ASSERT_EQ(consoles->size(), 20u);
  EXPECT_EQ(consoles->front().console.slug, "3ds");  // text order of the slugs
  EXPECT_EQ(consoles->back().console.slug, "wiiu");
  for (const auto& summary : *consoles) {
    SCOPED_TRACE(summary.console.slug);
    // total counts a console's active games and with_source_url the active ones with a source. psx
    // holds sourceless game 3 and inactive game 4, which gives 1 and 0.
    const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counts = {
        {"snes", {1, 1}}, {"gba", {1, 1}}, {"psx", {1, 0}}};
    const auto found = counts.find(summary.console.slug);
    const auto expected =
        found == counts.end() ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : found->second;
    EXPECT_EQ(summary.total, expected.first);
    EXPECT_EQ(summary.with_source_url, expected.second);
    EXPECT_EQ(summary.console.name, "Console " + summary.console.slug);
  }

  // Game 2 leaves the catalog: counted no more, found still, listed no more.
  ASSERT_TRUE(store_->set_favorite(game_id(2), true));
  // Game 2 is favourited and then left out of this snapshot, so it keeps its last data but becomes
  // inactive. The state drops to 1 active game with 1 source.
  auto second = make_snapshot({make_game(game_id(1), "Um renomeado")}, testing::all_consoles(), 'b');
  apply(second, "2024-05-02T10:00:00+00:00");
  EXPECT_EQ(store_->state().value(), (CatalogState{std::string(64, 'b'), "2024-05-02T10:00:00+00:00", 1, 1}));
  auto gone = store_->get_game(game_id(2));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->game.active);
  EXPECT_EQ(gone->game.name, "Dois");
  EXPECT_EQ(store_->get_game(game_id(1)).value().game.name, "Um renomeado");
  CatalogQuery query;
  query.page_size = 10;
  // The default listing shows only game 1. The favourite filter shows only inactive game 2.
  EXPECT_EQ(ids_of(store_->query_games(query).value()), std::vector<std::uint64_t>{1});
  query.favorites_only = true;
  EXPECT_EQ(ids_of(store_->query_games(query).value()), std::vector<std::uint64_t>{2});
  // Installing game 2 lists it by default again, ahead of "um renomeado" in name order.
  install(2, "2024-05-03T00:00:00+00:00");
  query.favorites_only = std::nullopt;
  EXPECT_EQ(ids_of(store_->query_games(query).value()),
            (std::vector<std::uint64_t>{2, 1}));  // "dois", "um …"

  // The same snapshot again: same rows, a new time.
  apply(second, "2024-05-04T10:00:00+00:00");
  // Reapplying the same revision succeeds, and only synced_at moves.
  EXPECT_EQ(store_->state().value(), (CatalogState{std::string(64, 'b'), "2024-05-04T10:00:00+00:00", 1, 1}));
}

// The state's counts are stored with the catalog; every other write to a
// game's active or source flag, as an older build or another writer would make
// it, clears them, and the state still counts right until the next open or
// snapshot stores them again.
TEST_F(Catalog, StateCountsFollowEveryWriteToTheGames) {
  auto [without_source, inactive] = sourceless_and_inactive();
  apply(
      make_snapshot({make_game(game_id(1), "Um"), make_game(game_id(2), "Dois"), without_source, inactive}));
  // Reads the counts stored in catalog_meta. quote() turns NULL into the text NULL, so cleared
  // counts read "NULL,NULL".
  auto stored_counts = [&] {
    auto db = store_->connect();
    EXPECT_TRUE(db);
    auto row =
        db->prepare("SELECT quote(active_games)||','||quote(active_games_with_source) FROM catalog_meta");
    EXPECT_TRUE(row && row->step().value_or(false));
    return row->text(0).value_or("");
  };
  // 3 active games (1, 2, 3) and 2 with a source (1, 2).
  EXPECT_EQ(stored_counts(), "3,2");

  // Game 9's row, left open for each case to append its flags and JSON. "1, 1" writes it active
  // with a source, and "1, 0" writes it inactive.
  const std::string game_row =
      "INSERT INTO catalog_games VALUES ('" + game_id(9) + "', 'snes', 'nove', NULL, ";
  struct Case {
    std::string name, sql;
    std::uint64_t total, with_source_url;
    bool clears;
  };
  // From 3,2: game 1 leaving gives 2,1 and coming back gives 3,2. Game 2 losing its source gives
  // 3,1. Game 9 written active with a source gives 4,2, and removing it gives 3,1 again. The older
  // build deactivates 9, already inactive, and 3, active but sourceless, giving 2,1.
  for (const auto& c : std::initializer_list<Case>{
           {"a game leaves", "UPDATE catalog_games SET active=0 WHERE id='" + game_id(1) + "'", 2, 1, true},
           {"a game comes back", "UPDATE catalog_games SET active=1 WHERE id='" + game_id(1) + "'", 3, 2,
            true},
           {"a source goes", "UPDATE catalog_games SET has_source_url=0 WHERE id='" + game_id(2) + "'", 3, 1,
            true},
           {"an inactive game's source",
            "UPDATE catalog_games SET has_source_url=0 WHERE id='" + game_id(4) + "'", 3, 1, false},
           {"a name changes", "UPDATE catalog_games SET search_key='x' WHERE id='" + game_id(1) + "'", 3, 1,
            false},
           {"an active game is written", game_row + "1, 1, '{}')", 4, 2, true},
           {"an active game is removed", "DELETE FROM catalog_games WHERE id='" + game_id(9) + "'", 3, 1,
            true},
           {"an inactive game is written", game_row + "1, 0, '{}')", 3, 1, false},
           {"an older build's snapshot",
            "UPDATE catalog_games SET active=0 WHERE id='" + game_id(9) + "' OR id='" + game_id(3) +
                "'; UPDATE catalog_meta SET revision='r2', synced_at='t2' WHERE id=1",
            2, 1, true},
       }) {
    SCOPED_TRACE(c.name);
    const std::string before = stored_counts();
    sql(c.sql);
    // A write either clears the stored counts to NULL or leaves them as they were. state() must
    // count right in both cases.
    EXPECT_EQ(stored_counts(), c.clears ? "NULL,NULL" : before);
    auto state = store_->state();
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->total, c.total);
    EXPECT_EQ(state->with_source_url, c.with_source_url);
    // Opening the library stores them again.
    ASSERT_TRUE(CatalogStore::open(dir_.path() / "library.sqlite"));
    // Opening a second CatalogStore on the same file writes the counts again, and a fresh
    // connection sees them.
    EXPECT_EQ(stored_counts(), std::to_string(c.total) + "," + std::to_string(c.with_source_url));
  }

  // An older build's own meta row carries no counts: reading still counts,
  // and the next snapshot stores them.
  sql("UPDATE catalog_meta SET active_games=NULL, active_games_with_source=NULL");
  // Games 1 and 2 are the active ones left after the cases, so counting from the rows gives 2.
  EXPECT_EQ(store_->state().value().total, 2u);
  // No synced_at is passed, so the helper's default time appears in the state.
  apply(make_snapshot({make_game(game_id(1), "Um"), without_source}, testing::all_consoles(), 'c'));
  EXPECT_EQ(stored_counts(), "2,1");
  EXPECT_EQ(store_->state().value(), (CatalogState{std::string(64, 'c'), "2024-05-01T10:00:00+00:00", 2, 1}));
}

// Every row of the catalog's tables, row ids included.
std::vector<std::string> catalog_rows(const CatalogStore& store) {
  // Row ids are included so the two libraries must also agree on them. quote() tells NULL, text
  // and numbers apart. The meta row is compared by revision and time only.
  std::vector<std::string> rows;
  auto db = store.connect();
  EXPECT_TRUE(db);
  for (const char* sql : {
           "SELECT rowid, quote(slug)||quote(family)||quote(definition_json) FROM catalog_consoles ORDER BY "
           "1",
           "SELECT rowid, quote(id)||quote(console_slug)||quote(search_key)||quote(reported_size_bytes)||"
           "quote(has_source_url)||quote(active)||quote(metadata_json) FROM catalog_games ORDER BY 1",
           "SELECT rowid, quote(revision)||quote(synced_at) FROM catalog_meta ORDER BY 1",
           "SELECT rowid, quote(game_id)||quote(favorite) FROM favorites ORDER BY 1",
       }) {
    auto statement = db->prepare(sql);
    EXPECT_TRUE(statement) << sql;
    // An unreadable value shows as -1 or empty text rather than stopping the loop, and the
    // comparison then fails.
    while (statement && statement->step().value_or(false))
      rows.push_back(std::to_string(statement->int64(0).value_or(-1)) + " " +
                     statement->text(1).value_or(""));
  }
  return rows;
}

// A snapshot handed over whole gives what a borrowed one gives, first import
// and later revision alike.
TEST_F(Catalog, ASnapshotHandedOverAppliesAsABorrowedOne) {
  // This library receives each snapshot as a const lvalue, while store_ receives an rvalue copy.
  // apply_snapshot is called on a const store here.
  auto opened = CatalogStore::open(dir_.path() / "borrowed.sqlite");
  ASSERT_TRUE(opened) << opened.error();
  const CatalogStore borrowed = std::move(*opened);
  auto without_source = make_game(game_id(3), "Sem fonte", "psx", 10);
  without_source.has_source_url = false;
  without_source.source_status = SourceStatus::missing;
  for (const CatalogSnapshot& snapshot :
       {make_snapshot({make_game(game_id(1), "Um"), make_game(game_id(2), "Dois", "gba", 5), without_source}),
        make_snapshot({make_game(game_id(2), "Dois"), make_game(game_id(4), "Quatro")},
                      testing::all_consoles(), 'b')}) {
    auto by_copy = borrowed.apply_snapshot(snapshot, "t");
    ASSERT_TRUE(by_copy) << by_copy.error();
    auto handed_over = store_->apply_snapshot(CatalogSnapshot(snapshot), "t");
    ASSERT_TRUE(handed_over) << handed_over.error();
    EXPECT_EQ(*handed_over, *by_copy);
    EXPECT_EQ(catalog_rows(*store_), catalog_rows(borrowed));
  }
}

// Only what differs is written, and the tables end exactly as when every row
// is rewritten: the same snapshots applied both ways give the same rows.
TEST_F(Catalog, ApplyingWritesOnlyWhatDiffersWithTheSameEndState) {
  // Filled by the fixture helper that rewrites every row, this library gives the end state each
  // step of store_ must match.
  auto opened = CatalogStore::open(dir_.path() / "rewritten.sqlite");
  ASSERT_TRUE(opened) << opened.error();
  const CatalogStore rewritten = std::move(*opened);

  auto inactive = [](CatalogGame game) {
    game.active = false;
    return game;
  };
  auto without_source = [](CatalogGame game) {
    game.has_source_url = false;
    game.source_status = SourceStatus::missing;
    return game;
  };
  auto with_cover = [](CatalogGame game, std::string cover) {
    game.cover_url = std::move(cover);
    return game;
  };
  const std::vector<CatalogGame> first = {
      make_game(game_id(1), "Um", "snes", 100),
      make_game(game_id(2), "Dois", "gba", 200),
      make_game(game_id(3), "Três", "psx"),
      make_game(game_id(4), "Quatro", "n64", 400),
      make_game(game_id(5), "Cinco", "snes", 500),
      make_game(game_id(6), "Seis", "nes", 600),
      with_cover(make_game(game_id(7), "Sete", "snes", 700), "https://capas.example/7.jpg"),
      inactive(make_game(game_id(8), "Oito", "psp", 800)),
  };
  auto consoles = testing::all_consoles();
  for (auto& console : consoles)
    if (console.slug == "snes") console.name = "Super Nintendo";
  // Each game differs from the first list in one kind of column, so each update has one cause. The
  // snes console is also renamed.
  const std::vector<CatalogGame> second = {
      make_game(game_id(1), "Um renomeado", "snes", 100),     // name and key
      make_game(game_id(2), "Dois", "gba", 250),              // size
      without_source(make_game(game_id(3), "Três", "psx")),   // source flag
      inactive(make_game(game_id(4), "Quatro", "n64", 400)),  // sent inactive
      make_game(game_id(6), "Seis", "snes", 600),             // console; 5 is gone
      with_cover(make_game(game_id(7), "Sete", "snes", 700), "https://capas.example/7b.jpg"),  // JSON only
      make_game(game_id(8), "Oito", "psp", 800),                                               // active again
      make_game(game_id(9), "Nove", "wii", 900),                                               // new
  };
  struct Step {
    CatalogSnapshot snapshot;
    std::vector<std::string> written;  // games inserted (+) or updated, in id order
  };
  // The first step inserts all eight games. The second updates 1 to 8 (5 because it left, 8
  // because it returned) and inserts 9. The same snapshot again writes nothing. The first list
  // under revision 'c' changes all nine back, deactivating 9. The empty snapshot updates only 1 to
  // 7, because 8 and 9 are already inactive.
  const std::vector<Step> steps = {
      {make_snapshot(first, testing::all_consoles(), 'a'), {"+1", "+2", "+3", "+4", "+5", "+6", "+7", "+8"}},
      {make_snapshot(second, consoles, 'b'), {"1", "2", "3", "4", "5", "6", "7", "8", "+9"}},
      {make_snapshot(second, consoles, 'b'), {}},
      {make_snapshot(first, testing::all_consoles(), 'c'), {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {make_snapshot({}, testing::all_consoles(), 'd'), {"1", "2", "3", "4", "5", "6", "7"}},
  };
  // Which games each application writes, seen by triggers of this test.
  sql(R"sql(
    CREATE TABLE written(game TEXT);
    CREATE TRIGGER game_inserted AFTER INSERT ON catalog_games
      BEGIN INSERT INTO written VALUES ('+' || CAST(substr(new.id, 25) AS INTEGER)); END;
    CREATE TRIGGER game_updated AFTER UPDATE ON catalog_games
      BEGIN INSERT INTO written VALUES (CAST(substr(new.id, 25) AS INTEGER)); END;)sql");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string synced_at = "2024-05-0" + std::to_string(i + 1) + "T10:00:00+00:00";
    // The log is cleared so it holds only this step's writes.
    sql("DELETE FROM written");
    auto applied = store_->apply_snapshot(steps[i].snapshot, synced_at);
    ASSERT_TRUE(applied) << applied.error();
    // Both libraries get the same snapshot and time, so their state and every row must agree.
    ASSERT_TRUE(testing::apply_snapshot_rewriting_every_row(rewritten, steps[i].snapshot, synced_at));
    EXPECT_EQ(*applied, rewritten.state().value());
    EXPECT_EQ(catalog_rows(*store_), catalog_rows(rewritten));
    std::vector<std::string> written;
    auto db = store_->connect();
    ASSERT_TRUE(db);
    // Sorted numerically by id, with "+9" and "9" sharing a key, so the log compares equal
    // whatever order the writes came in.
    auto read = db->prepare("SELECT game FROM written ORDER BY CAST(ltrim(game, '+') AS INTEGER), game");
    ASSERT_TRUE(read);
    while (read->step().value_or(false)) written.push_back(read->text(0).value_or(""));
    EXPECT_EQ(written, steps[i].written);
    // Game 5's favourite is set in both libraries and must survive every later snapshot, including
    // the one that removes it from the catalog.
    if (i == 0) {
      // Local state the snapshot never touches.
      ASSERT_TRUE(store_->set_favorite(game_id(5), true));
      ASSERT_TRUE(rewritten.set_favorite(game_id(5), true));
    }
  }
  EXPECT_FALSE(store_->get_game(game_id(5)).value().game.active);
}

TEST_F(Catalog, RefusedSnapshotChangesNothing) {
  apply(make_snapshot({make_game(game_id(1), "Um")}));
  const auto before = store_->state().value();

  auto invalid = make_snapshot({make_game(game_id(2), "Dois")}, testing::all_consoles(), 'c');
  // A declared count of 5 against one game fails validation, so apply_snapshot refuses it as
  // invalid_snapshot.
  invalid.game_count = 5;
  EXPECT_EQ(store_->apply_snapshot(invalid, "t").error(), invalid_snapshot());

  // Valid, but its second game cannot be written as JSON: everything done
  // before it (consoles, the deactivation, the first game) is rolled back.
  auto unwritable = make_game(game_id(3), "Três");
  unwritable.cover_url = "https://\xff";
  auto consoles = testing::all_consoles();
  for (auto& console : consoles)
    if (console.slug == "3ds") console.name = "Renamed";
  auto broken = make_snapshot({make_game(game_id(2), "Dois"), unwritable}, consoles, 'c');
  // validate() passes, so the failure below comes from writing, not from checking.
  ASSERT_TRUE(broken.validate());
  EXPECT_EQ(store_->apply_snapshot(broken, "t").error(), errors::invalid_data());

  // Each check covers one earlier step of the failed apply: the meta row, the new game 2, the
  // deactivation of game 1 and the console rename.
  EXPECT_EQ(store_->state().value(), before);
  EXPECT_EQ(store_->get_game(game_id(2)).error(), game_not_found());
  EXPECT_TRUE(store_->get_game(game_id(1)).value().game.active);
  EXPECT_EQ(store_->list_consoles().value().at(0).console.name, "Console 3ds");
}

TEST_F(Catalog, Favourites) {
  apply(make_snapshot({make_game(game_id(1), "Um")}));
  // Favouriting an unknown game fails with game_not_found.
  EXPECT_EQ(store_->set_favorite(game_id(2), true).error(), game_not_found());
  ASSERT_TRUE(store_->set_favorite(game_id(1), false));  // never set: a row with 0
  auto db = store_->connect();
  ASSERT_TRUE(db);
  auto rows = db->prepare("SELECT game_id, favorite FROM favorites");
  // Exactly one row exists, for game 1 with favorite 0, and the next step finds no further row.
  ASSERT_TRUE(rows && rows->step().value_or(false));
  EXPECT_EQ(rows->text(0).value(), game_id(1));
  EXPECT_EQ(rows->int64(1).value(), 0);
  EXPECT_FALSE(rows->step().value_or(true));
  ASSERT_TRUE(store_->set_favorite(game_id(1), true));
  EXPECT_TRUE(store_->get_game(game_id(1)).value().favorite);
}

TEST_F(Catalog, UnreadableStoredRecordIsADatabaseError) {
  apply(make_snapshot({make_game(game_id(1), "Um")}));
  // Valid JSON, but it holds a numeric id where a game's id is text. Both the single read and the
  // page query then report a database error.
  sql("UPDATE catalog_games SET metadata_json='{\"id\":1}'");
  EXPECT_EQ(store_->get_game(game_id(1)).error(), errors::database());
  CatalogQuery query;
  EXPECT_EQ(store_->query_games(query).error(), errors::database());
  // A console definition that is not JSON at all makes list_consoles fail with a database error as
  // well.
  sql("UPDATE catalog_consoles SET definition_json='not json' WHERE slug='nes'");
  EXPECT_EQ(store_->list_consoles().error(), errors::database());
}

}  // namespace
}  // namespace launcher
