// The session supervisor as the launcher's executable runs it, with timings
// short enough for tests. The session tests start it as a real process
// (testing/supervisor_host.hpp).
//
// LAUNCHER_TEST_APPLICATIONS=refuse-second-exit makes every emulator an
// application that takes the first request to quit without acting on it and
// refuses every later one.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "sessions/session_supervisor.hpp"

namespace {

using namespace std::chrono_literals;

class RefusingApplication final : public launcher::RunningApplication {
 public:
  explicit RefusingApplication(std::atomic<int>& requests) : requests_(requests) {}
  bool finished_launching() override { return true; }
  bool activate() override { return false; }
  bool terminate() override { return requests_.fetch_add(1) == 0; }

 private:
  std::atomic<int>& requests_;
};

class RefusingApplications final : public launcher::RunningApplications {
 public:
  std::unique_ptr<launcher::RunningApplication> find(pid_t) override {
    return std::make_unique<RefusingApplication>(requests_);
  }
  bool can_activate() const override { return false; }

 private:
  std::atomic<int> requests_{0};
};

class PlainProcesses final : public launcher::RunningApplications {
 public:
  std::unique_ptr<launcher::RunningApplication> find(pid_t) override { return nullptr; }
  bool can_activate() const override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  RefusingApplications refusing;
  PlainProcesses plain;
  const char* applications = std::getenv("LAUNCHER_TEST_APPLICATIONS");
  const bool refuse = applications != nullptr && std::string_view(applications) == "refuse-second-exit";

  launcher::SupervisorSettings settings;
  settings.timings.exit_deadline = 600ms;
  settings.timings.wii_second_request = 200ms;
  settings.timings.log_drain = 200ms;
  settings.applications = refuse ? static_cast<launcher::RunningApplications*>(&refusing) : &plain;
  launcher::run_session_supervisor_if_requested(argc, argv, settings);
  std::fputs("supervisor_host: started without the supervisor option\n", stderr);
  return 64;
}
