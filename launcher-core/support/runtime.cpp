/*
 * Implements the non-template parts of the runtime: names for WaitError, a process-wide count of
 * detached workers, the registry of watch hooks, Select's wake-and-pick loop, and three locks,
 * each keeping its state behind a shared_ptr that its guards are built from. Every blocking wait
 * goes through detail::wait_until_ready on a condition variable under the state's mutex, with a
 * predicate that decides when to return, so each lock changes its state under that mutex and then
 * notifies all waiters. Select attaches its enabled sources to one Signal, whose generation
 * counter lets a wait sleep only when nothing changed since its last look.
 */
#include "support/runtime.hpp"

#include <atomic>
#include <ostream>

#include "support/runtime_workers.hpp"

namespace launcher::rt {

std::string_view to_string(WaitError error) noexcept {
  switch (error) {
    case WaitError::closed:
      return "closed";
    case WaitError::stopped:
      return "stopped";
    case WaitError::timed_out:
      return "timed_out";
    case WaitError::would_block:
      return "would_block";
  }
  // Reached only for a value outside the listed enumerators, for example one cast from an integer.
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, WaitError error) {
  return out << to_string(error);
}

// ---------------------------------------------------------------------------
// Detached workers

namespace {

// Counts detached workers still running across the whole process; count_detached_workers adds a
// batch and detached_worker_ended removes one.
std::atomic<std::size_t> detached_running{0};

}  // namespace

std::size_t detached_workers_running() noexcept {
  return detached_running.load(std::memory_order_acquire);
}

namespace detail {

void count_detached_workers(std::size_t added) noexcept {
  detached_running.fetch_add(added, std::memory_order_acq_rel);
}

void detached_worker_ended() noexcept {
  detached_running.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Watch hooks

namespace detail {

std::uint64_t HookRegistry::add(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  // Ids only grow, so a removed id is not handed out again and removing an old id finds nothing.
  std::uint64_t id = next_id_++;
  hooks_.emplace_back(id, std::move(hook));
  return id;
}

void HookRegistry::remove(std::uint64_t id) noexcept {
  // Declared before the lock so the moved-out hook is destroyed after the mutex is released,
  // outside the registry's lock.
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
    if (it->first == id) {
      dropped = std::move(it->second);
      hooks_.erase(it);
      return;
    }
  }
}

void HookRegistry::run_all() noexcept {
  // Hooks run while the registry mutex is held, so a hook must not call add or remove on the same
  // registry.
  std::lock_guard lock(mutex_);
  for (auto& [id, hook] : hooks_) {
    try {
      if (hook) hook();
    } catch (...) {
      // A hook only signals; a failing one must not stop the others or the sender.
    }
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Select

void Select::Signal::wake() noexcept {
  {
    std::lock_guard lock(mutex_);
    // Every wake bumps the counter, so a sleeper that saw an older value returns even if it missed
    // the notify.
    ++generation_;
  }
  changed_.notify_all();
}

std::uint64_t Select::Signal::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

WaitResult<void> Select::Signal::sleep_past(std::uint64_t seen, const std::stop_token& stop,
                                            const std::optional<Deadline>& deadline) {
  std::unique_lock lock(mutex_);
  // Waits until the generation differs from seen, or until the stop or the deadline ends the wait
  // with its error.
  return detail::wait_until_ready(changed_, lock, stop, deadline, [&] { return generation_ != seen; });
}

Select::Select() : random_(std::random_device{}()) {}

std::size_t Select::add(Selectable& source, bool enabled) {
  entries_.push_back(Entry{&source, enabled, false});
  // The index is the handle the caller compares wait's answer with; entries are never removed, so
  // indexes stay valid.
  return entries_.size() - 1;
}

void Select::set_enabled(std::size_t index, bool enabled) {
  // at() throws std::out_of_range for an index add never returned.
  entries_.at(index).enabled = enabled;
}

bool Select::enabled(std::size_t index) const {
  return entries_.at(index).enabled;
}

void Select::attach_enabled() {
  for (Entry& entry : entries_) {
    if (!entry.enabled) continue;
    entry.source->attach(signal_);
    entry.attached = true;
  }
}

void Select::detach_enabled() noexcept {
  for (Entry& entry : entries_) {
    // Only entries that attach_enabled attached are detached, so one disabled after attaching is
    // still detached.
    if (!entry.attached) continue;
    entry.source->detach(signal_);
    entry.attached = false;
  }
}

std::optional<std::size_t> Select::pick_ready() {
  ready_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].enabled && entries_[i].source->ready()) ready_.push_back(i);
  }
  if (ready_.empty()) return std::nullopt;
  // Picking at random among the ready sources keeps one busy source from always winning; with
  // ready indexes {1, 3} each is returned half the time.
  std::uniform_int_distribution<std::size_t> choose(0, ready_.size() - 1);
  return ready_[choose(random_)];
}

WaitResult<std::size_t> Select::wait(std::stop_token stop, std::optional<Deadline> deadline) {
  bool any_enabled = false;
  for (const Entry& entry : entries_) any_enabled = any_enabled || entry.enabled;
  // With nothing enabled, no deadline and no possible stop, the wait could never end, so it
  // reports closed at once.
  if (!any_enabled && !deadline && !stop.stop_possible()) return tl::make_unexpected(WaitError::closed);

  // Detaches on every return path, including an exception thrown from attach or a failed sleep.
  struct Detacher {
    Select& select;
    ~Detacher() { select.detach_enabled(); }
  } detacher{*this};
  attach_enabled();

  for (;;) {
    // Read the generation before looking: a change after the look bumps it,
    // and the sleep below then returns at once.
    std::uint64_t seen = signal_.generation();
    if (auto picked = pick_ready()) return *picked;
    auto slept = signal_.sleep_past(seen, stop, deadline);
    // A wake whose change made nothing ready loops back for a fresh look and sleeps again.
    if (!slept) return tl::make_unexpected(slept.error());
  }
}

// ---------------------------------------------------------------------------
// OperationGate

struct OperationGate::State {
  // A max_readers of 0 is raised to 1 so a reader can ever enter.
  explicit State(std::uint32_t max_readers) : max_readers(max_readers < 1 ? 1 : max_readers) {}

  // A waiting writer holds back new readers, which makes the gate prefer writers: with 2 readers
  // inside and a writer waiting, a third reader waits until both leave and the writer has gone
  // through.
  bool reader_may_enter() const { return !writer_holds && writers_waiting == 0 && readers < max_readers; }
  bool writer_may_enter() const { return !writer_holds && readers == 0; }

  std::mutex mutex;
  std::condition_variable_any changed;
  std::uint32_t max_readers;
  std::uint32_t readers = 0;
  std::uint32_t writers_waiting = 0;
  bool writer_holds = false;
};

OperationGate::OperationGate(std::uint32_t max_readers) : state_(std::make_shared<State>(max_readers)) {}

WaitResult<OperationGate::ReadGuard> OperationGate::read(std::stop_token stop,
                                                         std::optional<Deadline> deadline) {
  std::unique_lock lock(state_->mutex);
  auto waited = detail::wait_until_ready(state_->changed, lock, stop, deadline,
                                         [&] { return state_->reader_may_enter(); });
  if (!waited) return tl::make_unexpected(waited.error());
  ++state_->readers;
  return ReadGuard(state_);
}

WaitResult<OperationGate::WriteGuard> OperationGate::write(std::stop_token stop,
                                                           std::optional<Deadline> deadline) {
  std::unique_lock lock(state_->mutex);
  // Counted before waiting so readers arriving meanwhile hold back; undone whether the wait
  // succeeds or fails.
  ++state_->writers_waiting;
  auto waited = detail::wait_until_ready(state_->changed, lock, stop, deadline,
                                         [&] { return state_->writer_may_enter(); });
  --state_->writers_waiting;
  if (!waited) {
    // Readers queued behind this writer may now enter.
    lock.unlock();
    state_->changed.notify_all();
    return tl::make_unexpected(waited.error());
  }
  state_->writer_holds = true;
  return WriteGuard(state_);
}

std::optional<OperationGate::ReadGuard> OperationGate::try_read() {
  std::lock_guard lock(state_->mutex);
  // Follows the same rules as read, including yielding to a waiting writer.
  if (!state_->reader_may_enter()) return std::nullopt;
  ++state_->readers;
  return ReadGuard(state_);
}

std::optional<OperationGate::WriteGuard> OperationGate::try_write() {
  std::lock_guard lock(state_->mutex);
  if (!state_->writer_may_enter()) return std::nullopt;
  state_->writer_holds = true;
  return WriteGuard(state_);
}

std::uint32_t OperationGate::readers() const {
  std::lock_guard lock(state_->mutex);
  return state_->readers;
}

std::uint32_t OperationGate::writers_waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->writers_waiting;
}

bool OperationGate::writer_holds() const {
  std::lock_guard lock(state_->mutex);
  return state_->writer_holds;
}

void OperationGate::release_read(State& state) noexcept {
  {
    std::lock_guard lock(state.mutex);
    --state.readers;
  }
  // Both a writer (waiting for zero) and a reader (waiting for a free slot)
  // may be waiting.
  state.changed.notify_all();
}

void OperationGate::release_write(State& state) noexcept {
  {
    std::lock_guard lock(state.mutex);
    state.writer_holds = false;
  }
  state.changed.notify_all();
}

// ---------------------------------------------------------------------------
// ExclusiveLock

struct ExclusiveLock::State {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool held = false;
};

ExclusiveLock::ExclusiveLock() : state_(std::make_shared<State>()) {}

WaitResult<ExclusiveLock::Guard> ExclusiveLock::lock(std::stop_token stop, std::optional<Deadline> deadline) {
  std::unique_lock lock(state_->mutex);
  auto waited =
      detail::wait_until_ready(state_->changed, lock, stop, deadline, [&] { return !state_->held; });
  if (!waited) return tl::make_unexpected(waited.error());
  state_->held = true;
  return Guard(state_);
}

std::optional<ExclusiveLock::Guard> ExclusiveLock::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->held) return std::nullopt;
  state_->held = true;
  return Guard(state_);
}

bool ExclusiveLock::locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

void ExclusiveLock::release_lock(State& state) noexcept {
  {
    std::lock_guard lock(state.mutex);
    state.held = false;
  }
  // Every waiter looks; the first to see it free takes it, the others wait on.
  state.changed.notify_all();
}

// ---------------------------------------------------------------------------
// TryLock

TryLock::TryLock() : taken_(std::make_shared<std::atomic<bool>>(false)) {}

std::optional<TryLock::Guard> TryLock::try_lock() {
  bool expected = false;
  // Acquire on success pairs with release_taken's release store, so what the last holder wrote is
  // seen by the next.
  if (!taken_->compare_exchange_strong(expected, true, std::memory_order_acquire)) return std::nullopt;
  return Guard(taken_);
}

bool TryLock::locked() const noexcept {
  return taken_->load(std::memory_order_acquire);
}

void TryLock::release_taken(std::atomic<bool>& taken) noexcept {
  taken.store(false, std::memory_order_release);
}

}  // namespace launcher::rt
