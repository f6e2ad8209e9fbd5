/*
 * Runs forwarders against a recording handle and a real broadcast. Values arrive in order, and the
 * thread ends once the only sender is dropped. A lagging receiver yields one resync followed by
 * the values the ring still holds. A failed emit costs one diagnostic line without stopping later
 * values, session events go out under their own name, and destroying a forwarder releases its
 * receiver.
 */
#include "src/event_forwarding.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "testing/recording_app_handle.hpp"

namespace launcher {
namespace {

// The job id carries n, so every payload differs and order can be checked by payload alone.
DownloadEvent state_changed(int n) {
  DownloadJob job;
  job.id = "job-" + std::to_string(n);
  job.game_id = "game";
  return DownloadEvent{DownloadEvent::StateChanged{std::move(job)}};
}

std::string payload_of(const DownloadEvent& event) {
  return json::write(event.to_json()).value();
}

// Diagnostic lines, collected from the forwarder's thread.
struct Lines {
  // The sink runs on the forwarder's thread while the test reads on its own, hence the mutex. It
  // captures this, so the Lines must outlive the forwarder, as the declaration order in the
  // failure test ensures.
  DiagnosticLine sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  // Returns a copy taken under the lock, so later appends cannot change what the caller compares.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(ForwardEvents, SendsEveryValueInOrderAndEndsWhenTheBroadcastCloses) {
  testing::RecordingAppHandle handle;
  auto sender = rt::broadcast<DownloadEvent>(kDownloadEventCapacity);
  EventForwarder forwarder = forward_events(handle, sender.subscribe(), std::string(kDownloadProgressEvent));
  for (int i = 0; i < 3; ++i) sender.send(state_changed(i));
  { auto closed = std::move(sender); }
  forwarder.join();

  std::vector<testing::RecordingAppHandle::Event> expected;
  for (int i = 0; i < 3; ++i) expected.push_back({"download-progress", payload_of(state_changed(i))});
  EXPECT_EQ(handle.events(), expected);
}

// The page stalls on the first event while 600 more are broadcast: the ring
// keeps the last 512, and the page learns of the loss once.
TEST(ForwardEvents, AReceiverThatFellBehindSendsOneResyncThenTheEventsStillHeld) {
  testing::RecordingAppHandle handle;
  // Holding emits parks the forwarder inside its first emit, so the sends that follow overrun the
  // ring.
  handle.hold_emits();
  auto sender = rt::broadcast<DownloadEvent>(kDownloadEventCapacity);
  EventForwarder forwarder = forward_events(handle, sender.subscribe(), std::string(kDownloadProgressEvent));
  sender.send(state_changed(0));
  // Sending more before the forwarder is inside the first emit could let it read some of them
  // before the stall.
  ASSERT_TRUE(handle.wait_for_emit_started(1));
  for (int i = 1; i <= 600; ++i) sender.send(state_changed(i));
  handle.release_emits();
  { auto closed = std::move(sender); }
  forwarder.join();

  const auto events = handle.events();
  // One stalled event, one resync, then a full ring: with the 512 stated above, 514 events.
  ASSERT_EQ(events.size(), 1u + 1u + kDownloadEventCapacity);
  EXPECT_EQ(events[0],
            (testing::RecordingAppHandle::Event{"download-progress", payload_of(state_changed(0))}));
  EXPECT_EQ(events[1], (testing::RecordingAppHandle::Event{"runtime-resync", "null"}));
  // The oldest value still held: 600 - 512 + 1 = 89, so events[2] carries value 89 and the last
  // carries 600.
  const int first_held = 600 - static_cast<int>(kDownloadEventCapacity) + 1;
  for (std::size_t i = 2; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].name, "download-progress");
    EXPECT_EQ(events[i].payload, payload_of(state_changed(first_held + static_cast<int>(i) - 2)));
  }
}

TEST(ForwardEvents, AFailedDeliveryCostsOneStandardErrorLineAndTheNextValueStillGoes) {
  testing::RecordingAppHandle handle;
  Lines diagnostics;
  auto sender = rt::broadcast<DownloadEvent>(kDownloadEventCapacity);
  EventForwarder forwarder =
      forward_events(handle, sender.subscribe(), std::string(kDownloadProgressEvent), diagnostics.sink());
  DownloadEvent unwritable = state_changed(1);
  // The job id gets a raw byte; the second expected diagnostic shows the handle refuses this
  // payload.
  std::get<DownloadEvent::StateChanged>(unwritable.value).job.id = "job-\xff";
  // Only the next emit fails, with this text as the host's error, so value 0 is lost and gives the
  // first line.
  handle.fail_next_emits(1, "a janela não existe mais");
  sender.send(state_changed(0));
  sender.send(unwritable);
  sender.send(state_changed(2));
  { auto closed = std::move(sender); }
  forwarder.join();

  // Both failures give a line each, in send order, and value 2 is still delivered after them.
  EXPECT_EQ(diagnostics.taken(),
            (std::vector<std::string>{"Event delivery failed: a janela não existe mais",
                                      "Event delivery failed: the payload is not valid JSON text"}));
  EXPECT_EQ(
      handle.events(),
      (std::vector<testing::RecordingAppHandle::Event>{{"download-progress", payload_of(state_changed(2))}}));
}

TEST(ForwardEvents, SessionEventsGoOutTaggedUnderTheirOwnName) {
  testing::RecordingAppHandle handle;
  auto sender = rt::broadcast<SessionEvent>(64);
  EventForwarder forwarder = forward_events(handle, sender.subscribe(), std::string(kSessionChangedEvent));
  sender.send(SessionEvent{SessionErrorEvent{LauncherError::make("SESSION_WORKER", "Falhou.")}});
  { auto closed = std::move(sender); }
  forwarder.join();
  EXPECT_EQ(
      handle.events(),
      (std::vector<testing::RecordingAppHandle::Event>{
          {"session-changed", R"({"type":"error","error":{"code":"SESSION_WORKER","message":"Falhou."}})"}}));
}

TEST(ForwardEvents, DestroyingTheForwarderStopsIt) {
  testing::RecordingAppHandle handle;
  auto sender = rt::broadcast<DownloadEvent>(kDownloadEventCapacity);
  {
    EventForwarder forwarder =
        forward_events(handle, sender.subscribe(), std::string(kDownloadProgressEvent));
  }
  // Leaving the scope destroys the forwarder: the jthread requests a stop and joins, so the
  // receiver held by its lambda goes too, while the sender still lives.
  EXPECT_EQ(sender.receiver_count(), 0u) << "its receiver is gone with it";
}

TEST(EventError, SaysTheWorkWasDoneAndCarriesTheHostsText) {
  // The host's text follows the fixed sentence after a colon and a space.
  const LauncherError error = event_error(HostError{"o laço de eventos terminou"});
  EXPECT_EQ(error.code, "EVENT_DELIVERY");
  EXPECT_EQ(error.message,
            "A operação foi concluída, mas a tela não recebeu a atualização: o laço de eventos terminou");
}

}  // namespace
}  // namespace launcher
