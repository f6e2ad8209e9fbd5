/*
 * Builds the EVENT_DELIVERY error and the helpers a forwarder thread relies on. These emit one
 * event through the handle and report a failure as one diagnostic line, by default on standard
 * error.
 */
#include "src/event_forwarding.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace launcher {

LauncherError event_error(const HostError& error) {
  return LauncherError{"EVENT_DELIVERY",
                       "A operação foi concluída, mas a tela não recebeu a atualização: " + error.display()};
}

void write_to_standard_error(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write, so lines of two forwarders never interleave.
  const char* rest = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, rest, left);
    // Retries a write interrupted by a signal before any byte went out.
    if (written < 0 && errno == EINTR) continue;
    // Any other failure, or a write of nothing, drops the rest of the line.
    if (written <= 0) return;
    rest += written;
    left -= static_cast<std::size_t>(written);
  }
}

namespace detail {

void deliver_event(AppHandle& handle, std::string_view event, const json::Value& payload,
                   const DiagnosticLine& diagnostics) {
  auto sent = handle.emit(event, payload);
  if (!sent) diagnostics("Event delivery failed: " + sent.error().display());
}

void report_undelivered(const DiagnosticLine& diagnostics) noexcept {
  // The sink may throw; catching here keeps the noexcept promise, which would otherwise end the
  // process.
  try {
    diagnostics("Event delivery failed: the event could not be prepared or handed to the window");
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace launcher
