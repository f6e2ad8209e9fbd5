#include "support/poll_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace launcher {

void PollSignalSender::send() noexcept {
  if (!state_) return;
  if (!state_->raised.exchange(true, std::memory_order_acq_rel)) {
    const std::uint64_t one = 1;
    // A non-blocking eventfd only refuses a write that would overflow its
    // counter, which one write per signal never reaches.
    while (::write(state_->event.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

IoResult<PollSignalPair> poll_signal() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return tl::make_unexpected(IoError::from_errno());
  auto state = std::make_shared<detail::PollSignalState>();
  state->event.reset(fd);
  return PollSignalPair{PollSignalSender(state), PollSignalReceiver(state)};
}

}  // namespace launcher
