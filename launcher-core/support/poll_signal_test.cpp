/*
 * Checks that a poll signal's descriptor turns readable whether the sender sends or is dropped on
 * another thread, and that it then stays raised.
 */
#include "support/poll_signal.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <optional>
#include <thread>

namespace launcher {
namespace {

bool readable(const PollSignalReceiver& receiver, int timeout_ms) {
  pollfd entry{receiver.fd(), POLLIN, 0};
  return ::poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(PollSignal, WakesAPollWhenSentOrWhenItsSenderGoes) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "sender dropped" : "sent");
    auto pair = poll_signal();
    ASSERT_TRUE(pair);
    // Held in an optional so the other thread can drop it with reset, whose destructor sends.
    std::optional<PollSignalSender> sender(std::move(pair->sender));
    PollSignalReceiver receiver = pair->receiver;
    EXPECT_FALSE(receiver.raised());
    EXPECT_FALSE(readable(receiver, 0));

    std::thread other([&] {
      if (drop)
        sender.reset();
      else
        sender->send();
    });
    // A timeout of -1 blocks until the other thread's send or drop makes the descriptor readable.
    EXPECT_TRUE(readable(receiver, -1));
    other.join();
    EXPECT_TRUE(receiver.raised());
    // Stays raised: a second look, or a second send, changes nothing.
    if (sender) sender->send();
    EXPECT_TRUE(readable(receiver, 0));
  }
}

}  // namespace
}  // namespace launcher
