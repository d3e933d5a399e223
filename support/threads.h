// Threads and synchronisation for the whole program.
//
// A thread handle (hlb::Thread, shared through ptr<hlb::_thread>), recursive mutexes
// (SimpleMutex with its own native mutex, hlb::Mutex recycling native mutexes through
// CMutexPool), one-shot events recycled through CEventPool, a scoped guard, the
// console lock that keeps every line on standard output whole, and a pool of worker
// threads that are kept and reused for later jobs.
//
// Every function may be called from any thread. The process-wide objects (the two
// pools and their guards, the console lock, the thread pool) are created on first use
// and deliberately never destroyed: threads that are never joined (the gateway's
// filter thread, pool workers) may still use them while the process exits.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>

#include "support/ptr.h"

namespace hlb {

typedef void* (*ThreadFunction)(void*);

// The record behind a thread handle.
struct _thread {
  _thread() : handle(), running(false) {}
  // A thread nobody can join any more is detached, so its resources go back once it ends.
  ~_thread();
  _thread(const _thread&) = delete;
  _thread& operator=(const _thread&) = delete;

  pthread_t handle;
  bool running;  // started, and neither joined nor cancelled yet
};

// Starts `function(argument)` on a new thread. Dropping the handle neither joins nor
// cancels the thread. A handle ring is not safe to share between threads without a lock.
class Thread : public ptr<_thread> {
 public:
  Thread() = default;
  Thread(ThreadFunction function, void* argument);
  ~Thread() override = default;
  Thread(const Thread&) = default;
  Thread& operator=(const Thread&) = default;

  // Waits for the thread and returns its result; nullptr when there is no running thread
  // (never started, creation failed, already joined or cancelled).
  void* join();
  // True while a started thread has been neither joined nor cancelled.
  bool running() const { return get() != nullptr && get()->running; }
  // Asks a running thread to stop at its next cancellation point. A cancelled thread can
  // no longer be joined.
  void cancel();
};

// A recursive mutex around exactly one native mutex; the owning thread may lock it again
// and must unlock it as often.
class MutexInterface {
 public:
  virtual ~MutexInterface() = default;
  void lock() { pthread_mutex_lock(native_); }
  void unlock() { pthread_mutex_unlock(native_); }
  // The native mutex, for code that must hand it to the platform (and to see reuse).
  pthread_mutex_t* native() const { return native_; }
  MutexInterface(const MutexInterface&) = delete;
  MutexInterface& operator=(const MutexInterface&) = delete;

 protected:
  MutexInterface() : native_(nullptr) {}
  pthread_mutex_t* native_;
};

// Owns its native mutex for its whole life.
class SimpleMutex : public MutexInterface {
 public:
  SimpleMutex();
  ~SimpleMutex() override;
};

// Borrows a native mutex from CMutexPool and gives it back (unlocked) when destroyed,
// so short-lived objects with a mutex do not create and destroy one each time.
class Mutex : public MutexInterface {
 public:
  Mutex();
  ~Mutex() override;
};

// Locks on construction when asked to; unlocks on destruction only if it locked.
class ScopedLock {
 public:
  explicit ScopedLock(MutexInterface& mutex, bool lock_now = true) : mutex_(mutex), locked_(lock_now) {
    if (locked_) mutex_.lock();
  }
  ~ScopedLock() {
    if (locked_) mutex_.unlock();
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  MutexInterface& mutex_;
  bool locked_;
};

// The native part of an event. A condition variable alone forgets a signal given while
// nobody waits; the pending flag keeps it until the next wait takes it.
struct EventCore {
  std::mutex guard;
  std::condition_variable condition;
  bool pending = false;
};

// A one-shot hand-over between two threads: a signal wakes one waiter, or, when nobody
// waits, ends the next wait at once. Acquired from CEventPool by its owner's constructor
// and released by its destructor.
struct Event {
  EventCore* core = nullptr;
};

void event_acquire(Event& event);
void event_release(Event& event);
void event_signal(Event& event);
// Forgets a pending signal.
void event_reset(Event& event);
void event_wait(Event& event);
// True when `milliseconds` passed without a signal.
bool event_wait_for(Event& event, unsigned long milliseconds);

// The process-wide console lock (recursive). Hold it to keep several lines together.
MutexInterface& console_lock();
// Takes the console lock and returns std::cout; end the line with unlock_console:
//   hlb::lock_console() << "* text" << hlb::unlock_console;
std::ostream& lock_console();
// Writes the line end, flushes and releases the console lock.
std::ostream& unlock_console(std::ostream& os);

// One pooled worker thread and its current job. Items are created by thread_pool_run and
// live as long as the process; the pool hands them out again when idle.
class ThreadPoolItem {
 public:
  ThreadPoolItem(ThreadFunction function, void* argument);
  ~ThreadPoolItem();
  ThreadPoolItem(const ThreadPoolItem&) = delete;
  ThreadPoolItem& operator=(const ThreadPoolItem&) = delete;

  // Waits until the current job has ended; returns at once when there is none. Meant for
  // the thread that handed out the job, before the item can be handed out again.
  void wait();
  // As wait, for at most `milliseconds`: false when the job ended in time, true when it
  // did not, and true at once when the item has no job.
  bool wait_for(unsigned long milliseconds);

 private:
  friend ThreadPoolItem* thread_pool_run(ThreadFunction function, void* argument);
  static void* worker(void* item);

  void* argument_;
  ThreadFunction function_;  // nullptr while idle
  Thread thread_;
  Event event_;
  Mutex mutex_;
};

// Runs `function(argument)` on an idle worker (the longest idle first) or a new one, and
// returns once the worker has taken the job. Jobs are handed out one at a time. Returns
// nullptr at once, without running the job, when no worker was idle and no new one could
// be started (a process or memory limit): the caller must refuse the work.
ThreadPoolItem* thread_pool_run(ThreadFunction function, void* argument);
// Workers created so far; they never end.
std::int32_t thread_pool_threads();
// Workers waiting for a job.
std::int32_t thread_pool_idle();

}  // namespace hlb

using hlb::SimpleMutex;
