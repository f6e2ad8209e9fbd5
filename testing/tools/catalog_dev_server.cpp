// catalog-dev-server: serves the development sample catalog on 127.0.0.1, at
// the address a development build of the launcher has built in
// (cmake --preset dev). Runs until interrupted.
//
//   catalog-dev-server [--port N] [--private]
//
// --port     another port than the built-in one (the launcher will not find it)
// --private  answer requests without a token with 401, as a private server
//            does, instead of saying that no credential is needed
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "support/ascii.hpp"
#include "testing/dev_catalog.hpp"
#include "testing/http_server.hpp"

namespace {

struct Options {
  std::uint16_t port = LAUNCHER_DEV_CATALOG_PORT;
  bool open = true;
};

bool parse_port(std::string_view text, std::uint16_t& port) {
  const auto value = launcher::ascii::parse_decimal(text, 5);
  if (!value || *value == 0 || *value > 65535) return false;
  port = static_cast<std::uint16_t>(*value);
  return true;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--private") {
      options.open = false;
    } else if (argument == "--port" && i + 1 < argc) {
      if (!parse_port(argv[++i], options.port)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--port N] [--private]\n", argv[0]);
    return 2;
  }

  // Blocked before any thread starts, so every server thread inherits the
  // mask and only the wait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    const std::string origin = "http://127.0.0.1:" + std::to_string(options.port);
    const auto catalog = launcher::testing::DevCatalog::generate(origin);
    launcher::testing::DevCatalogServer served(catalog, options.open);
    launcher::testing::ServerOptions server_options;
    server_options.port = options.port;
    launcher::testing::HttpServer server(served.handler(), server_options);

    std::printf("Development catalog at %s\n", origin.c_str());
    std::printf("  %zu games in %zu consoles, %zu with an install manifest; revision %s\n",
                catalog.snapshot.games.size(), catalog.snapshot.consoles.size(), catalog.manifests.size(),
                catalog.snapshot.revision.c_str());
    std::printf("  access token: %s\n", launcher::testing::dev_catalog_token().c_str());
    std::printf("  requests without a token: %s\n", options.open ? "served (no credential needed)" : "401");
    std::printf("Ctrl+C stops it.\n");
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "catalog-dev-server: %s\n", error.what());
    return 1;
  }
  return 0;
}
