/*
 * Exercises `Update::download` against a local HTTPS server whose certificate comes from a test
 * CA, with packages signed by a minisign test signer. `Fixture` builds an update that trusts that
 * CA and requires the signed version to match 1.2.0. `Progress` records every chunk report and the
 * finish call. The cases cover a full transfer with its progress and request headers, the size
 * limit with and without an announced length, refused statuses, failed signatures, a cut body, and
 * a stop requested mid-transfer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "quendra/updater.hpp"
#include "testing/http_server.hpp"
#include "testing/minisign_signer.hpp"
#include "testing/test_ca.hpp"

namespace quendra {
namespace {

using namespace std::chrono_literals;
using launcher::testing::Exchange;
using launcher::testing::HttpServer;
using launcher::testing::MinisignSigner;
using launcher::testing::ServerOptions;
using launcher::testing::TestCa;
namespace url = launcher::url;

std::string random_bytes(std::size_t size) {
  // The generator is seeded with the size, so equal sizes give equal bytes on every run.
  std::mt19937 generator(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Collects what `download` reports; the callbacks capture `this`, so a `Progress` must outlive the
// call.
struct Progress {
  std::vector<std::size_t> chunks;
  std::vector<std::optional<std::uint64_t>> totals;
  int finished = 0;
  std::size_t chunks_at_finish = 0;

  ChunkCallback on_chunk() {
    return [this](std::size_t length, std::optional<std::uint64_t> total) {
      // Fails the test if any chunk is reported after the finish call.
      EXPECT_EQ(finished, 0) << "progress after the finish";
      chunks.push_back(length);
      totals.push_back(total);
    };
  }
  FinishCallback on_finish() {
    return [this] {
      ++finished;
      // Compared later with `chunks.size()` to show that no chunk came after the finish.
      chunks_at_finish = chunks.size();
    };
  }
  std::size_t received() const {
    std::size_t sum = 0;
    for (std::size_t chunk : chunks) sum += chunk;
    return sum;
  }
};

struct Fixture {
  TestCa ca = TestCa::create();
  MinisignSigner signer;

  // An offered update of `address`, signed for `data`, version 1.2.0.
  Update update(const std::string& address, std::string_view data,
                std::uint64_t limit = kDefaultMaxPackageSize,
                std::string_view comment = "timestamp:1700000000\tversion:1.2.0") const {
    UpdaterContext context;
    // With a signed version required, the comment passed to `update` decides whether verification
    // passes or fails on version.
    context.config = Config{.pubkey = signer.public_key_base64(), .require_signed_version = true};
    // Adds the test CA to the client's trusted certificates so that the local server's certificate
    // verifies.
    context.client_configurator = [pem = ca.ca_pem()](ClientSettings settings) {
      settings.extra_ca_pem = pem;
      return settings;
    };
    context.max_package_size = limit;
    return Update{.current_version = "1.0.12",
                  .version = "1.2.0",
                  .target = "linux",
                  .download_url = url::parse(address).value(),
                  .signature = signer.sign(data, comment),
                  .context = std::move(context)};
  }
};

TEST(UpdateDownload, FetchesReportsAndVerifiesThePackage) {
  Fixture fixture;
  const std::string package = random_bytes(3 * 1024 * 1024 + 17);
  HttpServer server([&](Exchange& e) { e.respond(200, {}, package); }, ServerOptions{&fixture.ca});
  Progress progress;
  auto bytes = fixture.update(server.url("/package.tar.gz"), package)
                   .download(progress.on_chunk(), progress.on_finish());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), package);
  EXPECT_EQ(progress.received(), package.size());
  EXPECT_GT(progress.chunks.size(), 1u);
  // `respond` sends a length, so every report carries the full size.
  for (const auto& total : progress.totals) EXPECT_EQ(total, package.size());
  EXPECT_EQ(progress.finished, 1);
  EXPECT_EQ(progress.chunks_at_finish, progress.chunks.size());

  const auto request = server.requests().at(0);
  EXPECT_EQ(request.header("accept"), "application/octet-stream");
  // The client sets a user agent of its own; the update's headers contain none.
  EXPECT_EQ(request.header("user-agent"), "quendra/2.13.0");
}

TEST(UpdateDownload, TheLimitHoldsWithAndWithoutAnAnnouncedLength) {
  constexpr std::uint64_t kLimit = 4096;
  Fixture fixture;
  struct Case {
    std::string_view name;
    std::size_t size;
    bool announced;
    bool ok;
  };
  // Each limit case is run once with a length announced up front and once streamed without one.
  for (const Case& c : std::initializer_list<Case>{
           {"exactly the limit, announced", kLimit, true, true},
           {"one byte more, announced", kLimit + 1, true, false},
           {"exactly the limit, unannounced", kLimit, false, true},
           {"one byte more, unannounced", kLimit + 1, false, false},
           {"far more, unannounced", 10 * kLimit, false, false},
       }) {
    SCOPED_TRACE(c.name);
    // The handler lambda reads this local variable, which holds the current case's value.
    const bool announced = c.announced;
    const std::string package = random_bytes(c.size);
    HttpServer server(
        [&](Exchange& e) {
          if (announced) {
            e.respond(200, {}, package);
          } else {
            // No length is announced, and the body goes out in 1000-byte writes, e.g. 4097 bytes
            // as 1000, 1000, 1000, 1000 and 97.
            e.begin(200, {}, std::nullopt);
            for (std::size_t at = 0; at < package.size(); at += 1000)
              e.write(std::string_view(package).substr(at, 1000));
          }
        },
        ServerOptions{&fixture.ca});
    Progress progress;
    auto bytes =
        fixture.update(server.url("/p"), package, kLimit).download(progress.on_chunk(), progress.on_finish());
    if (c.ok) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
      EXPECT_EQ(bytes->size(), c.size);
      EXPECT_LE(bytes->capacity(), kLimit);  // the buffer never grew past the limit
      EXPECT_EQ(progress.finished, 1);
    } else {
      ASSERT_FALSE(bytes.has_value());
      // The limit appears in decimal in the display text.
      EXPECT_EQ(bytes.error().display(), "Update response exceeds the 4096 byte limit");
      EXPECT_EQ(progress.finished, 0);
      // Without an announced length, reading stops at the limit, so the bytes past it are never
      // reported.
      EXPECT_LE(progress.received(), kLimit);
      if (announced) {
        // A known length over the limit is refused before any frame is reported.
        EXPECT_TRUE(progress.chunks.empty());
      }
    }
    for (const auto& total : progress.totals)
      EXPECT_EQ(total, announced ? std::optional<std::uint64_t>(c.size) : std::nullopt);
  }
}

TEST(UpdateDownload, ARefusedAnswerNamesItsStatus) {
  Fixture fixture;
  HttpServer server(
      [](Exchange& e) {
        // A path outside these three gets no answer from this handler.
        if (e.request().path() == "/404") e.respond(404, {}, "missing");
        if (e.request().path() == "/599") e.respond(599);
        if (e.request().path() == "/302") e.respond(302, {{"Location", "/404"}});
      },
      ServerOptions{&fixture.ca});
  struct Case {
    std::string_view path;
    std::string_view text;
  };
  // `display` wraps the text in backticks; a status with no known reason phrase shows "<unknown
  // status code>".
  for (const auto& [path, text] : std::initializer_list<Case>{
           {"/404", "`Download request failed with status: 404 Not Found`"},
           {"/599", "`Download request failed with status: 599 <unknown status code>`"},
           {"/302", "`Download request failed with status: 302 Found`"},
       }) {
    SCOPED_TRACE(path);
    Progress progress;
    auto bytes = fixture.update(server.url(path), "x").download(progress.on_chunk(), progress.on_finish());
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().kind(), ErrorKind::DownloadRefused);
    EXPECT_EQ(bytes.error().display(), text);
    EXPECT_TRUE(progress.chunks.empty());
    EXPECT_EQ(progress.finished, 0);
  }
  EXPECT_EQ(server.request_count(), 3u);  // the redirect was not followed
}

TEST(UpdateDownload, WhatArrivedIsRefusedUnlessItVerifies) {
  Fixture fixture;
  const std::string package = random_bytes(10'000);
  HttpServer server([&](Exchange& e) { e.respond(200, {}, package); }, ServerOptions{&fixture.ca});
  struct Case {
    std::string_view name;
    Update update;
    ErrorKind kind;
  };
  std::string other = package;
  // Flipping the lowest bit of the first byte gives a package that differs from `package` by a
  // single bit.
  other[0] ^= 1;
  Update wrong_key = fixture.update(server.url("/p"), package);
  // A fresh signer brings a different key, so the signature no longer matches the configured key.
  wrong_key.context.config.pubkey = MinisignSigner().public_key_base64();
  const std::vector<Case> cases{
      {"signed for other bytes", fixture.update(server.url("/p"), other), ErrorKind::SignatureCheck},
      {"signed with another key", wrong_key, ErrorKind::SignatureCheck},
      {"signed for another version",
       fixture.update(server.url("/p"), package, kDefaultMaxPackageSize, "timestamp:1\tversion:1.2.1"),
       ErrorKind::SignedVersionDiffers},
      {"signed without a version",
       fixture.update(server.url("/p"), package, kDefaultMaxPackageSize, "timestamp:1"),
       ErrorKind::SignedVersionAbsent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Progress progress;
    auto bytes = c.update.download(progress.on_chunk(), progress.on_finish());
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().kind(), c.kind) << bytes.error().display();
    EXPECT_EQ(progress.finished, 1);  // the transfer itself ended
  }
}

TEST(UpdateDownload, ACutBodyIsATransportError) {
  Fixture fixture;
  HttpServer server(
      [](Exchange& e) {
        // The response announces 100,000 bytes but sends 5,000 and then breaks off, so
        // `read_response` fails and the finish callback is never reached.
        e.begin(200, {}, 100'000);
        e.write(std::string(5'000, 'x'));
        e.cut();
      },
      ServerOptions{&fixture.ca});
  Progress progress;
  auto bytes = fixture.update(server.url("/p"), "x").download(progress.on_chunk(), progress.on_finish());
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::Transport);
  EXPECT_EQ(progress.finished, 0);
}

TEST(UpdateDownload, AStopAbandonsATransferInProgress) {
  Fixture fixture;
  HttpServer server(
      [](Exchange& e) {
        e.begin(200, {}, 1'000'000);
        e.write(std::string(1'000, 'x'));
        // The connection stays open with no more data, so only the stop can end the transfer.
        e.stall();
      },
      ServerOptions{&fixture.ca});
  std::stop_source stop;
  std::promise<void> first_chunk;
  const Update update = fixture.update(server.url("/p"), "x");
  auto running = std::async(std::launch::async, [&] {
    bool told = false;
    return update.download(
        [&](std::size_t, std::optional<std::uint64_t>) {
          // `std::exchange` makes sure the promise is set only once, since a second `set_value`
          // would throw.
          if (!std::exchange(told, true)) first_chunk.set_value();
        },
        {}, launcher::http::Interrupt(stop.get_token()));
  });
  // Waits until bytes are flowing, so the stop lands on a transfer that is actually in progress.
  ASSERT_EQ(first_chunk.get_future().wait_for(10s), std::future_status::ready);
  stop.request_stop();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto bytes = running.get();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::Transport);
  // Lets the stalled handler end so the server can shut down.
  server.release();
}

}  // namespace
}  // namespace quendra
