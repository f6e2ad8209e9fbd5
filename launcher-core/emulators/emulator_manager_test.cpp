/*
 * Tests EmulatorManager's creation checks and its registration rows. The fixture opens a fresh
 * CatalogStore in a temp folder and a manager on mac_arm64 over that folder. put_row stores raw
 * JSON without save_registration, so malformed rows can be planted, and rows reads the table back
 * as sorted "id json" strings to compare exact stored text.
 */
#include "emulators/emulator_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

class EmulatorManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is opened first so the database file exists and the manager is given its path.
    store_ = CatalogStore::open(dir_ / "library.sqlite").value();
    manager_ = EmulatorManager::create(store_->path(), dir_.path(), HostTarget::mac_arm64).value();
  }

  void put_row(const std::string& profile_id, const std::string& json) {
    auto db = store_->connect().value();
    // Plain INSERT with no conflict clause, so a second row for the same profile fails; callers
    // clear the table between uses.
    auto statement = db.prepare("INSERT INTO emulator_registrations VALUES (?1, ?2)").value();
    ASSERT_TRUE(statement.bind_all(profile_id, json).has_value());
    ASSERT_TRUE(statement.run().has_value());
  }

  std::vector<std::string> rows() {
    auto db = store_->connect().value();
    auto statement =
        db.prepare("SELECT profile_id || ' ' || registration_json FROM emulator_registrations ORDER BY 1")
            .value();
    std::vector<std::string> out;
    while (statement.step().value()) out.push_back(statement.text(0).value());
    return out;
  }

  testing::TempDir dir_;
  std::optional<CatalogStore> store_;
  std::optional<EmulatorManager> manager_;
};

// Fills every field but memstick and data directory, with digests of 64 hex characters.
EmulatorRegistration snes_registration() {
  EmulatorRegistration registration;
  registration.profile_id = "snes";
  registration.binary = "/Applications/RetroArch.app/Contents/MacOS/RetroArch";
  registration.core = "/data/emulators/packages/snes9x/abc/content/snes9x_libretro.dylib";
  registration.version = "1.19.1";
  registration.binary_sha256 = std::string(64, 'a');
  registration.core_sha256 = std::string(64, 'b');
  registration.core_identity_verified = true;
  return registration;
}

// The exact text save_registration stores for snes_registration: camel-case keys in a fixed order,
// with null for the two unset directories.
constexpr std::string_view kSnesJson =
    R"({"profileId":"snes","binary":"/Applications/RetroArch.app/Contents/MacOS/RetroArch",)"
    R"("core":"/data/emulators/packages/snes9x/abc/content/snes9x_libretro.dylib","version":"1.19.1",)"
    R"("binarySha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("coreSha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("coreIdentityVerified":true,"memstickDirectory":null,"dataDirectory":null})";

TEST_F(EmulatorManagerTest, KeepsItsThreeValues) {
  EXPECT_EQ(manager_->database(), dir_ / "library.sqlite");
  // The root is kept canonical while the database path stays as given.
  EXPECT_EQ(manager_->root(), stdfs::canonical(dir_.path()));
  EXPECT_EQ(manager_->host(), HostTarget::mac_arm64);
  EXPECT_TRUE(stdfs::is_directory(dir_ / "emulators"));
}

TEST_F(EmulatorManagerTest, SavesAndReadsRegistrations) {
  EXPECT_EQ(manager_->registration("snes").value(), std::nullopt);
  ASSERT_TRUE(manager_->save_registration(snes_registration()).has_value());
  // The stored text is compared byte for byte, so key order and null fields are part of the
  // format.
  EXPECT_EQ(rows(), std::vector<std::string>{"snes " + std::string(kSnesJson)});
  EXPECT_EQ(manager_->registration("snes").value(), snes_registration());

  // Saved twice: one row, the second text.
  EmulatorRegistration second = snes_registration();
  second.version = "1.20.0";
  second.data_directory = "/data/saves/snes";
  ASSERT_TRUE(manager_->save_registration(second).has_value());
  // The upsert keeps one row per profile; the second save replaced the text whole.
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(manager_->registration("snes").value(), second);
}

TEST_F(EmulatorManagerTest, ReadsStoredRowsStrictly) {
  struct Case {
    std::string_view name;
    std::string json;
    // Read rows parse strictly: any unknown, repeated, missing or mistyped key is INVALID_DATA.
    std::string_view code;  // empty: reads
  };
  // profileId, binary, version and binarySha256 are the fields a row needs.
  const std::string base = R"({"profileId":"gba","binary":"/b","version":"1","binarySha256":"00")";
  const std::vector<Case> cases = {
      {"minimal", base + "}", ""},
      {"extra key", base + R"(,"extra":1})", "INVALID_DATA"},
      {"no binarySha256", R"({"profileId":"gba","binary":"/b","version":"1"})", "INVALID_DATA"},
      {"repeated key", base + R"(,"version":"2"})", "INVALID_DATA"},
      {"binary null", R"({"profileId":"gba","binary":null,"version":"1","binarySha256":"00"})",
       "INVALID_DATA"},
      {"flag of the wrong kind", base + R"(,"coreIdentityVerified":"true"})", "INVALID_DATA"},
      {"not JSON", "{", "INVALID_DATA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_row("gba", c.json);
    const auto read = manager_->registration("gba");
    if (c.code.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      ASSERT_TRUE(read->has_value());
      // No coreIdentityVerified reads as false.
      EXPECT_FALSE((*read)->core_identity_verified);
      // A missing core reads as no core.
      EXPECT_EQ((*read)->core, std::nullopt);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().code, c.code);
    }
    auto db = store_->connect().value();
    // Clears the table so the next case's put_row under the same id does not collide.
    ASSERT_TRUE(db.execute("DELETE FROM emulator_registrations").has_value());
  }
}

TEST_F(EmulatorManagerTest, AnUnknownProfileFailsEvenWithAStoredRow) {
  put_row("dreamcast", std::string(kSnesJson));
  // The row exists, but the profile check rejects the id before the database is read.
  EXPECT_EQ(manager_->registration("dreamcast").error().code, "PROFILE_UNAVAILABLE");
}

TEST_F(EmulatorManagerTest, APathThatIsNotUtf8IsNotSaved) {
  ASSERT_TRUE(manager_->save_registration(snes_registration()).has_value());
  const auto before = rows();
  EmulatorRegistration bad = snes_registration();
  // A byte that is not valid UTF-8 in the binary path cannot be written as JSON.
  bad.binary = "/Applications/\xFF/RetroArch";
  EXPECT_EQ(manager_->save_registration(bad).error().code, "INVALID_DATA");
  bad = snes_registration();
  bad.profile_id = "gba";
  // A lone lead byte at the end of the data directory fails the same way.
  bad.data_directory = std::string("/data/\xC3");
  EXPECT_EQ(manager_->save_registration(bad).error().code, "INVALID_DATA");
  // Neither failed save touched the table, so no gba row was added.
  EXPECT_EQ(rows(), before);
}

// The database folder does not exist, yet create succeeds because it never opens the database.
TEST_F(EmulatorManagerTest, ADatabaseThatCannotBeOpenedIsADatabaseError) {
  const auto other =
      EmulatorManager::create(dir_ / "missing" / "library.sqlite", dir_.path(), HostTarget::windows_x64)
          .value();
  EXPECT_EQ(other.registration("snes").error().code, "DATABASE_ERROR");
  EXPECT_EQ(other.save_registration(snes_registration()).error().code, "DATABASE_ERROR");
}

TEST(EmulatorManagerCreate, RefusesALinkNamedEmulators) {
  testing::TempDir dir;
  stdfs::create_directory(dir / "elsewhere");
  stdfs::create_directory(dir / "root");
  // A link named emulators is refused even though it points to a real folder.
  stdfs::create_directory_symlink(dir / "elsewhere", dir / "root" / "emulators");
  EXPECT_EQ(EmulatorManager::create(dir / "library.sqlite", dir / "root", HostTarget::mac_x64).error().code,
            "UNSAFE_MANAGED_PATH");
}

TEST(EmulatorManagerCreate, RefusesAFileNamedEmulators) {
  testing::TempDir dir;
  std::ofstream(dir / "emulators") << "x";
  EXPECT_EQ(EmulatorManager::create(dir / "library.sqlite", dir.path(), HostTarget::mac_x64).error().code,
            "UNSAFE_MANAGED_PATH");
}

TEST(EmulatorManagerCreate, KeepsTheResolvedRoot) {
  testing::TempDir dir;
  stdfs::create_directory(dir / "real");
  stdfs::create_directory_symlink(dir / "real", dir / "via");
  const auto manager =
      EmulatorManager::create(dir / "library.sqlite", dir / "via" / "data", HostTarget::mac_arm64);
  ASSERT_TRUE(manager.has_value()) << manager.error();
  // The root is resolved through the link to real/data, and the emulators folder is made there.
  EXPECT_EQ(manager->root(), stdfs::canonical(dir.path()) / "real" / "data");
  EXPECT_EQ(manager->database(), dir / "library.sqlite");
  EXPECT_TRUE(stdfs::is_directory(dir / "real" / "data" / "emulators"));
}

}  // namespace
}  // namespace launcher
