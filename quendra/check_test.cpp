/*
 * Drives Updater::check against local HTTPS test servers trusted through a test CA. Channel pairs
 * a fake framework with that CA and builds updaters whose client configurator adds it. Each test
 * sets the server's responses, runs a check, and inspects the offered Update or the error, often
 * together with the requests the server recorded. The cases cover endpoint order and fallback,
 * manifest forms, placeholder filling, client settings, proxies, stops and address failures.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "quendra/target.hpp"
#include "quendra/updater.hpp"
#include "testing/fake_framework.hpp"
#include "testing/http_server.hpp"
#include "testing/refused_port.hpp"
#include "testing/test_ca.hpp"

namespace quendra {
namespace {

using namespace std::chrono_literals;
using launcher::testing::Exchange;
using launcher::testing::FakeFramework;
using launcher::testing::HttpServer;
using launcher::testing::ServerOptions;
using launcher::testing::TestCa;
namespace url = launcher::url;

// The platforms key looked up without an explicit target. kOsArchApp is the same key with the kind
// suffix, which the check tries first.
const std::string kOsArch = std::string(kOperatingSystem) + "-" + std::string(kArchitecture);
const std::string kOsArchApp = kOsArch + "-app";

// A release manifest whose package is at /package of `origin`.
std::string manifest(std::string_view version, std::string_view origin, std::string_view extra = "") {
  // The manifest always carries the same signature text. `extra` is spliced in before the closing
  // brace, so a case can add fields.
  return R"({"version":")" + std::string(version) + R"(","notes":"Novidades","url":")" + std::string(origin) +
         R"(/package","signature":"c2ln")" + std::string(extra) + "}";
}

struct Channel {
  TestCa ca = TestCa::create();
  std::shared_ptr<FakeFramework> app = std::make_shared<FakeFramework>();

  // An updater for `endpoints` that trusts the test CA through the
  // configurator, as the application's own settings would be applied.
  UpdaterBuilder builder(const std::vector<std::string>& endpoints,
                         Config config = Config{.pubkey = "k"}) const {
    // Each endpoint text must parse, since value() is taken on the result.
    for (const std::string& endpoint : endpoints) config.endpoints.push_back(url::parse(endpoint).value());
    UpdaterBuilder builder(app, std::move(config));
    builder.configure_client([pem = ca.ca_pem()](ClientSettings settings) {
      settings.extra_ca_pem = pem;
      return settings;
    });
    return builder;
  }
  Result<std::optional<Update>> check(const std::vector<std::string>& endpoints) const {
    // Builds a fresh updater on each call, so cases share nothing but the server.
    return builder(endpoints).build().value().check();
  }
};

TEST(UpdaterCheck, WalksTheEndpointsInOrder) {
  Channel channel;
  HttpServer server(
      [&](Exchange& e) {
        const std::string path = e.request().path();
        if (path == "/404") e.respond(404);
        if (path == "/204") e.respond(204);
        if (path == "/302") e.respond(302, {{"Location", "/release"}});
        if (path == "/release") e.respond(200, {}, manifest("1.2.0", "https://files.example"));
        if (path == "/not-json") e.respond(200, {}, "<html>");
        if (path == "/not-a-release") e.respond(200, {}, R"({"notes":"no version"})");
        // One byte over the 1'048'576-byte limit, with the body's length announced up front.
        if (path == "/big") e.respond(200, {}, std::string(1'048'577, ' '));
        if (path == "/big-unannounced") {
          // No length is announced, so the limit is only found while reading: exactly the limit is
          // written, then one more byte.
          e.begin(200, {}, std::nullopt);
          e.write(std::string(1'048'576, ' '));
          e.write("x");
        }
        if (path == "/exactly-the-limit") {
          const std::string body = manifest("1.2.0", "https://files.example");
          // Padded with trailing spaces, which JSON allows, to exactly the limit, so it still
          // reads.
          e.respond(200, {}, body + std::string(1'048'576 - body.size(), ' '));
        }
      },
      ServerOptions{&channel.ca});
  // An origin that refuses connections, so this endpoint never reaches the server and never
  // appears in its request log.
  const std::string refused = launcher::testing::refused_origin("https") + "/latest.json";
  auto at = [&](std::string_view path) { return server.url(path); };

  struct Case {
    std::string_view name;
    std::vector<std::string> endpoints;
    std::optional<ErrorKind> error;       // none: a release is offered
    std::vector<std::string_view> asked;  // the paths the server saw, in order
    std::string_view text = "";           // the error's text, when it matters
  };
  // The cases run in order against one server, and each checks only the requests it added.
  const std::vector<Case> cases{
      {"refused, then 404: the send error is kept", {refused, at("/404")}, ErrorKind::Transport, {"/404"}},
      {"two 404",
       {at("/404"), at("/404")},
       ErrorKind::NoValidRelease,
       {"/404", "/404"},
       "Could not fetch a valid release JSON from the remote"},
      {"204 first: nothing offered, the next never asked",
       {at("/204"), at("/release")},
       std::nullopt,
       {"/204"}},
      {"302 is not followed", {at("/302")}, ErrorKind::NoValidRelease, {"/302"}},
      {"302, then a release", {at("/302"), at("/release")}, std::nullopt, {"/302", "/release"}},
      {"a refused send is forgotten once a release comes",
       {refused, at("/release")},
       std::nullopt,
       {"/release"}},
      {"over the limit with a length",
       {at("/big"), at("/release")},
       ErrorKind::OverLimit,
       {"/big"},
       "Update response exceeds the 1048576 byte limit"},
      {"over the limit without a length",
       {at("/big-unannounced"), at("/release")},
       ErrorKind::OverLimit,
       {"/big-unannounced"}},
      {"exactly the limit", {at("/exactly-the-limit")}, std::nullopt, {"/exactly-the-limit"}},
      {"not JSON ends the check", {at("/not-json"), at("/release")}, ErrorKind::JsonText, {"/not-json"}},
      {"not a release: kept, then the next",
       {at("/not-a-release"), at("/404")},
       ErrorKind::JsonText,
       {"/not-a-release", "/404"},
       "missing field `version`"},
      {"not a release, then a release",
       {at("/not-a-release"), at("/release")},
       std::nullopt,
       {"/not-a-release", "/release"}},
  };
  // seen counts the requests of earlier cases, so each case's paths are compared against its own
  // slice of the log.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = channel.check(c.endpoints);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), *c.error) << result.error().display();
      if (!c.text.empty()) {
        EXPECT_EQ(result.error().display(), c.text);
      }
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      // A release is offered unless the last path asked returned 204.
      EXPECT_EQ(result->has_value(), c.asked.back() != "/204");
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), seen + c.asked.size());
    for (std::size_t i = 0; i < c.asked.size(); ++i) EXPECT_EQ(requests[seen + i].path(), c.asked[i]);
    seen = requests.size();
  }
}

TEST(UpdaterCheck, ReadsTheManifestInEachOfItsForms) {
  Channel channel;
  std::string body;
  // The handler serves whatever `body` holds, which each case sets before its check.
  HttpServer server([&](Exchange& e) { e.respond(200, {}, body); }, ServerOptions{&channel.ca});
  const std::string files = "https://files.example";
  // Builds one platforms entry: the key, then an object with url and signature.
  auto platform = [&](std::string_view key, std::string_view path) {
    return "\"" + std::string(key) + R"(":{"url":")" + files + std::string(path) + R"(","signature":"c2ln"})";
  };

  struct Case {
    std::string_view name;
    std::string manifest;
    std::optional<std::string> version;  // offered; none: nothing offered
    std::string package = "/package";
    std::optional<std::string> error = std::nullopt;
  };
  // The running version is 1.0.12, so 1.0.12 and anything lower is not offered. Here a pre-release
  // of it ranks lower and build metadata ranks higher. When platforms is present, the top-level
  // url is not used as a fallback.
  const std::vector<Case> cases{
      {"a leading v", manifest("v1.2.0", files), "1.2.0"},
      {"leading v's", manifest("vv1.2.0", files), "1.2.0"},
      {"name for version", R"({"name":"1.2.0","url":")" + files + R"(/package","signature":"c2ln"})",
       "1.2.0"},
      {"both version and name", manifest("1.2.0", files, R"(,"name":"1.2.0")"), std::nullopt, "",
       "duplicate field `version`"},
      {"platforms over the top-level url",
       manifest("1.2.0", files, ",\"platforms\":{" + platform(kOsArchApp, "/app") + "}"), "1.2.0", "/app"},
      {"the kind's key before the plain one",
       manifest("1.2.0", files,
                ",\"platforms\":{" + platform(kOsArch, "/plain") + "," + platform(kOsArchApp, "/app") + "}"),
       "1.2.0", "/app"},
      {"only <os>-<arch>", manifest("1.2.0", files, ",\"platforms\":{" + platform(kOsArch, "/plain") + "}"),
       "1.2.0", "/plain"},
      {"platforms without this build, a top-level url notwithstanding",
       manifest("1.2.0", files, ",\"platforms\":{" + platform("darwin-aarch64", "/mac") + "}"), std::nullopt,
       "",
       "None of the fallback platforms `[\"" + kOsArchApp + "\", \"" + kOsArch +
           "\"]` were found in the response `platforms` object"},
      {"not newer but missing platform",
       manifest("1.0.12", files, ",\"platforms\":{" + platform("darwin-aarch64", "/mac") + "}"), std::nullopt,
       "",
       "None of the fallback platforms `[\"" + kOsArchApp + "\", \"" + kOsArch +
           "\"]` were found in the response `platforms` object"},
      {"not newer", manifest("1.0.12", files), std::nullopt},
      {"older", manifest("1.0.2", files), std::nullopt},
      {"newer only by build metadata", manifest("1.0.12+build.2", files), "1.0.12+build.2"},
      {"a pre-release of the running version", manifest("1.0.12-rc.1", files), std::nullopt},
      {"a bare-date pub_date", manifest("1.2.0", files, R"(,"pub_date":"2026-01-31")"), std::nullopt, "",
       "invalid value for `pub_date`: the text is not an RFC 3339 date-time"},
      {"no url", R"({"version":"1.2.0","signature":"c2ln"})", std::nullopt, "",
       "the `url` field was not set on the updater response"},
      {"no signature", R"({"version":"1.2.0","url":")" + files + R"(/package"})", std::nullopt, "",
       "the `signature` field was not set on the updater response"},
      {"a version that is none", manifest("1.2", files), std::nullopt, "",
       "unexpected end of input after minor version number"},
      {"the array form",
       R"(["1.2.0",null,"2026-01-31T12:00:00+02:00",null,")" + files + R"(/package","c2ln"])", "1.2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    body = c.manifest;
    auto result = channel.check({server.url("/latest.json")});
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), *c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // An expected version means an Update must be present; with none expected, the result must be
    // empty.
    ASSERT_EQ(result->has_value(), c.version.has_value());
    if (!c.version) continue;
    const Update& update = **result;
    EXPECT_EQ(update.version, *c.version);
    EXPECT_EQ(update.download_url.href(), files + c.package);
    EXPECT_EQ(update.signature, "c2ln");
    // No manifest here repeats a key, so the kept JSON equals a strict parse of the text.
    EXPECT_EQ(update.raw_json, json::parse_strict(c.manifest).value());
  }
}

TEST(UpdaterCheck, TheOfferedUpdateCarriesWhatTheDownloadNeeds) {
  Channel channel;
  HttpServer server(
      [&](Exchange& e) {
        // The repeated "x" checks that the kept JSON holds the last value, and the leading v is
        // dropped from the offered version.
        e.respond(
            200, {},
            manifest("v1.3.0", "https://files.example", R"(,"pub_date":"2026-01-31T12:00:00Z","x":1,"x":2)"));
      },
      ServerOptions{&channel.ca});
  UpdaterBuilder builder = channel.builder({server.url("/latest.json")});
  ASSERT_TRUE(builder.header("X-Channel", "stable").has_value());
  // These settings must reach the Update unchanged, so the download uses the same rules.
  builder.timeout(60s).no_proxy(true);
  auto update = builder.build().value().check();
  ASSERT_TRUE(update.has_value() && update->has_value());
  const Update& offered = **update;
  EXPECT_EQ(offered.body, "Novidades");
  EXPECT_EQ(offered.current_version, "1.0.12");
  EXPECT_EQ(offered.version, "1.3.0");
  ASSERT_TRUE(offered.date.has_value());
  // The pub_date in Unix seconds, with its zero offset kept separately.
  EXPECT_EQ(offered.date->instant.seconds, 1'769'860'800);
  EXPECT_EQ(offered.date->offset_minutes, 0);
  EXPECT_EQ(offered.target, kOperatingSystem);
  EXPECT_EQ(offered.extract_path, "/Applications/Launcher.app");
  EXPECT_EQ(offered.raw_json.at("x"), 2);
  // The Accept header of the check is not handed on to the download.
  ASSERT_EQ(offered.headers.fields().size(), 1u);
  // Header names are stored in lower case, and only the header set on the builder is carried.
  EXPECT_EQ(offered.headers.fields()[0].name, "x-channel");
  EXPECT_EQ(offered.timeout, 60s);
  EXPECT_TRUE(offered.no_proxy);
  EXPECT_FALSE(offered.context.config.require_signed_version);
}

TEST(UpdaterCheck, FillsThePlaceholdersAndSendsItsHeaders) {
  Channel channel;
  // Build metadata in the running version exercises the %2B encoding of the plus.
  channel.app->version = semver::parse("1.0.12+build.7").value();
  channel.app->kind = PackageKind::deb;
  HttpServer server([](Exchange& e) { e.respond(204); }, ServerOptions{&channel.ca});
  const std::string placeholders = "/{{current_version}}/{{target}}/{{arch}}/{{bundle_type}}";
  // Placeholders in both path and query are filled. The 204 from the first endpoint means /fixed
  // is never asked.
  UpdaterBuilder builder = channel.builder(
      {server.url(placeholders + "?v={{current_version}}&t={{target}}"), server.url("/fixed")});
  // An Accept header set on the builder is sent instead of the default JSON one.
  ASSERT_TRUE(builder.header("Accept", "application/vnd.release+json").has_value());
  auto result = builder.build().value().check();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_FALSE(result->has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Every placeholder is filled, and the version is encoded the same way in path and query.
  EXPECT_EQ(requests[0].target, "/1.0.12%2Bbuild.7/" + std::string(kOperatingSystem) + "/" +
                                    std::string(kArchitecture) +
                                    "/deb?v=1.0.12%2Bbuild.7&t=" + std::string(kOperatingSystem));
  EXPECT_EQ(requests[0].header("user-agent"), "quendra/2.13.0");
  EXPECT_EQ(requests[0].header("accept"), "application/vnd.release+json");

  // An explicit target replaces the operating-system word and names the key.
  channel.app->kind = PackageKind::unknown;
  UpdaterBuilder targeted = channel.builder({server.url(placeholders)});
  targeted.target("custom-key");
  ASSERT_TRUE(targeted.build().value().check().has_value());
  EXPECT_EQ(server.requests().back().target, "/1.0.12%2Bbuild.7/custom-key/" + std::string(kArchitecture) +
                                                 "/" + std::string(kUnknownKindName));
  // With no Accept of its own, the check sends application/json.
  EXPECT_EQ(server.requests().back().header("accept"), "application/json");
}

TEST(UpdaterCheck, AnExplicitTargetIsTheOnlyKeyLookedUp) {
  Channel channel;
  HttpServer server(
      [&](Exchange& e) {
        // The custom-key entry uses the two-element array form, url then signature. The plain
        // <os>-<arch> entry shows that it is ignored once a target is set.
        e.respond(
            200, {},
            R"({"version":"2.0.0","platforms":{")" + kOsArch +
                R"(":{"url":"https://files.example/p","signature":"s"},"custom-key":["https://files.example/c","t"]}})");
      },
      ServerOptions{&channel.ca});
  UpdaterBuilder builder = channel.builder({server.url("/latest.json")});
  builder.target("custom-key");
  auto found = builder.build().value().check();
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->download_url.href(), "https://files.example/c");
  EXPECT_EQ((*found)->signature, "t");
  EXPECT_EQ((*found)->target, "custom-key");

  // With the target set to an absent key, the error names only that key, not the fallback list.
  builder.target("missing-key");
  auto missing = builder.build().value().check();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "the platform `missing-key` was not found in the response `platforms` object");
}

TEST(UpdaterCheck, AComparatorDecidesInPlaceOfTheVersionOrder) {
  Channel channel;
  // 1.0.11 is older than the running 1.0.12, so by default nothing is offered.
  HttpServer server([&](Exchange& e) { e.respond(200, {}, manifest("1.0.11", "https://files.example")); },
                    ServerOptions{&channel.ca});
  UpdaterBuilder builder = channel.builder({server.url("/latest.json")});
  EXPECT_FALSE(builder.build().value().check().value().has_value());
  semver::Version seen_current;
  builder.version_comparator([&](const semver::Version& current, const RemoteRelease& release) {
    seen_current = current;
    // Any different version counts, so the older release is offered. The comparator receives the
    // running version as `current`.
    return release.version != current;
  });
  EXPECT_TRUE(builder.build().value().check().value().has_value());
  EXPECT_EQ(semver::to_string(seen_current), "1.0.12");
}

TEST(UpdaterCheck, TheClientRulesApplyAndTheConfiguratorComesLast) {
  Channel channel;
  HttpServer secure([](Exchange& e) { e.respond(200, {}, manifest("2.0.0", "https://files.example")); },
                    ServerOptions{&channel.ca});
  HttpServer plain([](Exchange& e) { e.respond(200, {}, manifest("2.0.0", "https://files.example")); });

  // Without the test's CA the certificate does not verify...
  Config config{.endpoints = {url::parse(secure.url("/latest.json")).value()}, .pubkey = "k"};
  // No configurator here, so the test CA is not trusted and the TLS handshake fails as a transport
  // error.
  auto untrusted = UpdaterBuilder(channel.app, config).build().value().check();
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind(), ErrorKind::Transport);
  // ...unless the channel relaxes the check.
  config.dangerous_accept_invalid_certs = true;
  auto relaxed = UpdaterBuilder(channel.app, config).build().value().check();
  ASSERT_TRUE(relaxed.has_value()) << relaxed.error().display();
  EXPECT_TRUE(relaxed->has_value());

  // A configurator that allows HTTPS only refuses a plain endpoint before
  // anything is sent, whatever the client was made with.
  UpdaterBuilder https_only = channel.builder({plain.url("/latest.json")});
  // https_only refuses the http endpoint before any connection, so the plain server sees no
  // request. A channel without it then reaches the same server once.
  https_only.configure_client([](ClientSettings settings) {
    settings.https_only = true;
    settings.connect_timeout = 5s;
    settings.read_timeout = 15s;
    settings.timeout = 180s;
    return settings;
  });
  auto refused = https_only.build().value().check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Transport);
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_TRUE(channel.check({plain.url("/latest.json")}).value().has_value());
  EXPECT_EQ(plain.request_count(), 1u);
}

TEST(UpdaterCheck, AnExplicitProxyCarriesTheRequest) {
  Channel channel;
  // The proxy is told to CONNECT to the update host and refuses.
  HttpServer proxy([](Exchange& e) { e.respond(403); });
  // The .invalid host cannot resolve, so the only way the request goes anywhere is through the
  // proxy.
  UpdaterBuilder builder = channel.builder({"https://updates.example.invalid/latest.json"});
  builder.proxy(url::parse(proxy.origin()).value());
  auto result = builder.build().value().check();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Transport);
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  // The CONNECT target is the host with the default https port.
  EXPECT_EQ(proxy.requests()[0].target, "updates.example.invalid:443");

  // no_proxy wins over the proxy.
  builder.no_proxy(true).timeout(2s);
  EXPECT_EQ(builder.build().value().check().error().kind(), ErrorKind::Transport);
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(UpdaterCheck, AStopAbandonsAWaitingCheckAtOnce) {
  Channel channel;
  // The server holds each request open without answering.
  HttpServer server([](Exchange& e) { e.stall(); }, ServerOptions{&channel.ca});
  const Updater updater = channel.builder({server.url("/a"), server.url("/b")}).build().value();
  std::stop_source stop;
  auto running = std::async(std::launch::async,
                            [&] { return updater.check(launcher::http::Interrupt(stop.get_token())); });
  // Waiting until the first request is held makes the stop land while the check is blocked on that
  // response.
  ASSERT_TRUE(server.wait_for_stalled(1));
  stop.request_stop();
  // The check must return soon after the stop instead of waiting on the held response.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto result = running.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Transport);
  EXPECT_EQ(server.request_count(), 1u);  // the second endpoint is never tried
  // Ends the hold the server keeps on the stalled exchange.
  server.release();
}

TEST(UpdaterCheck, AnAddressThatNoLongerParsesEndsTheCheck) {
  Channel channel;
  HttpServer server([](Exchange& e) { e.respond(404); }, ServerOptions{&channel.ca});
  // The first endpoint's host becomes the target text, which has spaces, so its address no longer
  // parses.
  UpdaterBuilder builder = channel.builder({"https://{{target}}.example/latest.json", server.url("/x")});
  builder.target("bad host name");
  auto result = builder.build().value().check();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::AddressText);
  // The address failure ends the check before the second, valid endpoint is asked.
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace quendra
