/*
 * Exercises the launcher's blocking runtime primitives: the reader/writer gate, the two locks, the
 * broadcast, one-shot, watch and bounded-queue channels, Select, WorkerSet and run_blocking. Most
 * tests park a second thread in a wait and then change state from the test thread. let_others_run
 * only gives that thread a chance to block, eventually polls until a condition holds, and ordering
 * is checked through an OrderedLog rather than through sleeps. Probe is a hand-driven Selectable
 * that counts polls, attaches and detaches, so Select's treatment of switched-off sources can be
 * checked. The stop tests run one table of waits through the same stop-and-check steps.
 */
#include "support/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/ordered_log.hpp"

namespace launcher::rt {
namespace {

using namespace std::chrono_literals;

// The error of a result, or nothing when it holds a value.
template <class T, class E>
std::optional<E> error_of(const tl::expected<T, E>& result) {
  // Checking first means a result that unexpectedly holds a value compares unequal to any expected
  // error, instead of reading error() from a value.
  if (result) return std::nullopt;
  return result.error();
}

// Lets another thread reach its wait. Never decides a verdict: a correct
// implementation passes however long or short this is.
void let_others_run() {
  // Assertions placed after this call only check that nothing has happened yet. A short sleep can
  // make them pass without proving anything, but it can never make them fail spuriously.
  std::this_thread::sleep_for(20ms);
}

using testing::eventually;

// A source whose readiness the test sets, counting how the Select used it.
class Probe : public Selectable {
 public:
  // Readiness is fixed for the Probe's lifetime, so a Probe built ready answers true at every
  // poll.
  explicit Probe(bool ready) : ready_(ready) {}

  bool ready() const override {
    // polls is mutable because ready() is const in the Selectable interface; the count lets a test
    // show that a switched-off source was never polled.
    ++polls;
    return ready_;
  }
  // Only counted: attach and detach ignore the waker, since a Probe's readiness never changes
  // after construction.
  void attach(Waker&) override { ++attaches; }
  void detach(Waker&) noexcept override { ++detaches; }

  mutable int polls = 0;
  int attaches = 0;
  int detaches = 0;

 private:
  bool ready_;
};

// Records the order in which threads passed given points.
using Log = testing::OrderedLog;

// ---------------------------------------------------------------------------

TEST(RuntimeGate, WaitingWriterHoldsBackNewReaders) {
  // Checks writer preference. Once a writer queues behind an existing reader, try_read fails and a
  // blocking reader queues too. The writer enters only after the old reader leaves, and it sees
  // zero readers.
  OperationGate gate;
  Log log;
  auto old_reader = gate.read();
  ASSERT_TRUE(old_reader);

  std::jthread writer([&] {
    auto guard = gate.write();
    ASSERT_TRUE(guard);
    // Logging the reader count from inside the writer shows that no reader held a slot while the
    // writer was in.
    log.add("writer in, readers=" + std::to_string(gate.readers()));
    log.add("writer out");
  });
  // Waiting until the writer is actually queued keeps the new-reader checks meaningful; before
  // that, try_read could succeed legitimately.
  ASSERT_TRUE(eventually([&] { return gate.writers_waiting() == 1; }));

  EXPECT_FALSE(gate.try_read()) << "a new reader must queue behind the waiting writer";
  std::jthread new_reader([&] {
    auto guard = gate.read();
    ASSERT_TRUE(guard);
    log.add("new reader in");
  });
  let_others_run();
  EXPECT_TRUE(log.entries().empty()) << "nobody may enter while the old reader holds its slot";

  // Releasing the only reader lets the writer in. The expected log shows the writer finishing
  // before the queued reader enters.
  old_reader->release();
  writer.join();
  new_reader.join();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"writer in, readers=0", "writer out", "new reader in"}));
  EXPECT_EQ(gate.readers(), 0u);
  // try_write succeeding at the end shows that every guard, including the scoped ones in the
  // joined threads, was released.
  EXPECT_TRUE(gate.try_write());
}

TEST(RuntimeGate, ReaderBeyondTheCapWaitsForAFreeSlot) {
  // A capacity of 2 caps concurrent readers. With both slots taken, another reader and any writer
  // are refused.
  OperationGate gate(2);
  auto first = gate.try_read();
  auto second = gate.read();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(gate.try_read());
  EXPECT_FALSE(gate.try_write());

  std::atomic<bool> third_in = false;
  std::jthread third([&] {
    auto guard = gate.read();
    ASSERT_TRUE(guard);
    third_in = true;
  });
  let_others_run();
  EXPECT_FALSE(third_in);
  // Resetting the optional destroys the guard and frees a slot, so third's read returns and the
  // join cannot hang.
  first.reset();
  third.join();
  EXPECT_TRUE(third_in);
}

// A writer whose wait is stopped must stop holding back readers: the queued reader gets in only
// after the writer's wait ends with stopped.
TEST(RuntimeGate, WriterThatGivesUpLetsQueuedReadersIn) {
  OperationGate gate;
  auto reader = gate.read();
  ASSERT_TRUE(reader);
  std::stop_source stop;
  // The writer checks its own outcome, so a writer that took the gate instead of stopping fails
  // here.
  std::jthread writer([&] { EXPECT_EQ(error_of(gate.write(stop.get_token())), WaitError::stopped); });
  ASSERT_TRUE(eventually([&] { return gate.writers_waiting() == 1; }));

  std::atomic<bool> queued_in = false;
  std::jthread queued([&] {
    ASSERT_TRUE(gate.read());
    queued_in = true;
  });
  let_others_run();
  EXPECT_FALSE(queued_in);
  stop.request_stop();
  writer.join();
  queued.join();
  EXPECT_TRUE(queued_in);
  // The original reader still holds its slot, so a writer with a 1ms deadline times out rather
  // than entering.
  EXPECT_EQ(error_of(gate.write({}, deadline_after(1ms))), WaitError::timed_out)
      << "the first reader still holds";
}

// Moving a guard transfers its hold, so destroying the moved-from optional must not release the
// gate. release on the moved-to guard acts at most once.
TEST(RuntimeGate, GuardsReleaseOnceAndMoveOwnership) {
  OperationGate gate;
  {
    auto guard = gate.try_write();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(gate.writer_holds());
    EXPECT_FALSE(gate.try_read());
    OperationGate::WriteGuard moved = std::move(*guard);
    // The moved-from guard is destroyed here; the gate stays held because ownership left with the
    // move.
    guard.reset();
    EXPECT_TRUE(gate.writer_holds()) << "the moved-to guard still holds the gate";
  }
  EXPECT_FALSE(gate.writer_holds());
  auto reader = gate.try_read();
  ASSERT_TRUE(reader);
  OperationGate::ReadGuard moved = std::move(*reader);
  reader.reset();
  EXPECT_EQ(gate.readers(), 1u);
  // The second release is a no-op. The count stays at 0 instead of dropping below it, so a guard
  // releases at most once.
  moved.release();
  moved.release();
  EXPECT_EQ(gate.readers(), 0u);
}

// One holder at a time: waiters block until the holder lets go, and a move transfers the hold just
// as it does for gate guards.
TEST(RuntimeExclusiveLock, OthersWaitUntilTheHolderLetsGo) {
  ExclusiveLock lock;
  Log log;
  auto holder = lock.lock();
  ASSERT_TRUE(holder);
  EXPECT_TRUE(lock.locked());
  EXPECT_FALSE(lock.try_lock());

  std::vector<std::jthread> waiters;
  // Two waiters queue on the held lock. Each keeps it across a sleep, so overlapping holds would
  // show up as interleaved log entries.
  for (const char* name : {"first", "second"}) {
    waiters.emplace_back([&, name] {
      auto guard = lock.lock();
      ASSERT_TRUE(guard);
      log.add(std::string(name) + " in");
      let_others_run();
      log.add(std::string(name) + " out");
    });
  }
  let_others_run();
  EXPECT_TRUE(log.entries().empty()) << "nobody enters while the lock is held";
  // moved takes over the hold, so releasing the moved-from holder must leave the lock held.
  ExclusiveLock::Guard moved = std::move(*holder);
  holder->release();
  EXPECT_TRUE(lock.locked()) << "the moved-to guard still holds";
  moved.release();
  moved.release();
  // Clearing the vector joins both jthreads, so the log is complete before it is read.
  waiters.clear();

  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 4u);
  // One at a time: whoever came in went out before the other came in.
  EXPECT_EQ(entries[0].substr(entries[0].find(' ')), " in");
  // If entries[0] is "second in", find(' ') splits it into "second" and " in", so the next entry
  // must be "second out" from the same waiter.
  EXPECT_EQ(entries[1], entries[0].substr(0, entries[0].find(' ')) + " out");
  EXPECT_FALSE(lock.locked());
}

// Stopped and timed-out lock attempts return errors and leave the lock free once the holder goes.
// A free lock is taken even under a token that already requests stop.
TEST(RuntimeExclusiveLock, AWaitEndsOnItsStopOrDeadlineAndNeverTakesTheLock) {
  ExclusiveLock lock;
  auto holder = lock.lock();
  ASSERT_TRUE(holder);
  std::optional<WaitResult<ExclusiveLock::Guard>> outcome;
  // The jthread passes its own stop token to lock(); request_stop below triggers it while the
  // waiter is blocked.
  std::jthread waiter([&](std::stop_token stop) { outcome.emplace(lock.lock(stop)); });
  let_others_run();
  waiter.request_stop();
  waiter.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(error_of(*outcome), WaitError::stopped);
  EXPECT_EQ(error_of(lock.lock({}, deadline_after(1ms))), WaitError::timed_out);
  holder->release();
  EXPECT_FALSE(lock.locked()) << "no stopped or timed-out wait holds it";

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(lock.lock(stopped.get_token())) << "a free lock is taken whatever the token says";
}

// TryLock offers only try_lock. While a guard holds it, including a moved-to guard, every further
// attempt fails, from any thread.
TEST(RuntimeTryLock, IsTakenOnceAndNeverWaitedFor) {
  TryLock lock;
  auto first = lock.try_lock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(lock.locked());
  EXPECT_FALSE(lock.try_lock());

  // Starts true, so the check fails if the thread never assigns a value.
  std::atomic<bool> other_thread_got_it = true;
  // The temporary jthread is joined at once, so the flag is written before it is read.
  std::jthread([&] { other_thread_got_it = lock.try_lock().has_value(); }).join();
  EXPECT_FALSE(other_thread_got_it);

  TryLock::Guard moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(lock.try_lock()) << "the moved-to guard still holds";
  moved.release();
  EXPECT_FALSE(lock.locked());
  EXPECT_TRUE(lock.try_lock());
}

// ---------------------------------------------------------------------------

TEST(RuntimeBroadcast, LaggingReceiverLearnsExactlyHowManyItLost) {
  // Each case gives how many values a receiver misses when it reads only after all sends. With
  // capacity 4 and 10 sends, values 0 to 5 are overwritten, so the first recv reports 6 missed and
  // reading resumes at 6. Capacities 1 and 0 both keep just the newest value: with 3 sends into
  // capacity 1, 2 are lost, and with 2 sends into capacity 0, 1 is lost.
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t lost;
  };
  for (auto c : std::initializer_list<Case>{{4, 10, 6}, {4, 4, 0}, {4, 5, 1}, {1, 3, 2}, {0, 2, 1}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", sent " + std::to_string(c.sent));
    auto sender = broadcast<int>(c.capacity);
    auto receiver = sender.subscribe();
    // send returns how many receivers the value reached, one here.
    for (int i = 0; i < c.sent; ++i) EXPECT_EQ(sender.send(i), 1u);

    int expected_next = 0;
    if (c.lost > 0) {
      auto lag = receiver.recv();
      ASSERT_TRUE(lag);
      ASSERT_TRUE(lag->lagged());
      EXPECT_EQ(lag->missed(), c.lost);
      // After a lag report, the oldest retained value is the first one not lost, so the loop
      // starts at c.lost.
      expected_next = static_cast<int>(c.lost);
    }
    for (int i = expected_next; i < c.sent; ++i) {
      auto item = receiver.try_recv();
      ASSERT_TRUE(item);
      ASSERT_FALSE(item->lagged());
      EXPECT_EQ(item->value(), i);
    }
    // Once the retained values are drained, try_recv reports would_block rather than closed,
    // because the sender still lives.
    EXPECT_EQ(error_of(receiver.try_recv()), WaitError::would_block);
  }
}

// Values sent before a subscribe are not replayed to that receiver. A copied receiver counts as a
// separate receiver and gets its own copy of later values.
TEST(RuntimeBroadcast, SendingWithoutReceiversIsFineAndNotReplayed) {
  auto sender = broadcast<std::string>(8);
  EXPECT_EQ(sender.send("before"), 0u);
  auto first = sender.subscribe();
  EXPECT_EQ(sender.send("one"), 1u);
  auto second = sender.subscribe();
  auto second_copy = second;
  // Three receivers: first, second and second_copy. Copying a receiver adds to receiver_count.
  EXPECT_EQ(sender.receiver_count(), 3u);
  EXPECT_EQ(sender.send("two"), 3u);

  auto read_all = [](BroadcastReceiver<std::string>& receiver) {
    std::vector<std::string> seen;
    while (auto item = receiver.try_recv()) seen.push_back(item->value());
    return seen;
  };
  EXPECT_EQ(read_all(first), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(read_all(second), (std::vector<std::string>{"two"}));
  EXPECT_EQ(read_all(second_copy), (std::vector<std::string>{"two"}));
}

// Two sender copies exist. The channel reports closed only after both are gone and the buffered 1
// and 2 have been read.
TEST(RuntimeBroadcast, ClosesOnceEverySenderIsGoneAndEverythingWasRead) {
  auto receiver = [] {
    auto sender = broadcast<int>(4);
    auto receiver = sender.subscribe();
    auto copy = sender;
    sender.send(1);
    copy.send(2);
    return receiver;
  }();
  // ready() is true while values are buffered, even though every sender has been destroyed.
  EXPECT_TRUE(receiver.ready());
  EXPECT_EQ(receiver.recv()->value(), 1);
  EXPECT_EQ(receiver.recv()->value(), 2);
  EXPECT_EQ(error_of(receiver.recv()), WaitError::closed);
  EXPECT_EQ(error_of(receiver.try_recv()), WaitError::closed);
}

// recv blocks until the send. The jthread joins at scope end, so a lost wake makes the test hang
// rather than pass.
TEST(RuntimeBroadcast, BlockedReceiverGetsEventFromAnotherThread) {
  auto sender = broadcast<int>(2);
  auto receiver = sender.subscribe();
  std::jthread reader([&] {
    auto item = receiver.recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->value(), 7);
  });
  let_others_run();
  sender.send(7);
}

// ---------------------------------------------------------------------------

TEST(RuntimeOneShot, SenderDroppedWithoutSendingIsSeenAsClosed) {
  // Destroying the sender without sending ends the blocked recv with closed and makes ready()
  // true, since a closed channel no longer blocks.
  auto [sender, receiver] = oneshot<int>();
  EXPECT_EQ(error_of(receiver.try_recv()), WaitError::would_block);
  EXPECT_FALSE(receiver.ready());
  // The init-capture binds the receiver by reference, because C++20 cannot capture a structured
  // binding directly.
  std::jthread waiter([&receiver = receiver] { EXPECT_EQ(error_of(receiver.recv()), WaitError::closed); });
  let_others_run();
  { auto dropped = std::move(sender); }
  waiter.join();
  EXPECT_TRUE(receiver.ready());
  EXPECT_EQ(error_of(receiver.try_recv()), WaitError::closed);
}

// A second send fails, the value is delivered once, and a later recv reports closed. Destroying
// the receiver first makes the sender closed and its send fail.
TEST(RuntimeOneShot, DeliversOnceAndReportsAMissingReceiver) {
  // unique_ptr shows that the value moves through the channel without needing a copy.
  auto [sender, receiver] = oneshot<std::unique_ptr<int>>();
  EXPECT_FALSE(sender.is_closed());
  EXPECT_TRUE(sender.send(std::make_unique<int>(5)));
  EXPECT_FALSE(sender.send(std::make_unique<int>(6))) << "only one value goes through";
  auto value = receiver.recv();
  ASSERT_TRUE(value);
  EXPECT_EQ(**value, 5);
  EXPECT_EQ(error_of(receiver.recv()), WaitError::closed);

  auto [orphan_sender, gone] = oneshot<int>();
  { auto dropped = std::move(gone); }
  EXPECT_TRUE(orphan_sender.is_closed());
  EXPECT_FALSE(orphan_sender.send(1));
}

// ---------------------------------------------------------------------------

TEST(RuntimeWatch, DroppingTheSenderWakesABlockedReceiver) {
  // Dropping the sender must wake a receiver blocked in changed() with closed, and afterwards the
  // receiver reports itself closed and ready.
  auto [sender, receiver] = watch<int>(0);
  std::jthread waiter([&receiver = receiver] { EXPECT_EQ(error_of(receiver.changed()), WaitError::closed); });
  let_others_run();
  { auto dropped = std::move(sender); }
  waiter.join();
  EXPECT_TRUE(receiver.is_closed());
  EXPECT_TRUE(receiver.ready());
}

// Each receiver copy tracks its own seen version. changed() marks only the copy it is called on,
// and a late subscriber starts with the current value already seen.
TEST(RuntimeWatch, ReceiversTrackTheirOwnSeenVersion) {
  auto [sender, receiver] = watch<std::string>("idle");
  EXPECT_FALSE(receiver.has_changed());
  sender.send("running");
  auto copy = receiver;
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(receiver.changed().value(), "running");
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_TRUE(copy.has_changed()) << "a copy keeps its own seen version";
  EXPECT_EQ(copy.get_and_mark_seen(), "running");
  EXPECT_FALSE(copy.has_changed());

  auto late = sender.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.get(), "running");
  // late has already seen the current version, so changed() blocks until the 1ms deadline ends it.
  EXPECT_EQ(error_of(late.changed({}, deadline_after(1ms))), WaitError::timed_out);
}

// send stores the value even with no receiver alive. A receiver holding an unseen value when the
// sender goes gets that value first, and closed only on the next changed().
TEST(RuntimeWatch, SendStoresWithoutReceiversAndNewerValueComesBeforeClosed) {
  auto [sender, receiver] = watch<int>(1);
  { auto dropped = std::move(receiver); }
  sender.send(2);
  EXPECT_EQ(sender.get(), 2);
  auto later = sender.subscribe();
  sender.send(3);
  { auto dropped = std::move(sender); }
  EXPECT_EQ(later.changed().value(), 3);
  EXPECT_EQ(error_of(later.changed()), WaitError::closed);
}

// The hook runs within send, since calls is checked right after it returns. Resetting the WakeHook
// unregisters it, and dropping the sender also runs a registered hook.
TEST(RuntimeWatch, WakeHookRunsOnSendAndDropButNotAfterItsHandleIsGone) {
  auto [sender, receiver] = watch<int>(0);
  std::atomic<int> calls = 0;
  WakeHook hook = receiver.on_change([&] { ++calls; });
  sender.send(1);
  EXPECT_EQ(calls, 1);
  sender.send(2);
  EXPECT_EQ(calls, 2);
  hook.reset();
  sender.send(3);
  EXPECT_EQ(calls, 2);

  WakeHook on_drop = receiver.on_change([&] { ++calls; });
  { auto dropped = std::move(sender); }
  EXPECT_EQ(calls, 3);
}

// Destroying a WakeHook must block while its callback runs on another thread. The log order shows
// that the callback returned before destruction finished.
TEST(RuntimeWatch, DestroyingAHookWaitsForItsRunningCall) {
  auto [sender, receiver] = watch<int>(0);
  Log log;
  std::atomic<bool> hook_entered = false;
  std::promise<void> release_hook;
  auto hook =
      std::make_unique<WakeHook>(receiver.on_change([&, may_return = release_hook.get_future().share()] {
        hook_entered = true;
        may_return.wait();
        log.add("hook returned");
      }));

  std::jthread sending([&sender = sender] { sender.send(1); });
  // Waiting until the callback is entered makes sure the destruction below overlaps a running
  // call.
  ASSERT_TRUE(eventually([&] { return hook_entered.load(); }));
  std::jthread destroying([&] {
    hook.reset();
    log.add("hook destroyed");
  });
  let_others_run();
  EXPECT_TRUE(log.entries().empty()) << "destroying must wait for the running call";
  release_hook.set_value();
  sending.join();
  destroying.join();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"hook returned", "hook destroyed"}));
}

// ---------------------------------------------------------------------------

TEST(RuntimeQueue, FullQueueBlocksTheSenderUntilAnItemIsTaken) {
  // A one-slot queue: the first send fills it, so a blocking send waits and try_send is refused.
  auto [sender, receiver] = bounded_queue<std::string>(1);
  ASSERT_TRUE(sender.send("first"));
  std::string kept = "second";
  // try_send takes an rvalue but leaves the value with the caller on would_block, so kept still
  // holds "second".
  EXPECT_EQ(error_of(sender.try_send(std::move(kept))), WaitError::would_block);
  EXPECT_EQ(kept, "second") << "a refused value stays with the caller";

  std::atomic<bool> sent = false;
  // This send blocks on the full one-slot queue until the recv below frees the slot.
  std::jthread blocked([&sender = sender, &sent] {
    EXPECT_TRUE(sender.send("second"));
    sent = true;
  });
  let_others_run();
  EXPECT_FALSE(sent);
  EXPECT_EQ(receiver.recv().value(), "first");
  blocked.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(receiver.recv().value(), "second");
}

// The queue is closed only after every sender is gone and it is empty. While a copy is alive, an
// empty queue reports would_block.
TEST(RuntimeQueue, ReportsClosedOnlyOnceEverySenderIsGoneAndTheQueueIsDrained) {
  auto [sender, receiver] = bounded_queue<int>(4);
  auto copy = sender;
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(copy.try_send(2));
  { auto dropped = std::move(sender); }
  EXPECT_EQ(receiver.try_recv().value(), 1);
  EXPECT_EQ(receiver.recv().value(), 2);
  EXPECT_EQ(error_of(receiver.try_recv()), WaitError::would_block) << "a sender is still alive";
  { auto dropped = std::move(copy); }
  EXPECT_EQ(error_of(receiver.recv()), WaitError::closed);
  EXPECT_EQ(error_of(receiver.try_recv()), WaitError::closed);
}

// Dropping the only sender must wake the blocked recv with closed. The waiter joins at scope end,
// so a lost wake makes the test hang.
TEST(RuntimeQueue, LastSenderLeavingWakesABlockedReceiver) {
  auto [sender, receiver] = bounded_queue<int>(1);
  std::jthread waiter([&receiver = receiver] { EXPECT_EQ(error_of(receiver.recv()), WaitError::closed); });
  let_others_run();
  { auto dropped = std::move(sender); }
}

// Destroying the receiver fails both the blocked send and later sends with closed, and frees the
// queued items. use_count returning to 1 shows that the queue's copy of item was destroyed.
TEST(RuntimeQueue, DroppingTheReceiverFailsBlockedAndLaterSends) {
  auto [sender, receiver] = bounded_queue<std::shared_ptr<int>>(1);
  auto item = std::make_shared<int>(1);
  ASSERT_TRUE(sender.send(item));
  std::jthread blocked(
      [&sender = sender] { EXPECT_EQ(error_of(sender.send(std::make_shared<int>(2))), WaitError::closed); });
  let_others_run();
  { auto dropped = std::move(receiver); }
  blocked.join();
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(error_of(sender.try_send(item)), WaitError::closed);
  EXPECT_EQ(item.use_count(), 1) << "queued items are dropped with the receiver";
}

// ---------------------------------------------------------------------------

TEST(RuntimeStop, InterruptsEveryBlockingWait) {
  // Each table entry is a wait that cannot finish by itself: send on a full queue, recv on an
  // empty queue, and waits on a broadcast, one-shot or watch with nothing new. The rest are a
  // worker that ends only on stop, a Select on the empty queue, a writer behind a held reader and
  // a lock that is already held.
  auto [queue_sender, queue_receiver] = bounded_queue<int>(1);
  // Filling the one-slot queue makes the later send block.
  ASSERT_TRUE(queue_sender.send(0));
  auto [idle_sender, idle_receiver] = bounded_queue<int>(1);
  auto broadcast_sender = broadcast<int>(1);
  auto broadcast_receiver = broadcast_sender.subscribe();
  auto [oneshot_sender, oneshot_receiver] = oneshot<int>();
  auto [watch_sender, watch_receiver] = watch<int>(0);
  WorkerSet<int> workers;
  // This worker returns only once its own stop token is triggered, so workers.next stays blocked
  // for the whole case.
  workers.spawn([](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
    return 0;
  });
  OperationGate gate;
  auto reader = gate.read();
  ExclusiveLock exclusive;
  auto held = exclusive.lock();
  Select select;
  select.add(idle_receiver);

  struct Case {
    const char* name;
    std::function<WaitResult<void>(std::stop_token)> call;
  };
  // Reduces every result type to WaitResult<void>, keeping only the error, so one table can hold
  // all the calls.
  auto drop_value = [](auto result) -> WaitResult<void> {
    if (!result) return tl::make_unexpected(result.error());
    return {};
  };
  // Captured by reference: structured bindings cannot be captured in C++20.
  auto& full_queue = queue_sender;
  auto& empty_queue = idle_receiver;
  auto& pending = oneshot_receiver;
  auto& control = watch_receiver;
  for (const auto& c : std::initializer_list<Case>{
           {"queue recv", [&](std::stop_token s) { return drop_value(empty_queue.recv(s)); }},
           {"queue send", [&](std::stop_token s) { return full_queue.send(1, s); }},
           {"broadcast recv", [&](std::stop_token s) { return drop_value(broadcast_receiver.recv(s)); }},
           {"oneshot recv", [&](std::stop_token s) { return drop_value(pending.recv(s)); }},
           {"watch changed", [&](std::stop_token s) { return drop_value(control.changed(s)); }},
           {"worker next", [&](std::stop_token s) { return drop_value(workers.next(s)); }},
           {"select wait", [&](std::stop_token s) { return drop_value(select.wait(s)); }},
           {"gate write", [&](std::stop_token s) { return drop_value(gate.write(s)); }},
           {"exclusive lock", [&](std::stop_token s) { return drop_value(exclusive.lock(s)); }},
       }) {
    SCOPED_TRACE(c.name);
    std::optional<WaitResult<void>> outcome;
    // outcome is written by the waiter thread and read only after join, which orders the two
    // accesses.
    std::jthread waiter([&](std::stop_token stop) { outcome = c.call(stop); });
    let_others_run();
    waiter.request_stop();
    waiter.join();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    // Every wait must end with stopped, not with timed_out or closed.
    EXPECT_EQ(outcome->error(), WaitError::stopped);
  }
  // The gate-write case queued a writer behind reader. try_read succeeding now shows that the
  // stopped writer left no waiting mark behind.
  EXPECT_TRUE(gate.try_read()) << "the stopped writer no longer holds readers back";
}

// Each empty channel's wait ends as timed_out at its deadline, while a value already queued is
// returned even when the deadline has passed.
TEST(RuntimeStop, DeadlinesEndWaitsAsTimedOut) {
  auto [sender, receiver] = bounded_queue<int>(1);
  auto [oneshot_sender, oneshot_receiver] = oneshot<int>();
  auto broadcast_sender = broadcast<int>(1);
  auto broadcast_receiver = broadcast_sender.subscribe();
  EXPECT_EQ(error_of(receiver.recv({}, deadline_after(1ms))), WaitError::timed_out);
  EXPECT_EQ(error_of(oneshot_receiver.recv({}, deadline_after(1ms))), WaitError::timed_out);
  EXPECT_EQ(error_of(broadcast_receiver.recv({}, deadline_after(1ms))), WaitError::timed_out);
  ASSERT_TRUE(sender.send(4));
  EXPECT_EQ(receiver.recv({}, Clock::now() - 1s).value(), 4) << "a ready value wins over a past deadline";
}

// ---------------------------------------------------------------------------

TEST(RuntimeSelect, SwitchedOffSourceIsNeverPolledAttachedOrPicked) {
  // Both queues hold a value and the probe is ready, so only the enabled flags decide the pick.
  // Over 500 waits, a random pick that could reach a disabled source would very likely show up.
  auto [off_sender, off_receiver] = bounded_queue<int>(4);
  ASSERT_TRUE(off_sender.send(1));
  auto [on_sender, on_receiver] = bounded_queue<int>(4);
  ASSERT_TRUE(on_sender.send(2));
  Probe probe(true);

  Select select;
  std::size_t off = select.add(off_receiver, false);
  std::size_t silent = select.add(probe, false);
  std::size_t on = select.add(on_receiver);
  for (int i = 0; i < 500; ++i) {
    auto picked = select.wait();
    ASSERT_TRUE(picked);
    ASSERT_EQ(*picked, on);
  }
  EXPECT_NE(off, on);
  EXPECT_FALSE(select.enabled(silent));
  // Zero polls, attaches and detaches: a switched-off source is not touched at all.
  EXPECT_EQ(probe.polls + probe.attaches + probe.detaches, 0);

  select.set_enabled(silent, true);
  select.set_enabled(on, false);
  // With on disabled, the ready probe is picked. One attach and one matching detach show that this
  // wait attached the enabled source and detached it before returning.
  EXPECT_EQ(select.wait().value(), silent);
  EXPECT_EQ(probe.attaches, 1);
  EXPECT_EQ(probe.detaches, 1) << "a wait leaves nothing attached";
}

// Indices follow add order, so picks[0], picks[1] and picks[2] count first, idle and second. Over
// 200 waits, both ready probes must be picked at least once and the idle one never.
TEST(RuntimeSelect, ChoosesAtRandomAmongReadySources) {
  Probe first(true);
  Probe second(true);
  Probe idle(false);
  Select select;
  select.add(first);
  select.add(idle);
  select.add(second);
  std::vector<int> picks(3, 0);
  for (int i = 0; i < 200; ++i) ++picks[select.wait().value()];
  EXPECT_GT(picks[0], 0);
  EXPECT_EQ(picks[1], 0);
  EXPECT_GT(picks[2], 0);
}

// With the queue enabled and empty, the deadline ends the wait; with it off, the wait acts as a
// plain timer. With it off and no stop or deadline, wait returns closed at once instead of
// hanging.
TEST(RuntimeSelect, TimesOutAndActsAsATimerWithEverySourceOff) {
  auto [sender, receiver] = bounded_queue<int>(1);
  Select select;
  std::size_t queue = select.add(receiver);
  EXPECT_EQ(error_of(select.wait({}, deadline_after(5ms))), WaitError::timed_out);
  select.set_enabled(queue, false);
  EXPECT_EQ(error_of(select.wait({}, deadline_after(5ms))), WaitError::timed_out);
  EXPECT_EQ(error_of(select.wait()), WaitError::closed) << "nothing could ever end this wait";
}

TEST(RuntimeSelect, WakesForChangesFromOtherThreads) {
  auto [commands, command_receiver] = bounded_queue<int>(4);
  auto [control, control_receiver] = watch<int>(0);
  auto events = broadcast<int>(4);
  auto event_receiver = events.subscribe();
  auto [reply, reply_receiver] = oneshot<int>();
  std::promise<void> go;
  WorkerSet<int> workers;
  // This worker ends only when go is set, which is the last case's change.
  workers.spawn([finish = go.get_future()](std::stop_token) {
    finish.wait();
    return 1;
  });

  struct Case {
    const char* name;
    std::size_t expected;
    std::function<void()> change;
  };
  Select select;
  std::size_t on_command = select.add(command_receiver);
  std::size_t on_control = select.add(control_receiver);
  std::size_t on_event = select.add(event_receiver);
  std::size_t on_reply = select.add(reply_receiver);
  std::size_t on_end = select.add(workers);
  auto& command_sender = commands;
  auto& control_sender = control;
  auto& reply_sender = reply;
  for (const auto& c : std::initializer_list<Case>{
           {"command", on_command, [&] { ASSERT_TRUE(command_sender.send(1)); }},
           {"control", on_control, [&] { control_sender.send(1); }},
           {"event", on_event, [&] { events.send(1); }},
           {"reply", on_reply, [&] { reply_sender.send(1); }},
           {"worker end", on_end, [&] { go.set_value(); }},
       }) {
    SCOPED_TRACE(c.name);
    // The changer sleeps first, so the Select is usually already asleep when the change arrives;
    // this tests the wake path rather than the initial readiness check.
    std::jthread changer([&] {
      let_others_run();
      c.change();
    });
    auto picked = select.wait();
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, c.expected);
    changer.join();
    // Switching off the source just picked stops its still-ready state, such as the queued
    // command, from winning the next case's wait.
    select.set_enabled(*picked, false);
  }
}

// ---------------------------------------------------------------------------

TEST(RuntimeWorkerSet, PostsEachEndWithItsId) {
  // Ends can come in any completion order, so results are matched by TaskId. Once the set is
  // empty, next and try_next report closed.
  WorkerSet<int> workers;
  std::map<TaskId, int> expected;
  for (int i = 0; i < 8; ++i) {
    TaskId id = workers.spawn([i](std::stop_token) { return i * 10; });
    expected[id] = i * 10;
  }
  EXPECT_EQ(workers.size(), 8u);
  std::map<TaskId, int> seen;
  while (!workers.empty()) {
    auto end = workers.next();
    ASSERT_TRUE(end);
    // abnormal() is false for a worker that returned normally, and result then holds its return
    // value.
    ASSERT_FALSE(end->abnormal());
    seen[end->id] = *end->result;
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(error_of(workers.next()), WaitError::closed);
  EXPECT_EQ(error_of(workers.try_next()), WaitError::closed);
}

TEST(RuntimeWorkerSet, EscapedExceptionIsAnAbnormalEnd) {
  WorkerSet<void> workers;
  // A thrown std::exception and a thrown non-exception value both count as abnormal ends.
  TaskId throws_std = workers.spawn([](std::stop_token) { throw std::runtime_error("boom"); });
  TaskId throws_other = workers.spawn([](std::stop_token) { throw 42; });
  TaskId fine = workers.spawn([](std::stop_token) {});
  std::map<TaskId, bool> abnormal;
  while (auto end = workers.next()) abnormal[end->id] = end->abnormal();
  EXPECT_EQ(abnormal, (std::map<TaskId, bool>{{throws_std, true}, {throws_other, true}, {fine, false}}));
}

// The task's lambda holds a copy of the sender. Once next returns its end, the receiver sees
// closed, so the task object was destroyed before the end was posted.
TEST(RuntimeWorkerSet, ReleasesTheTaskBeforePostingItsEnd) {
  auto [sender, receiver] = bounded_queue<int>(1);
  WorkerSet<int> workers;
  auto& captured = sender;
  // The init-capture copies the sender through a reference, because the structured binding itself
  // cannot be captured.
  workers.spawn([held = captured](std::stop_token) { return held.is_closed() ? 1 : 0; });
  { auto dropped = std::move(sender); }
  ASSERT_TRUE(workers.next());
  EXPECT_EQ(error_of(receiver.try_recv()), WaitError::closed) << "the task's copy of the sender is gone";
}

TEST(RuntimeWorkerSet, StopsOneWorkerOnRequest) {
  WorkerSet<std::string> workers;
  auto wait_for_stop = [](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
    return std::string("stopped");
  };
  TaskId first = workers.spawn(wait_for_stop);
  TaskId second = workers.spawn(wait_for_stop);
  // Neither worker can end without a stop, so try_next has nothing to report yet.
  EXPECT_EQ(error_of(workers.try_next()), WaitError::would_block);
  // request_stop targets one worker by id. Only second ends, and true means it was in the set.
  EXPECT_TRUE(workers.request_stop(second));
  auto end = workers.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->id, second);
  EXPECT_EQ(end->result, "stopped");
  // next has already harvested second, so its id is no longer known and request_stop returns
  // false.
  EXPECT_FALSE(workers.request_stop(second)) << "a harvested worker is no longer in the set";
  EXPECT_EQ(workers.size(), 1u);
  EXPECT_TRUE(workers.request_stop(first));
}

// Destroying the set while workers are blocked triggers each worker's stop token and joins them.
// saw_stop being 4 right after the scope shows that every worker finished first.
TEST(RuntimeWorkerSet, DestructionStopsAndJoinsBlockedWorkers) {
  std::atomic<int> started = 0;
  std::atomic<int> saw_stop = 0;
  {
    WorkerSet<int> workers;
    for (int i = 0; i < 4; ++i) {
      workers.spawn([&](std::stop_token stop) {
        ++started;
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait(lock, stop, [] { return false; });
        if (stop.stop_requested()) ++saw_stop;
        return 0;
      });
    }
    // Waiting until all four are running makes sure the destructor meets workers that are already
    // blocked.
    ASSERT_TRUE(eventually([&] { return started == 4; }));
  }
  EXPECT_EQ(saw_stop, 4) << "every worker was asked to stop and had finished when the set was gone";
}

// detach_all lets a running worker outlive its set, and detached_workers_running keeps counting it
// until it returns.
TEST(RuntimeWorkerSet, DetachedWorkersGoOnAfterTheSetIsGoneAndAreCountedUntilTheyEnd) {
  // What the detached worker uses it owns: the test may not outlive it.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool passed = false;
  };
  auto gate = std::make_shared<Gate>();
  // The count is compared against before rather than zero, so only the change this test causes is
  // checked.
  const std::size_t before = detached_workers_running();
  {
    WorkerSet<int> workers;
    workers.spawn([](std::stop_token) { return 1; });
    // Harvesting the finished worker here leaves exactly one running worker for detach_all.
    ASSERT_TRUE(workers.next()) << "a worker that already ended is not let go";
    workers.spawn([gate](std::stop_token) {
      std::unique_lock lock(gate->mutex);
      gate->changed.wait(lock, [&] { return gate->open; });
      gate->passed = true;
      return 2;
    });
    workers.detach_all();
    EXPECT_TRUE(workers.empty());
  }
  // Exactly one more detached worker is running, so the set's destruction did not join the gated
  // worker.
  EXPECT_EQ(detached_workers_running(), before + 1) << "the set's end waited for nobody";
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  // Opening the gate lets the worker return; eventually waits until the count drops back to
  // before.
  ASSERT_TRUE(eventually([&] { return detached_workers_running() == before; }));
  std::lock_guard lock(gate->mutex);
  // passed is read under the mutex because the worker wrote it while holding that mutex.
  EXPECT_TRUE(gate->passed);
}

// ---------------------------------------------------------------------------

TEST(RuntimeRunBlocking, PassesResultsThroughAndMapsExceptions) {
  // A task returning Result passes its error or value through unchanged, and a plain return is
  // wrapped in a Result. Any exception that escapes, std or not, becomes the supplied failed
  // error.
  const LauncherError failed = LauncherError::make("TASK_FAILED", "A tarefa falhou.");
  const LauncherError own = LauncherError::make("OWN", "Erro próprio.");

  Result<int> passed_error = run_blocking([&]() -> Result<int> { return fail(own); }, failed);
  EXPECT_EQ(error_of(passed_error), own);
  Result<int> passed_value = run_blocking([]() -> Result<int> { return 3; }, failed);
  EXPECT_EQ(passed_value.value(), 3);
  Result<void> passed_void_error = run_blocking([&]() -> Result<void> { return fail(own); }, failed);
  EXPECT_EQ(error_of(passed_void_error), own);

  Result<std::string> wrapped = run_blocking([] { return std::string("plain"); }, failed);
  EXPECT_EQ(wrapped.value(), "plain");
  bool ran = false;
  Result<void> wrapped_void = run_blocking([&] { ran = true; }, failed);
  EXPECT_TRUE(wrapped_void);
  EXPECT_TRUE(ran);

  Result<int> from_std = run_blocking([]() -> int { throw std::runtime_error("x"); }, failed);
  EXPECT_EQ(error_of(from_std), failed);
  Result<int> from_result_task = run_blocking([]() -> Result<int> { throw std::bad_alloc(); }, failed);
  EXPECT_EQ(error_of(from_result_task), failed);
  Result<void> from_other = run_blocking([] { throw 7; }, failed);
  EXPECT_EQ(error_of(from_other), failed);
}

}  // namespace
}  // namespace launcher::rt
