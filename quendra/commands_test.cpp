/*
 * Runs the updater plugin's commands end to end against a loopback update channel. A fixture
 * registers the plugin on the channel's application, then calls check, download, install and
 * download_and_install through the registered command table. check stores an update resource and
 * download stores a bytes resource in a shared resource table, and later commands pass those ids
 * back in their args. Download progress reaches the caller through a Channel callback, which
 * EventLog records. Separate tests cover the resource table, the download event JSON and date
 * formatting.
 */
#include "quendra/commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quendra/plugin.hpp"
#include "testing/archive_builders.hpp"
#include "testing/tree_snapshot.hpp"
#include "testing/update_channel.hpp"

namespace quendra::commands {
namespace {

using launcher::testing::names_starting_with;
using launcher::testing::snapshot_tree;
using launcher::testing::UpdateChannel;

// value() is called unchecked, so every literal passed here must be valid JSON.
json::Value args_of(std::string_view text) {
  return json::parse_strict(text).value();
}

// The events a download sent, in order.
class EventLog {
 public:
  // Each callback captures this, so the log must outlive every use of it. The callback appends the
  // message under the lock and returns `delivered`; passing false makes every event look
  // undelivered to the sender.
  Channel channel(bool delivered = true) {
    return [this, delivered](const json::Value& message) {
      std::lock_guard lock(mutex_);
      events_.push_back(message);
      return delivered;
    };
  }
  // Returns a copy made under the lock, so the caller never reads the vector while a callback
  // appends to it.
  std::vector<json::Value> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Mutable so that the const events() can still lock it.
  mutable std::mutex mutex_;
  std::vector<json::Value> events_;
};

// The loopback channel with the plugin registered on its application.
class PluginCommandsTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test runs with a null commands_ or an
  // application without the plugin.
  void SetUp() override {
    Builder plugin;
    // Trusting the channel's own CA lets the plugin's requests to the loopback server pass
    // certificate validation.
    plugin.trust_extra_ca(channel_.ca.ca_pem());
    ASSERT_TRUE(plugin.build().setup(*channel_.app).has_value());
    commands_ = registered_commands(*channel_.app);
    ASSERT_NE(commands_, nullptr);
  }

  // By default the args are JSON null and the Channel is empty, so no events are received.
  Result<json::Value> invoke(std::string_view command, const json::Value& args = nullptr,
                             const Channel& on_event = {}) {
    return commands_->invoke(channel_.app, command, args, on_event);
  }
  // On failure this records a non-fatal failure and returns 0, so the caller goes on and fails on
  // its own later check.
  ResourceId check() {
    auto checked = invoke("check");
    EXPECT_TRUE(checked.has_value()) << checked.error().display();
    return checked ? (*checked)["rid"].get<ResourceId>() : 0;
  }
  std::string installed_executable() { return launcher::fixtures::read_file(channel_.install / "launcher"); }
  // An empty list means the install left no temporary entries with this prefix in the channel's
  // directory.
  std::vector<std::string> leftovers() { return names_starting_with(channel_.dir.path(), "velmo_"); }

  UpdateChannel channel_;
  std::shared_ptr<const PluginCommands> commands_;
};

// The table exists only after setup. handles is static and matches exact names: case changes,
// prefixes, suffixes, a trailing space and the empty name are all refused.
TEST(PluginCommandTable, ExistsOnlyOnceThePluginIsRegistered) {
  UpdateChannel channel;
  EXPECT_EQ(registered_commands(*channel.app), nullptr);
  ASSERT_TRUE(Builder().build().setup(*channel.app).has_value());
  EXPECT_NE(registered_commands(*channel.app), nullptr);

  for (std::string_view name : {"check", "download", "install", "download_and_install"})
    EXPECT_TRUE(PluginCommands::handles(name)) << name;
  for (std::string_view name : {"Check", "update_check", "", "install_update", "check "})
    EXPECT_FALSE(PluginCommands::handles(name)) << name;
}

// written collects the keys in iteration order, so the comparison checks their order as well as
// their presence.
TEST_F(PluginCommandsTest, CheckDownloadAndInstallReplaceTheFolder) {
  const auto checked = invoke("check");
  ASSERT_TRUE(checked.has_value()) << checked.error().display();
  const std::vector<std::string> keys = {"rid", "currentVersion", "version", "date", "body", "rawJson"};
  std::vector<std::string> written;
  for (const auto& item : checked->items()) written.push_back(item.key());
  EXPECT_EQ(written, keys);
  EXPECT_EQ((*checked)["currentVersion"], "1.0.12");
  EXPECT_EQ((*checked)["version"], "1.1.0");
  EXPECT_EQ((*checked)["date"], "2024-05-01T12:00:00Z");
  EXPECT_EQ((*checked)["body"], "Notas da versão");
  // rawJson is the whole manifest the channel served, parsed, not only the fields copied out
  // above.
  EXPECT_EQ((*checked)["rawJson"], json::parse_strict(channel_.manifest()).value());
  const auto update_rid = (*checked)["rid"].get<ResourceId>();

  EventLog log;
  // download answers with the bare id of a new bytes resource, separate from the update's id.
  const auto downloaded =
      invoke("download", args_of(R"({"rid":)" + std::to_string(update_rid) + "}"), log.channel());
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().display();
  const auto bytes_rid = downloaded->get<ResourceId>();
  EXPECT_NE(bytes_rid, update_rid);
  const std::vector<json::Value> events = log.events();
  // A non-empty package gives at least Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), args_of(R"({"event":"Started","data":{"contentLength":)" +
                                    std::to_string(channel_.package.size()) + "}}"));
  EXPECT_EQ(events.back(), args_of(R"({"event":"Finished"})"));
  // The Progress events lie strictly between the first and last events. Their chunk lengths must
  // add up to the package size: chunks of 4096 and 904 bytes would match a 5000-byte package.
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, channel_.package.size());
  EXPECT_EQ(commands_->resources().bytes(bytes_rid).value()->bytes.size(), channel_.package.size());

  // install takes both ids and answers JSON null on success.
  const auto installed =
      invoke("install", args_of(R"({"updateRid":)" + std::to_string(update_rid) + R"(,"bytesRid":)" +
                                std::to_string(bytes_rid) + R"(,"restartAfterInstall":true})"));
  ASSERT_TRUE(installed.has_value()) << installed.error().display();
  EXPECT_EQ(*installed, nullptr);
  EXPECT_EQ(installed_executable(), "#!/bin/sh\necho 1.1.0\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // Installing closes the bytes resource, while the update resource stays open for later use.
  EXPECT_FALSE(commands_->resources().bytes(bytes_rid).has_value()) << "closed after the replacement";
  EXPECT_TRUE(commands_->resources().update(update_rid).has_value());
}

TEST_F(PluginCommandsTest, DownloadAndInstallKeepsNoBytes) {
  const ResourceId rid = check();
  EventLog log;
  // Undelivered events are dropped; the download goes on.
  const auto done = invoke("download_and_install",
                           args_of(R"({"rid":)" + std::to_string(rid) + R"(,"restartAfterInstall":false})"),
                           log.channel(false));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(*done, nullptr);
  EXPECT_EQ(log.events().back(), args_of(R"({"event":"Finished"})"));
  EXPECT_EQ(installed_executable(), "#!/bin/sh\necho 1.1.0\n");
  // download_and_install stores no bytes resource, so the table still holds only the entry that
  // check added.
  EXPECT_EQ(commands_->resources().size(), 1u) << "only the update";
}

TEST_F(PluginCommandsTest, NothingNewerIsNullAndStoresNothing) {
  // Both the manifest and the signature's trusted comment name the running version, so no update
  // is offered.
  channel_.version = "1.0.12";
  channel_.trusted_comment = "timestamp:1700000000\tversion:1.0.12";
  // Explicit null headers and timeout read the same as absent ones.
  const auto checked = invoke("check", args_of(R"({"headers":null,"timeout":null})"));
  ASSERT_TRUE(checked.has_value()) << checked.error().display();
  EXPECT_EQ(*checked, nullptr);
  // A null answer from check leaves the table empty.
  EXPECT_EQ(commands_->resources().size(), 0u);
}

// An empty package produces no Started and no Progress events, only Finished.
TEST_F(PluginCommandsTest, AnEmptyPackageSendsOnlyFinished) {
  channel_.package.clear();
  const ResourceId rid = check();
  EventLog log;
  const auto downloaded =
      invoke("download", args_of(R"({"rid":)" + std::to_string(rid) + "}"), log.channel());
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().display();
  EXPECT_EQ(log.events(), std::vector<json::Value>{args_of(R"({"event":"Finished"})")});
}

TEST_F(PluginCommandsTest, TheCallsHeadersReachTheChannel) {
  const auto checked = invoke("check", args_of(R"({"headers":[["X-Channel","beta"]],"timeout":30000})"));
  ASSERT_TRUE(checked.has_value()) << checked.error().display();
  const ResourceId rid = (*checked)["rid"].get<ResourceId>();
  ASSERT_TRUE(
      invoke("download", args_of(R"({"rid":)" + std::to_string(rid) + R"(,"headers":[["X-Token","t1"]]})"))
          .has_value());
  // Exactly two requests are expected: the manifest fetch from check and the package fetch from
  // download.
  const auto requests = channel_.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Header names are looked up in lower case, although they were sent as X-Channel and X-Token.
  EXPECT_EQ(requests[0].header("x-channel"), "beta");
  EXPECT_EQ(requests[1].header("x-channel"), "beta") << "the update keeps the check's headers";
  EXPECT_EQ(requests[1].header("x-token"), "t1");
}

// install is refused when an id names the wrong kind of resource or one this test never received.
// Each refusal is a Framework error whose JSON form is invalid_resource_text for the offending id,
// and the install folder and the leftovers stay untouched.
TEST_F(PluginCommandsTest, AnUpdateIdAsBytesIsRefusedAndNothingIsReplaced) {
  const ResourceId rid = check();
  const auto before = snapshot_tree(channel_.install);
  struct Case {
    std::string args;
    std::string text;
  };
  const std::string id = std::to_string(rid);
  for (const Case& c : std::vector<Case>{
           {R"({"updateRid":)" + id + R"(,"bytesRid":)" + id + "}", invalid_resource_text(rid)},
           {R"({"updateRid":)" + id + R"(,"bytesRid":4000})", invalid_resource_text(4000)},
           {R"({"updateRid":4000,"bytesRid":)" + id + "}", invalid_resource_text(4000)},
       }) {
    SCOPED_TRACE(c.args);
    const auto refused = invoke("install", args_of(c.args));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Framework);
    EXPECT_EQ(refused.error().to_json(), json::Value(c.text));
  }
  EXPECT_EQ(snapshot_tree(channel_.install), before);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // rid + 1 was never returned here, so download refuses it with the same invalid-resource text.
  const auto download_bytes_id = invoke("download", args_of(R"({"rid":)" + std::to_string(rid + 1) + "}"));
  EXPECT_EQ(download_bytes_id.error().display(), invalid_resource_text(rid + 1));
}

// Each malformed argument ends the command before any request is made. An empty text means only
// the error kind is compared.
TEST_F(PluginCommandsTest, ArgumentsThatDoNotReadEndTheCommand) {
  const ResourceId rid = check();
  const std::string id = std::to_string(rid);
  struct Case {
    std::string command;
    std::string args;
    ErrorKind kind;
    std::string text;  // empty: not compared
  };
  for (const Case& c : std::vector<Case>{
           {"check", R"({"headers":[["bad name","x"]]})", ErrorKind::HeaderNameBad,
            "invalid HTTP header name"},
           {"check", R"({"headers":[["X-Ok","line\nbreak"]]})", ErrorKind::HeaderValueBad,
            "failed to parse header value"},
           {"download", R"({"rid":)" + id + R"(,"headers":[["","x"]]})", ErrorKind::HeaderNameBad, ""},
           {"check", R"({"headers":{"X-Ok":"x"}})", ErrorKind::Framework,
            "invalid args `headers` for command `check`: invalid type: map, expected a sequence"},
           {"check", R"({"headers":[["X-Ok"]]})", ErrorKind::Framework, ""},
           {"check", R"({"proxy":"not an address"})", ErrorKind::AddressText, ""},
           {"check", R"({"proxy":5})", ErrorKind::Framework, ""},
           {"check", R"({"timeout":-1})", ErrorKind::Framework, ""},
           {"check", R"({"timeout":1.5})", ErrorKind::Framework, ""},
           {"check", R"([1])", ErrorKind::Framework, ""},
           {"download", R"({})", ErrorKind::Framework,
            "invalid args `rid` for command `download`: missing field `rid`"},
           {"download", R"({"rid":"1"})", ErrorKind::Framework, ""},
           {"download", R"({"rid":4294967296})", ErrorKind::Framework, ""},
           {"install", R"({"updateRid":)" + id + R"(,"bytesRid":)" + id + R"(,"restartAfterInstall":"yes"})",
            ErrorKind::Framework, ""},
           {"uninstall", R"({})", ErrorKind::Framework, "command uninstall not found"},
       }) {
    SCOPED_TRACE(c.command + " " + c.args);
    const auto refused = invoke(c.command, args_of(c.args));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), c.kind) << refused.error().display();
    if (!c.text.empty()) {
      EXPECT_EQ(refused.error().display(), c.text);
    }
  }
  // The one request is the check at the top of this test; none of the refused calls reached the
  // server.
  EXPECT_EQ(channel_.server.request_count(), 1u) << "only the first check reached the channel";
}

TEST_F(PluginCommandsTest, FailuresOfTheComponentKeepTheirEnglishText) {
  // The package request gets a 404, while the manifest is still served as usual.
  channel_.on_package = [](launcher::testing::Exchange& e) { e.respond(404, {}, "gone"); };
  const ResourceId rid = check();
  const auto refused = invoke("download", args_of(R"({"rid":)" + std::to_string(rid) + "}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::DownloadRefused);
  // The component's English message comes through as the JSON string, wrapped in backticks.
  EXPECT_EQ(refused.error().to_json(), json::Value("`Download request failed with status: 404 Not Found`"));
}

// An update carrying only a download address, used as a table entry that is never downloaded.
std::shared_ptr<const Update> an_update() {
  return std::make_shared<const Update>(
      Update{.download_url = launcher::url::parse("https://updates.invalid/p").value()});
}

// Closing removes only the table's reference: a shared_ptr taken earlier stays valid. Closing the
// same id again, or looking up an id as the wrong kind, fails as Framework. A new id never equals
// a closed one.
TEST(ResourceTable, ClosingDropsOnlyTheTablesHold) {
  ResourceTable table;
  auto bytes = std::make_shared<const DownloadedBytes>(DownloadedBytes{{1, 2, 3}});
  const ResourceId first = table.add(bytes);
  const ResourceId second = table.add(an_update());
  EXPECT_NE(first, second);
  const auto held = table.bytes(first).value();
  ASSERT_TRUE(table.close(first).has_value());
  EXPECT_EQ(held->bytes, (std::vector<std::uint8_t>{1, 2, 3})) << "still alive for its holder";
  EXPECT_EQ(table.bytes(first).error().display(), invalid_resource_text(first));
  EXPECT_EQ(table.close(first).error().kind(), ErrorKind::Framework);
  EXPECT_EQ(table.bytes(second).error().kind(), ErrorKind::Framework) << "the other kind";
  EXPECT_TRUE(table.update(second).has_value());
  EXPECT_NE(table.add(an_update()), first) << "ids are not reused";
}

TEST(DownloadEvent, WritesEachKindWithItsData) {
  // An unknown length is written as null. The largest 64-bit value is written in full digits
  // rather than as a float.
  EXPECT_EQ(DownloadEvent::started(std::nullopt).to_json().dump(),
            R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(DownloadEvent::started(18446744073709551615u).to_json().dump(),
            R"({"event":"Started","data":{"contentLength":18446744073709551615}})");
  EXPECT_EQ(DownloadEvent::progress(4096).to_json().dump(),
            R"({"event":"Progress","data":{"chunkLength":4096}})");
  EXPECT_EQ(DownloadEvent::finished().to_json().dump(), R"({"event":"Finished"})");
}

// A +00:00 offset is written as Z, other offsets are kept, and fraction digits are trimmed of
// trailing zeros (.500 becomes .5) while all nine significant digits are kept.
TEST(FormatDate, KeepsTheOffsetTheManifestGave) {
  struct Case {
    std::string text;
    std::string written;
  };
  for (const Case& c : std::vector<Case>{
           {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
           {"2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00Z"},
           {"2024-05-01T12:00:00-03:00", "2024-05-01T12:00:00-03:00"},
           {"2024-02-29T23:30:00+05:45", "2024-02-29T23:30:00+05:45"},
           {"2024-05-01T12:00:00.500Z", "2024-05-01T12:00:00.5Z"},
           {"2024-05-01T12:00:00.123456789+01:00", "2024-05-01T12:00:00.123456789+01:00"},
           {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
       }) {
    SCOPED_TRACE(c.text);
    const auto date = parse_offset_date_time(c.text);
    ASSERT_TRUE(date.has_value());
    EXPECT_EQ(format_date(*date), c.written);
  }
  // Local time beyond the year 9999 has no RFC 3339 form.
  const OffsetDateTime beyond{launcher::time::kLatestWritable, 60};
  EXPECT_EQ(format_date(beyond).error().kind(), ErrorKind::DateFormat);
  // A negative offset on the earliest writable instant moves local time out of range at the other
  // end, and the error displays as shown.
  const OffsetDateTime before{launcher::time::kEarliestWritable, -60};
  EXPECT_EQ(format_date(before).error().display(), "Failed to format date");
}

}  // namespace
}  // namespace quendra::commands
