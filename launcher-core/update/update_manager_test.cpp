#include "update/update_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quendra/plugin.hpp"
#include "quendra/target.hpp"
#include "support/json.hpp"
#include "testing/archive_builders.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_framework.hpp"
#include "testing/http_server.hpp"
#include "testing/minisign_signer.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"
#include "testing/tree_snapshot.hpp"
#include "testing/update_channel.hpp"
#include "testing/update_package.hpp"
#include "update/update_errors.hpp"
#include "update/update_install.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::FakeFramework;
using testing::HttpServer;
using testing::MinisignSigner;
using testing::ServerOptions;
using testing::TempDir;
using testing::TestCa;
namespace stdfs = std::filesystem;

std::optional<std::string> optional_code(const std::optional<LauncherError>& error) {
  return error ? std::optional<std::string>(error->code) : std::nullopt;
}

using Channel = testing::UpdateChannel;

// The application's closing flag as a test holds it.
class FakeClosing : public ClosingFlag {
 public:
  bool open = true;
  int claims = 0;
  Result<void> claim_closing() override {
    ++claims;
    if (!open) return tl::make_unexpected(LauncherError::make("APP_CLOSING", "fechando"));
    open = false;
    return {};
  }
};

// ---- channel policy ----

TEST(UpdateChannelPolicy, DecidesConfiguredPhaseAndErrorOnce) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;  // null: no entry at all
    bool configured;
    UpdatePhase phase;
    std::optional<std::string> error;
  };
  const std::optional<std::string> broken = "UPDATE_CONFIGURATION";
  const auto set = [](const char* key, json::Value value) {
    return [key, value](json::Value& entry) { entry[key] = value; };
  };
  const auto endpoint = [](std::string address) {
    return [address](json::Value& entry) { entry["endpoints"] = json::Value::array({address}); };
  };
  const std::vector<Case> cases = {
      {"no updater entry", nullptr, false, UpdatePhase::idle, std::nullopt},
      {"a valid channel", [](json::Value&) {}, true, UpdatePhase::idle, std::nullopt},
      {"blanks around the key",
       [](json::Value& e) { e["pubkey"] = " \n" + e["pubkey"].get<std::string>() + " "; }, true,
       UpdatePhase::idle, std::nullopt},
      {"an endpoint with a query",
       [](json::Value& e) { e["endpoints"][0] = e["endpoints"][0].get<std::string>() + "?x=1"; }, true,
       UpdatePhase::idle, std::nullopt},
      {"a key of blanks with an endpoint", set("pubkey", " \t "), false, UpdatePhase::failed, broken},
      {"no key and no endpoints",
       [](json::Value& e) {
         e["pubkey"] = "";
         e["endpoints"] = json::Value::array();
       },
       false, UpdatePhase::idle, std::nullopt},
      {"a key without endpoints", set("endpoints", json::Value::array()), false, UpdatePhase::failed, broken},
      {"an endpoint with a user name", endpoint("https://user@updates.example/latest.json"), false,
       UpdatePhase::failed, broken},
      {"an endpoint with a password", endpoint("https://user:secret@updates.example/latest.json"), false,
       UpdatePhase::failed, broken},
      {"an endpoint with a fragment", endpoint("https://updates.example/latest.json#x"), false,
       UpdatePhase::failed, broken},
      {"an http endpoint", endpoint("http://updates.example/latest.json"), false, UpdatePhase::failed,
       broken},
      {"an endpoint that is no address", endpoint("not an address"), false, UpdatePhase::failed, broken},
      {"an endpoint that is a number", set("endpoints", json::Value::array({5})), false, UpdatePhase::failed,
       broken},
      {"downgrades allowed", set("allowDowngrades", true), false, UpdatePhase::failed, broken},
      {"signed versions not required", set("requireSignedVersion", false), false, UpdatePhase::failed,
       broken},
      {"signed versions left to the default", [](json::Value& e) { e.erase("requireSignedVersion"); }, false,
       UpdatePhase::failed, broken},
      {"insecure transport allowed", set("dangerousInsecureTransportProtocol", true), false,
       UpdatePhase::failed, broken},
      {"invalid certificates accepted", set("dangerousAcceptInvalidCerts", true), false, UpdatePhase::failed,
       broken},
      {"certificates for other hosts accepted", set("dangerousAcceptInvalidHostnames", true), false,
       UpdatePhase::failed, broken},
      {"a key that is not text", set("pubkey", 5), false, UpdatePhase::failed, broken},
      {"an entry that is not a record", [](json::Value& e) { e = "updater"; }, false, UpdatePhase::failed,
       broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel channel;
    if (c.change) {
      c.change(channel.app->settings["updater"]);
    } else {
      channel.app->settings.clear();
    }
    auto manager = channel.manager();
    const UpdateState state = manager->state();
    EXPECT_EQ(state.configured, c.configured);
    EXPECT_EQ(state.phase, c.phase);
    EXPECT_EQ(optional_code(state.error), c.error);
    EXPECT_EQ(state.current_version, "1.0.12");
    // Only a channel that passed registers the updater plugin.
    EXPECT_EQ(quendra::managed<quendra::UpdaterState>(*channel.app) != nullptr, c.configured);

    // Every check of a channel that is not configured fails the same way,
    // without a request, and a cancel restores the starting state.
    if (!c.configured) {
      auto checked = manager->check();
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().code, c.error.value_or("UPDATE_NOT_CONFIGURED"));
      EXPECT_EQ(manager->state().phase, UpdatePhase::failed);
      EXPECT_EQ(manager->cancel(), state);
      EXPECT_EQ(channel.server.request_count(), 0u);
    }
  }
}

TEST(UpdateChannelPolicy, AChannelThatCannotBuildItsUpdaterIsBroken) {
  struct Case {
    const char* name;
    std::function<void(Channel&)> change;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"an executable outside a marked folder",
            [](Channel& ch) { stdfs::remove(ch.install / ".launcher-install"); }},
           {"an executable path that cannot be read",
            [](Channel& ch) {
              ch.app->executable_error = std::make_error_code(std::errc::permission_denied);
            }},
           {"the plugin registered before", [](Channel& ch) {
              quendra::manage<quendra::UpdaterState>(*ch.app,
                                                     std::make_shared<const quendra::UpdaterState>());
            }}}) {
    SCOPED_TRACE(c.name);
    Channel channel;
    c.change(channel);
    const UpdateState state = channel.manager()->state();
    EXPECT_FALSE(state.configured);
    EXPECT_EQ(state.phase, UpdatePhase::failed);
    EXPECT_EQ(optional_code(state.error), "UPDATE_CONFIGURATION");
  }
}

TEST(UpdatePolicy, SecureUrlAndVersionOrder) {
  for (auto [address, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"https://updates.example/latest.json", true},
           {"https://updates.example/latest.json?channel=beta", true},
           {"http://updates.example/latest.json", false},
           {"https://u@updates.example/", false},
           {"https://:p@updates.example/", false},
           {"https://updates.example/#top", false},
       }) {
    SCOPED_TRACE(address);
    EXPECT_EQ(secure_url(url::parse(address).value()), ok);
  }
  const semver::Version current = semver::parse("1.0.12").value();
  for (auto [version, newer] : std::initializer_list<std::pair<const char*, bool>>{
           {"1.0.13", true},
           {"1.1.0", true},
           {"2.0.0-alpha", true},
           {"1.0.12+build.2", true},
           {"1.0.12", false},
           {"1.0.11", false},
           {"1.0.12-rc.1", false},
           {"0.9.0", false},
       }) {
    SCOPED_TRACE(version);
    quendra::RemoteRelease release{
        semver::parse(version).value(), {}, {}, quendra::Dynamic{{url::parse("https://x/").value(), ""}}};
    EXPECT_EQ(offers_update(current, release), newer);
  }
  const quendra::ClientSettings settings = secure_client({}, UpdateManagerOptions{{}, "PEM"});
  EXPECT_TRUE(settings.https_only);
  EXPECT_EQ(settings.connect_timeout, 5s);
  EXPECT_EQ(settings.read_timeout, 15s);
  EXPECT_EQ(settings.timeout, 180s);
  EXPECT_EQ(settings.extra_ca_pem, "PEM");
}

TEST(UpdatePolicy, EveryComponentErrorHasItsCode) {
  using quendra::Error;
  const std::vector<std::pair<Error, std::pair<const char*, const char*>>> table = {
      {Error::no_endpoints(), {"UPDATE_CHECK_FAILED", "UPDATE_DOWNLOAD_FAILED"}},
      {Error::file_access("x"), {"UPDATE_CHECK_FAILED", "UPDATE_DOWNLOAD_FAILED"}},
      {Error::json_text({"x"}), {"UPDATE_CHECK_FAILED", "UPDATE_DOWNLOAD_FAILED"}},
      {Error::no_valid_release(), {"UPDATE_CHECK_FAILED", "UPDATE_DOWNLOAD_FAILED"}},
      {Error::transport({http::ErrorKind::transport, "x"}),
       {"UPDATE_CHECK_FAILED", "UPDATE_DOWNLOAD_FAILED"}},
      {Error::download_refused("x"), {"UPDATE_CHECK_FAILED", "UPDATE_DOWNLOAD_FAILED"}},
      {Error::platform_missing("x"), {"UPDATE_CHECK_FAILED", "UPDATE_DOWNLOAD_FAILED"}},
      {Error::framework({"x"}), {"UPDATE_CHECK_FAILED", "UPDATE_DOWNLOAD_FAILED"}},
      {Error::over_limit(1), {"UPDATE_RESPONSE_TOO_LARGE", "UPDATE_RESPONSE_TOO_LARGE"}},
      {Error::signature_check({"x"}), {"UPDATE_CHECK_FAILED", "UPDATE_VERIFICATION_FAILED"}},
      {Error::signature_encoding({"x"}), {"UPDATE_CHECK_FAILED", "UPDATE_VERIFICATION_FAILED"}},
      {Error::signature_not_text("x"), {"UPDATE_CHECK_FAILED", "UPDATE_VERIFICATION_FAILED"}},
      {Error::signed_version_differs("1", "2"), {"UPDATE_CHECK_FAILED", "UPDATE_VERIFICATION_FAILED"}},
      {Error::signed_version_absent(), {"UPDATE_CHECK_FAILED", "UPDATE_VERIFICATION_FAILED"}},
  };
  for (const auto& [error, codes] : table) {
    SCOPED_TRACE(error.display());
    EXPECT_EQ(check_error(error).code, codes.first);
    EXPECT_EQ(download_error(error).code, codes.second);
  }
}

// ---- check ----

TEST(UpdateCheck, OffersOnlyANewerReleaseAtASecureAddress) {
  struct Case {
    const char* version;
    std::optional<std::string> package_url;
    UpdatePhase phase;
    std::optional<std::string> error;
    bool offered;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1.1.0", std::nullopt, UpdatePhase::available, std::nullopt, true},
           {"1.0.12+build.2", std::nullopt, UpdatePhase::available, std::nullopt, true},
           {"1.0.12", std::nullopt, UpdatePhase::idle, std::nullopt, false},
           {"1.0.11", std::nullopt, UpdatePhase::idle, std::nullopt, false},
           {"1.0.12-rc.1", std::nullopt, UpdatePhase::idle, std::nullopt, false},
           {"1.1.0", "http://127.0.0.1:9/pkg.tar.gz", UpdatePhase::failed, "UPDATE_URL_INVALID", false},
           {"1.1.0", "https://user@127.0.0.1:9/pkg.tar.gz", UpdatePhase::failed, "UPDATE_URL_INVALID", false},
       }) {
    SCOPED_TRACE(std::string(c.version) + " " + c.package_url.value_or(""));
    Channel channel;
    channel.version = c.version;
    channel.package_url = c.package_url;
    auto manager = channel.manager();
    auto checked = manager->check();
    EXPECT_EQ(checked.has_value(), !c.error.has_value());
    const UpdateState state = manager->state();
    if (checked) {
      EXPECT_EQ(*checked, state);
    } else {
      EXPECT_EQ(checked.error().code, c.error);
    }
    EXPECT_EQ(state.phase, c.phase);
    EXPECT_EQ(optional_code(state.error), c.error);
    if (c.offered) {
      EXPECT_EQ(state.release, (UpdateRelease{c.version, "Notas da versão"}));
    } else {
      EXPECT_EQ(state.release, std::nullopt);
    }
    const auto request = channel.server.requests().at(0);
    EXPECT_EQ(request.header("accept"), "application/json");
  }
}

TEST(UpdateCheck, EveryFailureOfTheChannelHasItsCode) {
  const std::string big(1'048'577, ' ');
  struct Case {
    const char* name;
    std::function<void(Exchange&)> answer;
    const char* code;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a server error", [](Exchange& e) { e.respond(500); }, "UPDATE_CHECK_FAILED"},
           {"not JSON", [](Exchange& e) { e.respond(200, {}, "<html>"); }, "UPDATE_CHECK_FAILED"},
           {"not a release", [](Exchange& e) { e.respond(200, {}, "{\"name\":1}"); }, "UPDATE_CHECK_FAILED"},
           {"a redirect, not followed",
            [](Exchange& e) {
              e.respond(302, {{"Location", "/elsewhere.json"}});
            },
            "UPDATE_CHECK_FAILED"},
           {"a cut connection", [](Exchange& e) { e.cut(); }, "UPDATE_CHECK_FAILED"},
           {"an announced manifest over 1 MiB", [&](Exchange& e) { e.respond(200, {}, big); },
            "UPDATE_RESPONSE_TOO_LARGE"},
           {"an unannounced manifest over 1 MiB",
            [&](Exchange& e) {
              e.begin(200, {}, std::nullopt);
              e.write(big);
            },
            "UPDATE_RESPONSE_TOO_LARGE"},
       }) {
    SCOPED_TRACE(c.name);
    Channel channel;
    channel.on_manifest = c.answer;
    auto manager = channel.manager();
    auto checked = manager->check();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code, c.code);
    EXPECT_EQ(manager->state().phase, UpdatePhase::failed);
    EXPECT_EQ(optional_code(manager->state().error), c.code);
    EXPECT_EQ(channel.server.request_count(), 1u);
    // A failed check leaves nothing offered.
    EXPECT_EQ(manager->cancel().phase, UpdatePhase::idle);
  }
}

TEST(UpdateCheck, ACheckStillRunningAtTheDeadlineFails) {
  Channel channel;
  channel.timings.check_deadline = 200ms;
  channel.on_manifest = [](Exchange& e) { e.stall(); };
  auto manager = channel.manager();
  auto checked = manager->check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().code, "UPDATE_CHECK_FAILED");
  EXPECT_EQ(manager->state().phase, UpdatePhase::failed);
  channel.server.release();
}

TEST(UpdateCheck, ACancelEndsARunningCheckAndEverythingElseIsBusy) {
  Channel channel;
  channel.on_manifest = [](Exchange& e) { e.stall(); };
  auto manager = channel.manager();
  FakeClosing closing;
  auto running = std::async(std::launch::async, [&] { return manager->check(); });
  ASSERT_TRUE(channel.server.wait_for_stalled(1));

  const UpdateState during = manager->state();
  EXPECT_EQ(during.phase, UpdatePhase::checking);
  EXPECT_EQ(manager->check().error().code, "UPDATE_BUSY");
  EXPECT_EQ(manager->download().error().code, "UPDATE_BUSY");
  EXPECT_EQ(manager->begin_install(closing).error().code, "UPDATE_BUSY");
  EXPECT_EQ(manager->state(), during);
  EXPECT_EQ(closing.claims, 0);

  const UpdateState settled = manager->cancel();
  EXPECT_EQ(running.get().error().code, "UPDATE_CANCELED");
  EXPECT_EQ(settled.phase, UpdatePhase::idle);
  EXPECT_EQ(settled.release, std::nullopt);
  EXPECT_EQ(settled.error, std::nullopt);
  channel.server.release();
}

// ---- download ----

TEST(UpdateDownload, AVerifiedPackageIsReadyWithItsByteCounts) {
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "length announced" : "no length announced");
    Channel channel;
    if (!announced) {
      channel.on_package = [&channel](Exchange& e) {
        e.begin(200, {}, std::nullopt);
        e.write(channel.package);
      };
    }
    auto manager = channel.manager();
    ASSERT_TRUE(manager->check().has_value());
    auto downloaded = manager->download();
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
    EXPECT_EQ(downloaded->phase, UpdatePhase::ready);
    EXPECT_EQ(downloaded->downloaded_bytes, channel.package.size());
    EXPECT_EQ(downloaded->total_bytes,
              announced ? std::optional<std::uint64_t>(channel.package.size()) : std::nullopt);
    EXPECT_EQ(downloaded->error, std::nullopt);
    EXPECT_EQ(downloaded->release, (UpdateRelease{"1.1.0", "Notas da versão"}));
    EXPECT_EQ(channel.server.requests().at(1).header("accept"), "application/octet-stream");
  }
}

TEST(UpdateDownload, EveryFailureOfTheTransferOrSignatureHasItsCode) {
  struct Case {
    const char* name;
    std::function<void(Channel&)> change;
    const char* code;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"not found", [](Channel& ch) { ch.on_package = [](Exchange& e) { e.respond(404); }; },
            "UPDATE_DOWNLOAD_FAILED"},
           {"a cut transfer",
            [](Channel& ch) {
              ch.on_package = [&ch](Exchange& e) {
                e.begin(200, {}, ch.package.size());
                e.write(std::string_view(ch.package).substr(0, 100));
                e.cut();
              };
            },
            "UPDATE_DOWNLOAD_FAILED"},
           {"an announced length over 256 MiB",
            [](Channel& ch) {
              ch.on_package = [](Exchange& e) {
                e.begin(200, {}, 268'435'457);
                e.cut();
              };
            },
            "UPDATE_RESPONSE_TOO_LARGE"},
           {"a signature of other bytes",
            [](Channel& ch) { ch.signature = ch.signer.sign("other", ch.trusted_comment); },
            "UPDATE_VERIFICATION_FAILED"},
           {"a signature by another key",
            [](Channel& ch) { ch.signature = MinisignSigner().sign(ch.package, ch.trusted_comment); },
            "UPDATE_VERIFICATION_FAILED"},
           {"a signature that is not base64", [](Channel& ch) { ch.signature = "%%%"; },
            "UPDATE_VERIFICATION_FAILED"},
           {"another signed version", [](Channel& ch) { ch.trusted_comment = "timestamp:1\tversion:1.2.0"; },
            "UPDATE_VERIFICATION_FAILED"},
           {"no signed version", [](Channel& ch) { ch.trusted_comment = "timestamp:1"; },
            "UPDATE_VERIFICATION_FAILED"},
       }) {
    SCOPED_TRACE(c.name);
    Channel channel;
    c.change(channel);
    auto manager = channel.manager();
    ASSERT_TRUE(manager->check().has_value());
    auto downloaded = manager->download();
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().code, c.code);
    const UpdateState state = manager->state();
    EXPECT_EQ(state.phase, UpdatePhase::failed);
    EXPECT_EQ(optional_code(state.error), c.code);
    EXPECT_EQ(state.release, (UpdateRelease{"1.1.0", "Notas da versão"}));
    if (std::string(c.name) == "an announced length over 256 MiB") {
      EXPECT_EQ(state.downloaded_bytes, 0u);
    }
    // The offer survives: a cancel settles at available.
    EXPECT_EQ(manager->cancel().phase, UpdatePhase::available);
  }
}

TEST(UpdateDownload, WithoutAnOfferThereIsNothingToDownload) {
  Channel channel;
  auto manager = channel.manager();
  auto downloaded = manager->download();
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error().code, "UPDATE_NOT_AVAILABLE");
  EXPECT_EQ(manager->state().phase, UpdatePhase::failed);
  EXPECT_EQ(manager->cancel().phase, UpdatePhase::idle);
  EXPECT_EQ(channel.server.request_count(), 0u);
}

TEST(UpdateDownload, ACancelDuringTheTransferKeepsTheOffer) {
  Channel channel;
  channel.on_package = [&channel](Exchange& e) {
    e.begin(200, {}, channel.package.size());
    e.write(std::string_view(channel.package).substr(0, 100));
    e.stall();
  };
  auto manager = channel.manager();
  ASSERT_TRUE(manager->check().has_value());
  auto running = std::async(std::launch::async, [&] { return manager->download(); });
  ASSERT_TRUE(channel.server.wait_for_stalled(1));
  ASSERT_TRUE(testing::eventually([&] { return manager->state().downloaded_bytes == 100; }));
  EXPECT_EQ(manager->state().phase, UpdatePhase::downloading);
  EXPECT_EQ(manager->state().total_bytes, channel.package.size());

  const UpdateState settled = manager->cancel();
  EXPECT_EQ(running.get().error().code, "UPDATE_CANCELED");
  EXPECT_EQ(settled.phase, UpdatePhase::available);
  EXPECT_EQ(settled.downloaded_bytes, 0u);
  EXPECT_EQ(settled.total_bytes, std::nullopt);
  EXPECT_EQ(settled.error, std::nullopt);
  EXPECT_EQ(settled.release, (UpdateRelease{"1.1.0", "Notas da versão"}));
  channel.server.release();
}

TEST(UpdateDownload, ACancelWhileVerifyingLetsTheVerificationFinish) {
  Channel channel;
  auto manager = channel.manager();
  ASSERT_TRUE(manager->check().has_value());

  // The moment verifying is published, a cancel comes; the publishing thread
  // (the transfer's) waits until the cancel has been counted.
  std::future<UpdateState> cancel;
  std::atomic<bool> fired{false};
  auto cancels = manager->watch_cancels();
  auto states = manager->watch_state();
  rt::WakeHook hook = states.on_change([&] {
    if (states.get().phase != UpdatePhase::verifying || fired.exchange(true)) return;
    cancel = std::async(std::launch::async, [&] { return manager->cancel(); });
    EXPECT_TRUE(cancels.changed({}, rt::deadline_after(30s)).has_value());
  });

  auto downloaded = manager->download();
  hook.reset();
  ASSERT_TRUE(fired);
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
  EXPECT_EQ(downloaded->phase, UpdatePhase::ready);
  const UpdateState settled = cancel.get();
  EXPECT_EQ(settled.phase, UpdatePhase::available);
  FakeClosing closing;
  EXPECT_EQ(manager->begin_install(closing).error().code, "UPDATE_NOT_READY");
}

// ---- cancel and installation ----

TEST(UpdateManagerTransitions, ReadyInstallingAndRestartRequired) {
  Channel channel;
  auto manager = channel.manager();
  FakeClosing closing;

  ASSERT_TRUE(manager->check().has_value());
  UpdateState before = manager->state();
  EXPECT_EQ(manager->begin_install(closing).error().code, "UPDATE_NOT_READY");
  EXPECT_EQ(manager->state(), before);
  EXPECT_EQ(closing.claims, 0);

  // A cancel in ready drops the package.
  ASSERT_TRUE(manager->download().has_value());
  EXPECT_EQ(manager->cancel().phase, UpdatePhase::available);
  EXPECT_EQ(manager->begin_install(closing).error().code, "UPDATE_NOT_READY");

  // Shutdown already under way: nothing changes, the package is kept.
  ASSERT_TRUE(manager->download().has_value());
  before = manager->state();
  closing.open = false;
  EXPECT_EQ(manager->begin_install(closing).error().code, "APP_CLOSING");
  EXPECT_EQ(manager->state(), before);

  closing.open = true;
  auto verified = manager->begin_install(closing);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->package_size(), channel.package.size());
  EXPECT_FALSE(closing.open);
  UpdateState installing = manager->state();
  EXPECT_EQ(installing.phase, UpdatePhase::installing);
  EXPECT_EQ(installing.error, std::nullopt);
  EXPECT_EQ(installing.downloaded_bytes, channel.package.size());
  EXPECT_EQ(manager->begin_install(closing).error().code, "UPDATE_NOT_READY");
  EXPECT_EQ(manager->cancel(), installing);

  manager->installation_failed(update_errors::install_failed());
  const UpdateState failed = manager->state();
  EXPECT_EQ(failed.phase, UpdatePhase::restartRequired);
  EXPECT_EQ(optional_code(failed.error), "UPDATE_INSTALL_FAILED");
  EXPECT_EQ(manager->cancel(), failed);
}

TEST(UpdateManagerTransitions, ACheckDropsTheOfferAndThePackage) {
  Channel channel;
  auto manager = channel.manager();
  ASSERT_TRUE(manager->check().has_value());
  ASSERT_TRUE(manager->download().has_value());
  channel.version = "1.0.12";
  auto checked = manager->check();
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->phase, UpdatePhase::idle);
  EXPECT_EQ(checked->release, std::nullopt);
  EXPECT_EQ(checked->downloaded_bytes, 0u);
  EXPECT_EQ(manager->download().error().code, "UPDATE_NOT_AVAILABLE");
}

TEST(UpdateState, WritesItsKeysInOrder) {
  UpdateState state{
      "1.0.12", true,         UpdatePhase::restartRequired,   UpdateRelease{"1.1.0", std::nullopt},
      10,       std::nullopt, update_errors::install_failed()};
  EXPECT_EQ(
      json::write(update_state_to_json(state)).value(),
      "{\"currentVersion\":\"1.0.12\",\"configured\":true,\"phase\":\"restartRequired\","
      "\"release\":{\"version\":\"1.1.0\",\"notes\":null},\"downloadedBytes\":10,\"totalBytes\":null,"
      "\"error\":{\"code\":\"UPDATE_INSTALL_FAILED\",\"message\":\"Não foi possível concluir a instalação. "
      "Feche e reabra o Launcher antes de tentar novamente.\"}}");
  UpdateState fresh;
  fresh.current_version = "1.0.12";
  EXPECT_EQ(json::write(update_state_to_json(fresh)).value(),
            "{\"currentVersion\":\"1.0.12\",\"configured\":false,\"phase\":\"idle\",\"release\":null,"
            "\"downloadedBytes\":0,\"totalBytes\":null,\"error\":null}");
}

TEST(UpdatePhase, TravelsAsItsTextInTheDeclaredOrder) {
  const char* expected[] = {"idle",  "checking",   "available", "downloading",    "verifying",
                            "ready", "installing", "failed",    "restartRequired"};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(enum_text(static_cast<UpdatePhase>(i)), expected[i]);
}

// ---- installation ----

// The application as an installation sees it, recording what was asked.
class FakeInstallHost : public UpdateInstallHost {
 public:
  FakeClosing closing;
  std::optional<LauncherError> drain_error;
  bool task_lost = false;
  std::vector<std::string> calls;

  Result<void> claim_closing() override {
    calls.push_back("claim");
    return closing.claim_closing();
  }
  Result<void> drain_operations() override {
    calls.push_back("drain");
    if (drain_error) return tl::make_unexpected(*drain_error);
    return {};
  }
  Result<void> run_blocking(std::function<Result<void>()> work) override {
    calls.push_back("blocking");
    if (task_lost) return tl::make_unexpected(LauncherError::make("LOCAL_TASK_FAILED", "perdida"));
    return work();
  }
  void mark_closed() override { calls.push_back("closed"); }
  void relaunch() override { calls.push_back("relaunch"); }
};

TEST(UpdateInstall, StartingUpSweepsWhatAKilledInstallationLeftBeside) {
  Channel channel;
  stdfs::create_directories(channel.dir / "velmo_current_appQ1w2E3" / "current_app");
  stdfs::create_directories(channel.dir / "velmo_updated_appR4t5Y6");
  channel.app->settings.clear();  // with or without a channel
  auto manager = channel.manager();
  EXPECT_EQ(testing::names_starting_with(channel.dir.path(), "velmo_"), std::vector<std::string>{});
  EXPECT_TRUE(stdfs::exists(channel.install / "launcher"));
}

TEST(UpdateInstall, ReplacesTheInstallFolderThenRelaunches) {
  Channel channel;
  auto manager = channel.manager();
  ASSERT_TRUE(manager->check().has_value());
  ASSERT_TRUE(manager->download().has_value());
  FakeInstallHost host;
  auto installed = install_update_with(*manager, host);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(host.calls, (std::vector<std::string>{"claim", "drain", "blocking", "closed", "relaunch"}));
  EXPECT_EQ(fixtures::read_file(channel.install / "launcher"), "#!/bin/sh\necho 1.1.0\n");
  EXPECT_EQ(testing::names_starting_with(channel.dir.path(), "velmo_"), std::vector<std::string>{});
  EXPECT_EQ(manager->state().phase, UpdatePhase::installing);
}

TEST(UpdateInstall, FailuresAfterTheClaimRequireARestart) {
  struct Case {
    const char* name;
    std::function<void(Channel&, FakeInstallHost&)> change;
    const char* code;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> drained = {"claim", "drain", "blocking", "closed"};
  for (const Case& c : std::initializer_list<Case>{
           {"a drain that fails",
            [](Channel&, FakeInstallHost&host) {
              host.drain_error = LauncherError::make("SHUTDOWN_FAILED", "A sessão não parou.");
            },
            "UPDATE_SHUTDOWN_FAILED",
            {"claim", "drain", "closed"}},
           {"a package that is not an archive",
            [](Channel&ch, FakeInstallHost&) { ch.package = "signed, but not a package"; },
            "UPDATE_INSTALL_FAILED", drained},
           {"a blocking task that did not return",
            [](Channel&, FakeInstallHost&host) { host.task_lost = true; }, "LOCAL_TASK_FAILED", drained},
       }) {
    SCOPED_TRACE(c.name);
    Channel channel;
    FakeInstallHost host;
    c.change(channel, host);
    auto manager = channel.manager();
    ASSERT_TRUE(manager->check().has_value());
    ASSERT_TRUE(manager->download().has_value());
    const auto before = testing::snapshot_tree(channel.install);
    auto installed = install_update_with(*manager, host);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().code, c.code);
    EXPECT_EQ(host.calls, c.calls);
    EXPECT_EQ(manager->state().phase, UpdatePhase::restartRequired);
    EXPECT_EQ(manager->state().error, installed.error());
    EXPECT_EQ(testing::snapshot_tree(channel.install), before);
    EXPECT_EQ(manager->cancel().phase, UpdatePhase::restartRequired);
    FakeClosing closing;
    EXPECT_EQ(manager->begin_install(closing).error().code, "UPDATE_NOT_READY");
    if (std::string(c.code) == "UPDATE_SHUTDOWN_FAILED") {
      EXPECT_EQ(
          installed.error().message,
          "A atualização não foi instalada porque as operações não puderam ser encerradas. Feche e reabra o "
          "Launcher. A sessão não parou.");
    }
  }
}

TEST(UpdateInstall, RefusedBeforeTheClaimNothingChanges) {
  Channel channel;
  auto manager = channel.manager();
  ASSERT_TRUE(manager->check().has_value());
  FakeInstallHost host;
  EXPECT_EQ(install_update_with(*manager, host).error().code, "UPDATE_NOT_READY");
  EXPECT_TRUE(host.closing.open);

  ASSERT_TRUE(manager->download().has_value());
  host.closing.open = false;
  const UpdateState ready = manager->state();
  EXPECT_EQ(install_update_with(*manager, host).error().code, "APP_CLOSING");
  EXPECT_EQ(manager->state(), ready);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"claim"}));
}

}  // namespace
}  // namespace launcher
