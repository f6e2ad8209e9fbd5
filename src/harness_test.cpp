// The command harness as the front end's browser tests use it: a real child
// process on a real catalog server on this machine.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/spawn.hpp"
#include "testing/dev_catalog.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

struct HarnessRun {
  std::vector<json::Value> lines;
  int status = -1;
};

HarnessRun run_harness(const std::filesystem::path& data, const std::string& catalog,
                       const std::string& input) {
  SpawnRequest request;
  request.program = LAUNCHER_HARNESS;
  request.args = {data.string(), catalog};
  request.stdin_stream = ChildStream::pipe;
  request.stdout_stream = ChildStream::pipe;
  auto child = spawn_child(request);
  EXPECT_TRUE(child);
  HarnessRun run;
  if (!child) return run;
  // Small enough for the pipe's buffer: written whole, then closed (the end
  // of input is the exit request).
  EXPECT_EQ(::write(child->stdin_pipe.get(), input.data(), input.size()), ssize_t(input.size()));
  child->stdin_pipe.reset();
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0;)
    output.append(buffer, n);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    auto value = json::parse_strict(line);
    EXPECT_TRUE(value) << line;
    if (value) run.lines.push_back(std::move(*value));
  }
  return run;
}

const json::Value* answer_to(const HarnessRun& run, int id) {
  for (const auto& line : run.lines)
    if (line.contains("id") && line["id"] == id) return &line;
  return nullptr;
}

// The catalog is made once: its packages are real archives.
class HarnessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing::HttpServer>([](testing::Exchange& exchange) {
      if (auto* served = served_.load(); served != nullptr) served->handler()(exchange);
    });
    catalog_ = std::make_unique<testing::DevCatalog>(testing::DevCatalog::generate(server_->origin()));
    dev_ = std::make_unique<testing::DevCatalogServer>(*catalog_, true);
    served_ = dev_.get();
  }
  static void TearDownTestSuite() {
    served_ = nullptr;
    server_.reset();
    dev_.reset();
    catalog_.reset();
  }

  testing::TempDir dir_;
  static inline std::unique_ptr<testing::HttpServer> server_;
  static inline std::unique_ptr<testing::DevCatalog> catalog_;
  static inline std::unique_ptr<testing::DevCatalogServer> dev_;
  static inline std::atomic<testing::DevCatalogServer*> served_ = nullptr;
};

TEST_F(HarnessTest, SynchronisesQueriesAndExitsAtTheEndOfInput) {
  auto run = run_harness(dir_.path() / "dados", server_->origin() + "/",
                         R"({"id":1,"name":"catalog_sync","args":null})"
                         "\n"
                         R"({"id":2,"name":"catalog_query","args":{"query":{"page":1,"pageSize":48}}})"
                         "\n"
                         R"({"id":3,"name":"no_such_command","args":null})"
                         "\n");
  EXPECT_EQ(run.status, 0);
  const auto* sync = answer_to(run, 1);
  ASSERT_NE(sync, nullptr);
  EXPECT_TRUE(sync->contains("value")) << sync->dump();
  const auto* query = answer_to(run, 2);
  ASSERT_NE(query, nullptr);
  EXPECT_TRUE(query->contains("value")) << query->dump();
  const auto* unknown = answer_to(run, 3);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ((*unknown)["rejection"], "unknown command");
}

TEST_F(HarnessTest, ALibraryItCannotOpenEndsWithStatusOne) {
  std::filesystem::create_directories(dir_.path() / "dados" / "library.sqlite");
  auto run = run_harness(dir_.path() / "dados", server_->origin() + "/", "");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.lines.empty());
}

}  // namespace
}  // namespace launcher
