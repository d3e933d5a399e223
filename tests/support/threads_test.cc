/*
 * Tests the support threading layer: ring-linked ptr handles, hlb::Thread join and cancel,
 * recursive pooled mutexes, auto-reset events, the worker thread pool and the shared console lock.
 * The mutex, event and worker pools persist across tests in the process. For that reason MutexTest
 * first drains the mutex pool, and ThreadPoolTest's fixture waits for every worker to go idle and
 * measures counts against that baseline. Waits use eventually() polling and generous timeouts
 * instead of fixed sleeps where they can. The last test runs in a death-test child whose address
 * space is capped.
 */
#include "support/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/capture.h"
#include "helpers/eventually.h"
#include "helpers/sanitizers.h"

namespace {

using Clock = std::chrono::steady_clock;

using testing_support::eventually;

// Counts its deletions, so a test sees exactly when a ring lets go of its object.
struct Tracked {
  explicit Tracked(int* deletions_) : deletions(deletions_) {}
  ~Tracked() { ++*deletions; }
  int* deletions;
};

// Global so a plain function can count its calls; the test that uses it resets it first.
int deleter_calls = 0;
void counting_deleter(Tracked* object) {
  ++deleter_calls;
  delete object;
}

// Three handles share one object through copy construction and assignment; reset detaches only one
// of them, and the object is deleted exactly once, when the inner scope ends.
TEST(PtrTest, LastHandleOfTheRingDeletesTheObject) {
  int deletions = 0;
  {
    ptr<Tracked> first(new Tracked(&deletions));
    {
      ptr<Tracked> second(first);
      ptr<Tracked> third;
      third = second;
      EXPECT_EQ(third.get(), first.get());
      EXPECT_FALSE(first.unique());
      first.reset();  // the first handle leaves; the others still hold the object
      EXPECT_EQ(deletions, 0);
      EXPECT_EQ(first.get(), nullptr);
    }
    EXPECT_EQ(deletions, 1);
  }
  EXPECT_EQ(deletions, 1);
}

TEST(PtrTest, AssignmentDropsTheOldObjectAndDeleterReplacesDelete) {
  int deletions = 0;
  deleter_calls = 0;
  {
    // The deleter travels with the object, not with the handle: it runs when a_copy, the last
    // holder, is reassigned.
    ptr<Tracked> a(new Tracked(&deletions), &counting_deleter);
    ptr<Tracked> b(new Tracked(&deletions));
    ptr<Tracked> a_copy(a);
    a = b;  // a's object survives in a_copy
    EXPECT_EQ(deletions, 0);
    a_copy = b;  // the last handle on the first object goes to b's ring
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(deleter_calls, 1);
    // Self-assignment must leave the handle on b's object and delete nothing.
    a = a;
    EXPECT_EQ(a.get(), b.get());
  }
  EXPECT_EQ(deletions, 2);
  EXPECT_EQ(deleter_calls, 1);  // b's object had no deleter
}

void* return_argument(void* argument) { return argument; }

// Two handles share one thread; the first join returns the thread's result, and later joins
// through either handle, or on a default-constructed Thread, return nullptr instead of joining
// again.
TEST(ThreadTest, JoinReturnsTheResultOnceThroughAnyHandle) {
  int value = 0;
  hlb::Thread thread(&return_argument, &value);
  hlb::Thread copy(thread);
  EXPECT_EQ(copy.join(), &value);
  EXPECT_EQ(thread.join(), nullptr);
  EXPECT_EQ(copy.join(), nullptr);
  EXPECT_EQ(hlb::Thread().join(), nullptr);
}

// The thread stays parked on release until after its handle's scope ends, so done becomes true
// only if that destruction neither joined nor cancelled the thread.
TEST(ThreadTest, DroppingTheHandleLeavesTheThreadRunning) {
  std::atomic<bool> done(false);
  hlb::Event release;
  hlb::event_acquire(release);
  struct Job {
    hlb::Event* release;
    std::atomic<bool>* done;
  } job{&release, &done};
  {
    hlb::Thread thread(
        [](void* raw) -> void* {
          Job* j = static_cast<Job*>(raw);
          hlb::event_wait(*j->release);
          *j->done = true;
          return nullptr;
        },
        &job);
  }
  hlb::event_signal(release);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  hlb::event_release(release);
}

// The thread blocks in read on a pipe nobody writes to; read is a cancellation point, so cancel
// runs the cleanup handler pushed by pthread_cleanup_push, and join afterwards returns nullptr
// instead of the job pointer.
TEST(ThreadTest, CancelStopsABlockedThreadAndLeavesNothingToJoin) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct Job {
    int fd;
    std::atomic<bool> cleaned_up{false};
  } job;
  job.fd = fds[0];
  hlb::Thread thread(
      [](void* raw) -> void* {
        Job* j = static_cast<Job*>(raw);
        pthread_cleanup_push([](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); },
                             &j->cleaned_up);
        char byte;
        // read cannot return 0 while this test keeps the write end open, so the thread only leaves
        // by cancellation.
        while (read(j->fd, &byte, 1) != 0) {
        }
        pthread_cleanup_pop(0);
        return raw;
      },
      &job);
  thread.cancel();
  EXPECT_TRUE(eventually([&] { return job.cleaned_up.load(); }));
  EXPECT_EQ(thread.join(), nullptr);
  close(fds[0]);
  close(fds[1]);
}

TEST(MutexTest, PooledNativeMutexesAreReusedOldestFirst) {
  // Hold more mutexes than this process has ever given back, so the pool starts empty.
  std::vector<std::unique_ptr<hlb::Mutex>> drain(256);
  for (auto& m : drain) m.reset(new hlb::Mutex);

  // Three fresh Mutexes each get a distinct native mutex; the addresses are kept so reuse can be
  // compared later.
  auto first = std::make_unique<hlb::Mutex>();
  auto second = std::make_unique<hlb::Mutex>();
  auto third = std::make_unique<hlb::Mutex>();
  pthread_mutex_t* first_native = first->native();
  pthread_mutex_t* third_native = third->native();
  EXPECT_NE(first_native, second->native());

  // With only first's native mutex in the pool, the next Mutex gets that very object back.
  first.reset();
  auto fourth = std::make_unique<hlb::Mutex>();
  EXPECT_EQ(fourth->native(), first_native);

  third.reset();
  second.reset();
  auto fifth = std::make_unique<hlb::Mutex>();
  EXPECT_EQ(fifth->native(), third_native);  // given back before the second one
}

enum class MutexKind { kSimple, kPooled };

// Runs the same checks against SimpleMutex and the pooled hlb::Mutex through MutexInterface.
class RecursionTest : public ::testing::TestWithParam<MutexKind> {
 protected:
  std::unique_ptr<hlb::MutexInterface> make() {
    if (GetParam() == MutexKind::kSimple) return std::make_unique<SimpleMutex>();
    return std::make_unique<hlb::Mutex>();
  }
  // Whether another thread could take the mutex right now (and gives it back at once).
  static bool free_for_others(hlb::MutexInterface& mutex) {
    bool taken = false;
    std::thread other([&] {
      // trylock on the native handle from another thread succeeds only if no thread holds the
      // mutex; if it does succeed, the lock is given back at once.
      if (pthread_mutex_trylock(mutex.native()) == 0) {
        taken = true;
        mutex.unlock();
      }
    });
    other.join();
    return taken;
  }
};

// Recursive locking is counted: after two locks and one unlock another thread still cannot take
// the mutex.
TEST_P(RecursionTest, OwnerLocksTwiceAndMustUnlockTwice) {
  std::unique_ptr<hlb::MutexInterface> mutex = make();
  mutex->lock();
  mutex->lock();
  mutex->unlock();
  EXPECT_FALSE(free_for_others(*mutex));
  mutex->unlock();
  EXPECT_TRUE(free_for_others(*mutex));
}

TEST_P(RecursionTest, ScopedLockUnlocksOnlyWhatItLocked) {
  std::unique_ptr<hlb::MutexInterface> mutex = make();
  {
    hlb::ScopedLock hold(*mutex);
    EXPECT_FALSE(free_for_others(*mutex));
  }
  EXPECT_TRUE(free_for_others(*mutex));
  mutex->lock();
  { hlb::ScopedLock adopt(*mutex, false); }
  EXPECT_FALSE(free_for_others(*mutex));
  mutex->unlock();
}

INSTANTIATE_TEST_SUITE_P(BothKinds, RecursionTest, ::testing::Values(MutexKind::kSimple, MutexKind::kPooled));

// Each test gets a freshly acquired event, released afterwards.
class EventTest : public ::testing::Test {
 protected:
  void SetUp() override { hlb::event_acquire(event); }
  void TearDown() override { hlb::event_release(event); }
  hlb::Event event;
};

TEST_F(EventTest, WaitForTimesOutWhenNobodySignals) {
  const Clock::time_point start = Clock::now();
  // event_wait_for returns true on timeout and false when signalled, as the other tests show; here
  // it must wait the full 200 ms.
  EXPECT_TRUE(hlb::event_wait_for(event, 200));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(EventTest, SignalGivenBeforeTheWaitIsKeptForOneWait) {
  hlb::event_signal(event);
  hlb::event_signal(event);  // signals do not add up
  // The stored signal lets this wait return false at once; the next wait times out because the
  // second signal was absorbed into the first.
  EXPECT_FALSE(hlb::event_wait_for(event, 60000));
  EXPECT_TRUE(hlb::event_wait_for(event, 20));
  hlb::event_signal(event);
  hlb::event_wait(event);  // returns at once
}

TEST_F(EventTest, ResetForgetsAPendingSignal) {
  hlb::event_signal(event);
  hlb::event_reset(event);
  EXPECT_TRUE(hlb::event_wait_for(event, 20));
}

TEST_F(EventTest, SignalFromAnotherThreadWakesTheWaiter) {
  std::thread signaller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hlb::event_signal(event);
  });
  EXPECT_FALSE(hlb::event_wait_for(event, 60000));
  signaller.join();
}

// A released event's core goes back to a pool that later acquires may reuse; acquiring several
// makes it likely one of them gets the signalled core, and each must still time out.
TEST(EventPoolTest, ReleasedEventDoesNotBringAPendingSignalToItsNextOwner) {
  hlb::Event first;
  hlb::event_acquire(first);
  hlb::event_signal(first);
  hlb::event_release(first);
  // Whichever core comes back, none may carry a signal.
  std::vector<hlb::Event> events(8);
  for (hlb::Event& e : events) {
    hlb::event_acquire(e);
    EXPECT_TRUE(hlb::event_wait_for(e, 1));
  }
  for (hlb::Event& e : events) hlb::event_release(e);
}

// Jobs that block until the test opens the gate.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> entered{0};

  void release() {
    std::lock_guard<std::mutex> hold(mutex);
    open = true;
    opened.notify_all();
  }
  static void* pass(void* raw) {
    Gate* gate = static_cast<Gate*>(raw);
    ++gate->entered;
    std::unique_lock<std::mutex> hold(gate->mutex);
    // The predicate copes with spurious wakeups and with a release that happened before the wait
    // began.
    gate->opened.wait(hold, [gate] { return gate->open; });
    return nullptr;
  }
};

void* nothing(void*) { return nullptr; }

class ThreadPoolTest : public ::testing::Test {
 protected:
  // Other tests of this process may have left idle workers behind; they are reused first.
  void SetUp() override {
    ASSERT_TRUE(eventually([] { return hlb::thread_pool_idle() == hlb::thread_pool_threads(); }));
    threads_before = hlb::thread_pool_threads();
    idle_before = hlb::thread_pool_idle();
  }
  // Baseline counts; tests compare against these because the pool outlives each test.
  std::int32_t threads_before = 0;
  std::int32_t idle_before = 0;
};

// After the first job ends a worker is idle, and the thread count is the baseline, or 1 if the
// pool was empty; the second job must reuse that worker, leaving the count unchanged.
TEST_F(ThreadPoolTest, IdleWorkerIsReusedInsteadOfANewThread) {
  hlb::ThreadPoolItem* item = hlb::thread_pool_run(&nothing, nullptr);
  item->wait();
  ASSERT_TRUE(eventually([&] { return hlb::thread_pool_idle() >= 1; }));
  const std::int32_t threads = hlb::thread_pool_threads();
  EXPECT_EQ(threads, std::max(threads_before, 1));

  hlb::ThreadPoolItem* again = hlb::thread_pool_run(&nothing, nullptr);
  again->wait();
  EXPECT_EQ(hlb::thread_pool_threads(), threads);
}

// Ten jobs that stay blocked need ten busy workers: idle ones are reused first and the rest are
// new threads. With 3 idle before, 3 are reused and 7 created, leaving 0 idle.
TEST_F(ThreadPoolTest, TenBlockingJobsMakeTenWorkersThatAllBecomeIdle) {
  Gate gate;
  std::vector<hlb::ThreadPoolItem*> items;
  for (int i = 0; i < 10; ++i) items.push_back(hlb::thread_pool_run(&Gate::pass, &gate));
  // Every run returns its own item.
  EXPECT_EQ(std::set<hlb::ThreadPoolItem*>(items.begin(), items.end()).size(), 10u);
  const std::int32_t reused = std::min(idle_before, 10);
  EXPECT_EQ(hlb::thread_pool_threads(), threads_before + 10 - reused);  // 10 in a fresh process
  EXPECT_EQ(hlb::thread_pool_idle(), idle_before - reused);
  EXPECT_TRUE(eventually([&] { return gate.entered.load() == 10; }));

  EXPECT_TRUE(items[0]->wait_for(50));  // still blocked
  gate.release();
  for (hlb::ThreadPoolItem* item : items) item->wait();
  // After the release all ten workers go idle and none exits, so the thread count stays put.
  EXPECT_TRUE(eventually([&] { return hlb::thread_pool_idle() == idle_before - reused + 10; }));
  EXPECT_EQ(hlb::thread_pool_threads(), threads_before + 10 - reused);
}

TEST_F(ThreadPoolTest, WaitForReportsWhetherTheJobEndedInTime) {
  Gate gate;
  hlb::ThreadPoolItem* item = hlb::thread_pool_run(&Gate::pass, &gate);
  EXPECT_TRUE(item->wait_for(50));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.release();
  });
  // Returns false because the job ends about 50 ms after the opener starts, well inside the wait.
  EXPECT_FALSE(item->wait_for(60000));
  opener.join();
  ASSERT_TRUE(eventually([&] { return hlb::thread_pool_idle() == hlb::thread_pool_threads(); }));
  EXPECT_TRUE(item->wait_for(60000));  // idle: no job, so no wait
}

// Each writer emits one line on its own, then, holding console_lock through ScopedLock, an A and a
// B line. Each lock_console statement yields one output line. The held lock is taken again by the
// same thread, so no other writer can slip in between A and B. The parser checks that every '*'
// line is whole and in order for its writer, and that each A line is followed at once by its B
// partner; three lines per iteration.
TEST(ConsoleTest, LinesAndHeldPairsStayWholeUnderConcurrentWriters) {
  testing_support::CaptureOutput capture;
  const int kWriters = 4;
  const int kLines = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kLines; ++i) {
        hlb::lock_console() << "* writer " << w << " line " << i << " end" << hlb::unlock_console;
        hlb::ScopedLock hold(hlb::console_lock());
        hlb::lock_console() << "A " << w << ' ' << i << hlb::unlock_console;
        hlb::lock_console() << "B " << w << ' ' << i << hlb::unlock_console;
      }
    });
  }
  for (std::thread& t : writers) t.join();

  std::istringstream lines(capture.out());
  std::string line;
  std::vector<int> next_line(kWriters, 0);
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    int w = -1, i = -1;
    // %3s reads at most three characters into tail, so a garbled line cannot overflow it, and the
    // 'end' check shows the line was not cut short.
    char tail[8] = {0};
    if (line[0] == '*') {
      ASSERT_EQ(std::sscanf(line.c_str(), "* writer %d line %d %3s", &w, &i, tail), 3) << line;
      ASSERT_STREQ(tail, "end") << line;
      ASSERT_TRUE(w >= 0 && w < kWriters) << line;
      EXPECT_EQ(i, next_line[w]++) << line;
    } else {
      ASSERT_EQ(std::sscanf(line.c_str(), "A %d %d", &w, &i), 2) << line;
      std::string partner;
      ASSERT_TRUE(std::getline(lines, partner));
      ++count;
      EXPECT_EQ(partner, "B " + std::to_string(w) + " " + std::to_string(i));
    }
  }
  EXPECT_EQ(count, kWriters * kLines * 3);
}

}  // namespace

namespace {

using testing_support::built_with_sanitizer;

// In a fresh process (no idle workers) whose address space has no room for another thread
// stack: the pool must refuse at once instead of waiting, with the pool lock held, for a
// worker that never started. The alarm turns a hang into a failure.
void run_job_without_room_for_a_thread() {
  // The alarm's default action kills the child with SIGALRM, which ExitedWithCode(0) counts as
  // failure; exit codes 3 and 4 mark setup failures.
  alarm(10);
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(3);
  std::fclose(statm);
  // statm's first field is the total program size in pages; the limit is that size plus 1 MiB.
  const rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  const rlimit limit{size + (1u << 20), size + (1u << 20)};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
  // static so the lambda, which captures nothing and converts to a plain function pointer, can
  // still reach it.
  static std::atomic<bool> ran{false};
  hlb::ThreadPoolItem* item = hlb::thread_pool_run(
      [](void*) -> void* {
        ran = true;
        return nullptr;
      },
      nullptr);
  // Success needs a null item, a job that never ran and no worker thread.
  std::_Exit(item == nullptr && !ran && hlb::thread_pool_threads() == 0 ? 0 : 1);
}

}  // namespace

TEST(ThreadPoolLimitTest, RefusesAtOnceWhenNoWorkerCanStart) {
  if (built_with_sanitizer()) GTEST_SKIP() << "sanitizers reserve address space of their own";
  // The threadsafe style re-executes the test binary for the child, so the child starts with no
  // pool workers even if earlier tests left some.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_job_without_room_for_a_thread(), ::testing::ExitedWithCode(0), "");
}
