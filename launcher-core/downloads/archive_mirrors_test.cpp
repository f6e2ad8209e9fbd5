/*
 * Tests archive_mirror_urls against a local HTTPS server, signed by a test CA, that plays both the
 * archive host and its metadata service. The handler answers a few paths itself (a redirect, a
 * stall, an oversized answer) and passes every other request to a fake metadata service whose
 * answers each test sets per item and field. The tests cover the addresses built and their order,
 * addresses refused before any request, malformed answers giving no mirrors, redirects, a pause
 * during a request and the built-in settings.
 */
#include "downloads/archive_mirrors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "records/transfer_control.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_metadata_service.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::FakeMetadataService;
using testing::HttpServer;

// The archive is played by an HTTPS server reached as localhost:PORT, its
// mirror servers being named <name>.localhost:PORT.
class ArchiveMirrors : public ::testing::Test {
 protected:
  // The port is known only once the server runs, so the settings are filled in the body; domain
  // carries ":PORT" because item_file appends a non-default port to the host before comparing it
  // with domain, and extra_ca_pem lets the client trust the test CA.
  ArchiveMirrors() : ca_(testing::TestCa::create()), server_(handler(), options()) {
    port_ = ":" + std::to_string(server_.port());
    settings_.domain = "localhost" + port_;
    settings_.metadata_base = "https://localhost" + port_;
    settings_.server_suffix = ".localhost" + port_;
    settings_.connect_timeout = 5s;
    settings_.request_timeout = 5s;
    settings_.client.extra_ca_pem = ca_.ca_pem();
  }

  // Runs on the server's threads; redirect_to_ is read at request time, so a test may change it
  // before each lookup.
  testing::Handler handler() {
    return [this](Exchange& e) {
      const std::string path = e.request().path();
      if (path == "/metadata/moved/dir") {
        e.respond(302, {{"Location", redirect_to_}});
      } else if (path == "/metadata/stalled/workable_servers") {
        e.stall();
      } else if (path == "/metadata/huge/dir") {
        // The result string alone is 1 MiB, so the body exceeds kMaxMetadataBytes and read_capped
        // reports it over the limit.
        e.respond(200, {{"Content-Type", "application/json"}},
                  "{\"result\":\"/" + std::string(1024 * 1024, 'a') + "\"}");
      } else {
        metadata_.serve(e);
      }
    };
  }
  testing::ServerOptions options() {
    testing::ServerOptions options;
    options.tls = &ca_;
    return options;
  }

  std::string artifact(const std::string& host, const std::string& path) const {
    return "https://" + host + port_ + path;
  }
  // Ends with server_suffix, so acceptable_server keeps it as long as the name uses only the
  // allowed characters.
  std::string server(const std::string& name) const { return name + ".localhost" + port_; }

  // Order matters: ca_ is built before server_, whose options take its address, and server_ is
  // destroyed before metadata_, redirect_to_ and ca_, which its handler and TLS use.
  testing::TestCa ca_;
  FakeMetadataService metadata_;
  std::string redirect_to_;
  HttpServer server_;
  std::string port_;
  ArchiveMirrorSettings settings_;
};

TEST_F(ArchiveMirrors, BuildsTheAddressesOfListedServersInOrder) {
  // "mirror.example.com" lacks the suffix and "ia 802" contains a space, so two of the five
  // entries are dropped and the rest keep their listed order.
  metadata_.set_result("jogos-snes", "workable_servers",
                       "[\"" + server("ia801") + "\",\"mirror.example.com\",\"" + server("ia 802") + "\",\"" +
                           server("ia803") + "\",\"" + server("ia804") + "\"]");
  metadata_.set_result("jogos-snes", "dir", "\"/27/items/jogos-snes\"");
  const auto mirrors =
      archive_mirror_urls(settings_, artifact("localhost", "/download/jogos-snes/Disco%201/Jogo.ZIP"));
  // The file path keeps its percent-encoding and case; ".ZIP" not followed by "/" is not a file
  // inside a zip.
  const std::string file = "/27/items/jogos-snes/Disco%201/Jogo.ZIP";
  EXPECT_EQ(mirrors, (std::vector<std::string>{"https://" + server("ia801") + file,
                                               "https://" + server("ia803") + file,
                                               "https://" + server("ia804") + file}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // workable_servers is always asked first, then dir.
  EXPECT_EQ(requests[0].target, "/metadata/jogos-snes/workable_servers");
  EXPECT_EQ(requests[1].target, "/metadata/jogos-snes/dir");
}

TEST_F(ArchiveMirrors, AddressesThatDoNotQualifyAskNothing) {
  // Each is refused by item_file: wrong host, missing or empty file path, a file inside a zip
  // (matched case-insensitively), '%' or non-ASCII bytes in the identifier, a path outside
  // "/download/", or an unparseable string.
  for (const std::string& address : std::initializer_list<std::string>{
           artifact("ia801.localhost", "/download/item/file.iso"),
           artifact("127.0.0.1", "/download/item/file.iso"),
           artifact("localhost", "/download/item"),
           artifact("localhost", "/download/item/"),
           artifact("localhost", "/download/item/Pacote.ZIP/file.iso"),
           artifact("localhost", "/download/it%20em/file.iso"),
           artifact("localhost", "/download/it\xC3\xA9m/file.iso"),
           artifact("localhost", "/downloads/item/file.iso"),
           "not an address",
       }) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(archive_mirror_urls(settings_, address).empty());
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ArchiveMirrors, AnyFaultInTheAnswersGivesNoMirrors) {
  // Each case uses its own item so the fake service's answers never mix between cases.
  struct Case {
    std::string_view name;
    std::string item;
    std::optional<std::string> servers;  // none: the field answers 503
    std::optional<std::string> dir;
  };
  const std::string one = "[\"" + server("ia801") + "\"]";
  for (const auto& c : std::initializer_list<Case>{
           {"dir without its slash", "a", one, "\"27/items/a\""},
           {"dir as a number", "b", one, "27"},
           {"dir with a space", "c", one, "\"/27/it ems\""},
           {"servers not a list", "d", "\"" + server("ia801") + "\"", "\"/27/items/d\""},
           {"servers refused", "e", std::nullopt, "\"/27/items/e\""},
           {"dir refused", "f", one, std::nullopt},
           {"no result member", "g", one, "\"/27/items/g\""},
           {"redirect to plain http", "moved", one, std::nullopt},
           {"answer over the cap", "huge", one, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    // Only the "moved" item's dir request follows this, and the plain-http target fails the
    // https_only check.
    redirect_to_ = "http://localhost" + port_ + "/metadata/x/dir";
    if (c.servers) metadata_.set_result(c.item, "workable_servers", *c.servers);
    if (!c.servers) metadata_.set_answer(c.item, "workable_servers", 503, "{}");
    if (c.name == "no result member") {
      metadata_.set_answer(c.item, "dir", 200, "{\"error\":\"none\"}");
    } else if (c.dir) {
      metadata_.set_result(c.item, "dir", *c.dir);
    } else if (c.item != "moved" && c.item != "huge") {
      metadata_.set_answer(c.item, "dir", 503, "{}");
    }
    EXPECT_TRUE(
        archive_mirror_urls(settings_, artifact("localhost", "/download/" + c.item + "/f.iso")).empty());
  }
}

TEST_F(ArchiveMirrors, FollowsHttpsRedirectsOfTheMetadataService) {
  // The relative Location is resolved against the same HTTPS host, so the dir of "elsewhere" is
  // joined to the servers of "moved".
  metadata_.set_result("moved", "workable_servers", "[\"" + server("ia801") + "\"]");
  metadata_.set_result("elsewhere", "dir", "\"/9/items/moved\"");
  redirect_to_ = "/metadata/elsewhere/dir";
  EXPECT_EQ(archive_mirror_urls(settings_, artifact("localhost", "/download/moved/f.iso")),
            std::vector<std::string>{"https://" + server("ia801") + "/9/items/moved/f.iso"});
}

// A pause while the lookup waits for the archive ends it at once, and the
// second request is never sent: nothing is left running behind the pause.
TEST_F(ArchiveMirrors, APauseEndsTheLookupAtOnce) {
  // Far above the 10s wait below, so only the pause can end the lookup in time.
  settings_.request_timeout = 60s;
  auto [sender, receiver] = rt::watch(DownloadControl::run);
  // A non-empty starting value, so an empty result shows the lookup really returned.
  std::vector<std::string> mirrors{"not yet"};
  std::atomic<bool> done = false;
  std::jthread lookup([&, &receiver = receiver] {
    mirrors = archive_mirror_urls(settings_, artifact("localhost", "/download/stalled/f.iso"),
                                  http::Interrupt::on_change(receiver));
    done = true;
  });
  // The pause is sent only once the first request is held open, so it arrives mid-request.
  ASSERT_TRUE(server_.wait_for_stalled(1));
  sender.send(DownloadControl::pause);
  EXPECT_TRUE(testing::eventually([&] { return done.load(); }, 10s)) << "the lookup still waits";
  // Lets the stalled exchange finish so the server can shut down.
  server_.release();
  lookup.join();
  EXPECT_TRUE(mirrors.empty());
  // The pause was already asked for when the dir request would start, so it ends before
  // connecting.
  EXPECT_EQ(server_.request_count(), 1u) << "the second request was sent";
}

TEST_F(ArchiveMirrors, TheBuiltInArchive) {
  const auto archive = ArchiveMirrorSettings::internet_archive();
  EXPECT_EQ(archive.domain, "archive.org");
  EXPECT_EQ(archive.metadata_base, "https://archive.org");
  EXPECT_EQ(archive.server_suffix, ".archive.org");
}

}  // namespace
}  // namespace launcher
