// Every time limit of a session in one place. The defaults are the product's;
// tests hand in short ones through the constructors and functions that take
// this, and nothing reads them from the environment.
#pragma once

#include <chrono>

namespace launcher {

struct SessionTimings {
  // From the lease line to the supervisor's Ready.
  std::chrono::milliseconds ready_wait{10'000};
  // From the first exit request to the forced kill.
  std::chrono::milliseconds exit_deadline{10'000};
  // From the first exit request to the second, for a Wii game only.
  std::chrono::milliseconds wii_second_request{5'000};
  // How long a log capture may drain its pipe once the emulator has ended.
  std::chrono::milliseconds log_drain{1'000};
  // How long the launcher keeps trying to bring the emulator's window forward,
  // and the pause between two attempts.
  std::chrono::milliseconds focus_window{10'000};
  std::chrono::milliseconds focus_pause{50};
};

}  // namespace launcher
