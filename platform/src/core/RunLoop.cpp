/*
 * Runs the main thread's work: functions posted from any thread, delayed calls and timers. It all
 * hangs on one custom GLib source in the default main context: prepare and check say when it is
 * ready, and dispatch takes a turn, running the posted batch and then the entries that are due.
 * Posted work and cross-thread cancels wait under their own mutexes, while the schedule belongs to
 * the main thread and has no lock. The schedule holds timers weakly, with a generation number that
 * exposes stale entries. Under the manual clock, runFor steps time from entry to entry instead of
 * waiting.
 */
#include "platform/core/RunLoop.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/core/Timer.h"

namespace platform {

namespace {

std::thread::id& mainThreadId() {
  static std::thread::id id;
  return id;
}

}  // namespace

// Scheduled entries are kept in time order; equal times keep their scheduling order.
struct RunLoop::Impl {
  struct Key {
    TimePoint when;
    std::uint64_t seq;
    bool operator<(const Key& o) const { return when < o.when || (when == o.when && seq < o.seq); }
  };
  struct Entry {
    CallId callId = 0;                 // delayed call, or 0 for a timer
    std::function<void()> work;
    std::weak_ptr<Timer> timer;
    std::uint64_t generation = 0;
  };

  std::mutex postedMutex;
  std::deque<std::function<void()>> posted;

  std::map<Key, Entry> scheduled;               // main thread only
  std::unordered_map<CallId, Key> callKeys;     // main thread only
  std::uint64_t nextSeq = 1;
  CallId nextCallId = 1;
  std::mutex cancelMutex;
  std::vector<CallId> cancelledFromOtherThreads;

  std::atomic<ClockKind> clockKind{ClockKind::Real};
  TimePoint manualNow{std::chrono::nanoseconds(1'000'000'000LL)};

  GMainContext* context = nullptr;
  GSource* source = nullptr;
  GMainLoop* loop = nullptr;
  int depth = 0;
  // Goes up when the loop does or is given work, so two equal readings mean that nothing was noted
  // in between.
  std::atomic<std::uint64_t> workGeneration{0};

  TimePoint now() const {
    if (clockKind.load() == ClockKind::Manual) return manualNow;
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
  }

  bool hasPosted() {
    std::lock_guard<std::mutex> lock(postedMutex);
    return !posted.empty();
  }

  // Runs before the schedule is read, so an id cancelled on another thread is gone before its
  // entry can be chosen.
  void applyCrossThreadCancels() {
    std::vector<CallId> ids;
    {
      std::lock_guard<std::mutex> lock(cancelMutex);
      ids.swap(cancelledFromOtherThreads);
    }
    for (CallId id : ids) cancelOnMain(id);
  }

  // An id without an entry, such as that of a call that has already run, is ignored.
  void cancelOnMain(CallId id) {
    auto it = callKeys.find(id);
    if (it == callKeys.end()) return;
    scheduled.erase(it->second);
    callKeys.erase(it);
  }

  void add(TimePoint when, Entry entry) {
    Key key{when, nextSeq++};
    if (entry.callId) callKeys[entry.callId] = key;
    scheduled.emplace(key, std::move(entry));
  }

  // Runs work posted from any thread, in posting order; work posted meanwhile waits for the next turn.
  bool runPosted() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(postedMutex);
      batch.swap(posted);
    }
    for (auto& work : batch) work();
    return !batch.empty();
  }

  // Fires the earliest entry due at or before `limit`. Returns false when none is due.
  bool fireOne(TimePoint limit, bool advanceManualClock) {
    applyCrossThreadCancels();
    if (scheduled.empty()) return false;
    auto it = scheduled.begin();
    if (limit < it->first.when) return false;
    // The entry leaves both maps before it runs, so its work may schedule or cancel calls, and
    // cancelling its own id does nothing.
    Key key = it->first;
    Entry entry = std::move(it->second);
    scheduled.erase(it);
    if (entry.callId) callKeys.erase(entry.callId);
    if (advanceManualClock && clockKind.load() == ClockKind::Manual && manualNow < key.when &&
        key.when != distantPast())
      manualNow = key.when;
    if (entry.callId) {
      entry.work();
    } else if (auto timer = entry.timer.lock()) {
      if (timer->m_valid && timer->m_generation == entry.generation) timer->fireFromLoop(key.when);
    }
    return true;
  }

  // One turn: posted work, then everything due now.
  bool turn() {
    bool did = runPosted();
    // Read once, so on the real clock an entry that falls due during the turn waits for the next
    // one.
    TimePoint t = now();
    while (fireOne(t, false)) did = true;
    if (did) ++workGeneration;
    return did;
  }

  std::optional<TimePoint> nextDue() {
    applyCrossThreadCancels();
    if (scheduled.empty()) return std::nullopt;
    return scheduled.begin()->first.when;
  }

  // GLib source: ready when work is posted or (on the real clock) an entry is due.
  struct Source {
    // Must stay the first member: GLib allocates the whole struct but passes it around as a
    // GSource pointer, which the callbacks cast back to Source.
    GSource base;
    Impl* impl;
  };

  static gboolean prepare(GSource* s, gint* timeout) {
    Impl* self = reinterpret_cast<Source*>(s)->impl;
    *timeout = -1;
    if (self->hasPosted()) {
      *timeout = 0;
      return TRUE;
    }
    auto due = self->nextDue();
    if (!due) return FALSE;
    TimePoint n = self->now();
    if (*due <= n) {
      *timeout = 0;
      return TRUE;
    }
    if (self->clockKind.load() == ClockKind::Real) {
      // Rounded up so the poll does not end early and spin: with 2.4 ms left the cast gives 2 and
      // the timeout becomes 3.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*due - n).count() + 1;
      *timeout = ms > INT32_MAX ? INT32_MAX : static_cast<gint>(ms);
    }
    return FALSE;
  }
  static gboolean check(GSource* s) {
    gint timeout = 0;
    return prepare(s, &timeout);
  }
  static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
    reinterpret_cast<Source*>(s)->impl->turn();
    return G_SOURCE_CONTINUE;
  }

  void attach() {
    static GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};
    context = g_main_context_default();
    source = g_source_new(&funcs, sizeof(Source));
    reinterpret_cast<Source*>(source)->impl = this;
    g_source_set_name(source, "platform::RunLoop");
    g_source_attach(source, context);
  }
};

RunLoop::RunLoop() : m_impl(std::make_unique<Impl>()) { m_impl->attach(); }
RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
  // Never destroyed: work may still be posted while the process exits.
  static RunLoop* loop = [] {
    // The first caller's thread becomes the main thread for good, so the program's real main
    // thread must get here first. Until then isMainThread() is false on every thread.
    mainThreadId() = std::this_thread::get_id();
    return new RunLoop();
  }();
  return *loop;
}

bool RunLoop::isMainThread() { return std::this_thread::get_id() == mainThreadId(); }

#ifndef NDEBUG
void assertMainThread(const char* where) {
  if (!RunLoop::isMainThread()) {
    std::fprintf(stderr, "platform: %s called off the main thread\n", where);
    std::abort();
  }
}
#endif

void RunLoop::setClockKind(ClockKind kind) { m_impl->clockKind = kind; }
RunLoop::ClockKind RunLoop::clockKind() const { return m_impl->clockKind.load(); }
TimePoint RunLoop::now() const { return m_impl->now(); }

void RunLoop::async(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(m_impl->postedMutex);
    m_impl->posted.push_back(std::move(work));
  }
  g_main_context_wakeup(m_impl->context);
}

void RunLoop::sync(const std::function<void()>& work) {
  // Posting and waiting here would deadlock, since only this thread can run the posted work.
  if (isMainThread()) {
    work();
    return;
  }
  std::promise<void> done;
  async([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

RunLoop::CallId RunLoop::after(Duration delay, std::function<void()> work) {
  if (!isMainThread()) {
    // The id is handed out now; the entry is added on the main thread.
    static std::atomic<CallId> crossIds{1ULL << 48};
    // Starting at 2^48 keeps these ids apart from nextCallId, which counts up from 1 on the main
    // thread.
    CallId id = crossIds++;
    async([this, id, delay, w = std::move(work)]() mutable {
      Impl::Entry e;
      e.callId = id;
      e.work = std::move(w);
      // The delay counts from this moment on the main thread, not from the call to after().
      m_impl->add(m_impl->now() + toNanoseconds(delay), std::move(e));
    });
    return id;
  }
  Impl::Entry e;
  e.callId = m_impl->nextCallId++;
  e.work = std::move(work);
  CallId id = e.callId;
  m_impl->add(m_impl->now() + toNanoseconds(delay), std::move(e));
  // Scheduling is main-thread work too (an animation started from outside the loop's queue).
  ++m_impl->workGeneration;
  g_main_context_wakeup(m_impl->context);
  return id;
}

void RunLoop::cancelCall(CallId id) {
  if (isMainThread()) {
    m_impl->cancelOnMain(id);
    return;
  }
  // The schedule has no lock, so the id is only queued here; the loop applies it before it next
  // picks an entry.
  std::lock_guard<std::mutex> lock(m_impl->cancelMutex);
  m_impl->cancelledFromOtherThreads.push_back(id);
}

void RunLoop::drain() {
  PLATFORM_ASSERT_MAIN_THREAD();
  while (g_main_context_iteration(m_impl->context, FALSE)) {
  }
  while (m_impl->turn()) {
  }
}

void RunLoop::runFor(Duration duration) {
  PLATFORM_ASSERT_MAIN_THREAD();
  Impl& d = *m_impl;
  if (d.clockKind.load() == ClockKind::Manual) {
    // With the clock at 1 s, a duration of 5 s and a call due at 3 s, the target is 6 s: the call
    // runs with now() at 3 s, and the clock ends at 6 s.
    TimePoint target = d.manualNow + toNanoseconds(duration);
    for (;;) {
      while (g_main_context_iteration(d.context, FALSE)) {
      }
      if (d.runPosted()) ++d.workGeneration;
      if (!d.fireOne(target, true)) {
        if (!d.hasPosted()) break;
      } else {
        ++d.workGeneration;
      }
    }
    // A callback may have called runFor itself and moved the clock past this target; time must not
    // go back.
    if (d.manualNow < target) d.manualNow = target;
    drain();
    return;
  }
  TimePoint deadline = d.now() + toNanoseconds(duration);
  runUntil([&] { return d.now() >= deadline; }, duration + seconds(1));
}

bool RunLoop::runUntil(const std::function<bool()>& condition, Duration timeout) {
  PLATFORM_ASSERT_MAIN_THREAD();
  Impl& d = *m_impl;
  auto realDeadline = std::chrono::steady_clock::now() + toNanoseconds(timeout);
  drain();
  while (!condition()) {
    auto left = realDeadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return condition();
    // A short wake-up bounds each blocking iteration so the deadline is honoured.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    // With 10.4 ms left the wake-up is set to 11 ms, with 3 s left to 50 ms, so an idle wait keeps
    // rechecking the condition.
    GSource* wake = g_timeout_source_new(static_cast<guint>(ms < 50 ? ms : 50));
    g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, d.context);
    g_main_context_iteration(d.context, TRUE);
    // Another source may have ended the iteration first, and the unfired wake-up must not stay in
    // the context.
    g_source_destroy(wake);
    g_source_unref(wake);
  }
  return true;
}

void RunLoop::run() {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (!m_impl->loop) m_impl->loop = g_main_loop_new(m_impl->context, FALSE);
  g_main_loop_run(m_impl->loop);
}

void RunLoop::stop() {
  if (m_impl->loop) g_main_loop_quit(m_impl->loop);
}

std::uint64_t RunLoop::workGeneration() const { return m_impl->workGeneration.load(); }
void RunLoop::noteExternalWork() {
  ++m_impl->workGeneration;
  // From another thread the main context may be asleep in its poll: let it look again.
  if (!isMainThread()) g_main_context_wakeup(m_impl->context);
}

// ---- Timer ----

Timer::Timer(Duration interval, bool repeats, std::function<void()> block)
    : m_interval(interval), m_repeats(repeats), m_block(std::move(block)) {}

Timer::~Timer() { m_valid = false; }

// The caller must keep the returned pointer: the loop's entry is weak, so letting go of the last
// one stops the timer.
std::shared_ptr<Timer> Timer::scheduled(Duration interval, bool repeats, std::function<void()> block) {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (interval < Duration::zero()) interval = Duration::zero();
  std::shared_ptr<Timer> t(new Timer(interval, repeats, std::move(block)));
  t->m_fireDate = RunLoop::main().now() + toNanoseconds(interval);
  t->schedule();
  return t;
}

// Raising the generation outdates an entry still in the schedule, which saves finding and removing
// it. A timer set to distantFuture() gets no new entry and rests until setFireDate() is called.
void Timer::schedule() {
  ++m_generation;
  if (!m_valid || m_fireDate == distantFuture()) return;
  RunLoop::Impl::Entry e;
  e.timer = weak_from_this();
  e.generation = m_generation;
  RunLoop::main().impl().add(m_fireDate, std::move(e));
}

void Timer::invalidate() {
  m_valid = false;
  ++m_generation;
  m_block = nullptr;
}

void Timer::setFireDate(TimePoint date) {
  if (!m_valid) return;
  m_fireDate = date;
  schedule();
}

void Timer::fire() {
  if (!m_valid) return;
  auto keep = shared_from_this();
  auto block = m_block;  // the block may invalidate or release the timer
  if (block) block();
  if (!m_repeats) invalidate();
}

void Timer::fireFromLoop(TimePoint scheduledFor) {
  auto keep = shared_from_this();
  TimePoint now = RunLoop::main().now();
  if (m_repeats) {
    TimePoint base = scheduledFor == distantPast() ? now : scheduledFor;
    // Counting from the planned date keeps delays from adding up. With a 10 ms interval, a firing
    // planned for 100 ms and the time now 135 ms, this gives 110; Skip moves on past 120 and 130
    // to 140, dropping the missed firings.
    TimePoint next = base + toNanoseconds(m_interval);
    // A zero interval would make the timer due again at once and the turn endless, so it waits 1
    // ms.
    if (m_interval <= Duration::zero()) next = now + std::chrono::milliseconds(1);
    // Catching up leaves a past date: the loop fires it again in the same turn.
    if (m_missedFires == MissedFires::Skip)
      while (next <= now && m_interval > Duration::zero()) next += toNanoseconds(m_interval);
    m_fireDate = next;
    // Scheduled before the block runs, so that an invalidate() or setFireDate() inside the block
    // has the last word.
    schedule();
  }
  auto block = m_block;
  if (block) block();
  if (!m_repeats) invalidate();
}

}  // namespace platform
