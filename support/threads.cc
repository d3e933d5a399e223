#include "support/threads.h"

#include <chrono>
#include <deque>
#include <iostream>

namespace {

pthread_mutex_t* new_recursive_mutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_t* mutex = new pthread_mutex_t;
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return mutex;
}

void delete_mutex(pthread_mutex_t* mutex) {
  pthread_mutex_destroy(mutex);
  delete mutex;
}

// Native mutexes not in use, handed out oldest first. Callers hold pool_guard().
class CMutexPool {
 public:
  static CMutexPool& instance() {
    // Never destroyed: hlb::Mutex objects of unjoined threads may still give theirs back
    // while the process exits.
    static CMutexPool* const pool = new CMutexPool;
    return *pool;
  }
  ~CMutexPool() {
    for (pthread_mutex_t* mutex : free_) delete_mutex(mutex);
  }

  pthread_mutex_t* take() {
    if (free_.empty()) return new_recursive_mutex();
    pthread_mutex_t* mutex = free_.front();
    free_.pop_front();
    return mutex;
  }
  void give(pthread_mutex_t* mutex) { free_.push_back(mutex); }

 private:
  std::deque<pthread_mutex_t*> free_;
};

hlb::SimpleMutex& pool_guard() {
  static hlb::SimpleMutex* const guard = new hlb::SimpleMutex;  // immortal, as the pool
  return *guard;
}

// Event cores not in use, handed out oldest first. Callers hold event_pool_guard().
class CEventPool {
 public:
  static CEventPool& instance() {
    static CEventPool* const pool = new CEventPool;  // immortal, as CMutexPool
    return *pool;
  }
  ~CEventPool() {
    for (hlb::EventCore* core : free_) delete core;
  }

  hlb::EventCore* take() {
    if (free_.empty()) return new hlb::EventCore;
    hlb::EventCore* core = free_.front();
    free_.pop_front();
    return core;
  }
  void give(hlb::EventCore* core) { free_.push_back(core); }

 private:
  std::deque<hlb::EventCore*> free_;
};

hlb::Mutex& event_pool_guard() {
  static hlb::Mutex* const guard = new hlb::Mutex;  // immortal, as the pool
  return *guard;
}

struct ThreadPool {
  ThreadPool() { hlb::event_acquire(job_taken); }

  hlb::Mutex lock;  // guards idle and threads; held while a job is handed over
  hlb::Event job_taken;
  std::deque<hlb::ThreadPoolItem*> idle;
  std::int32_t threads = 0;
};

ThreadPool& thread_pool() {
  // Never destroyed: its workers run until the process ends.
  static ThreadPool* const pool = new ThreadPool;
  return *pool;
}

}  // namespace

namespace hlb {

_thread::~_thread() {
  if (running) pthread_detach(handle);
}

Thread::Thread(ThreadFunction function, void* argument) : ptr<_thread>(new _thread) {
  // A thread that could not be created must never be joined: its handle means nothing.
  get()->running = pthread_create(&get()->handle, nullptr, function, argument) == 0;
}

void* Thread::join() {
  _thread* record = get();
  if (record == nullptr || !record->running) return nullptr;
  void* result = nullptr;
  pthread_join(record->handle, &result);
  record->running = false;
  return result;
}

void Thread::cancel() {
  _thread* record = get();
  if (record == nullptr || !record->running) return;
  pthread_cancel(record->handle);
  // Nobody may join it from now on, so let it go when it ends.
  pthread_detach(record->handle);
  record->running = false;
}

SimpleMutex::SimpleMutex() { native_ = new_recursive_mutex(); }

SimpleMutex::~SimpleMutex() { delete_mutex(native_); }

Mutex::Mutex() {
  ScopedLock hold(pool_guard());
  native_ = CMutexPool::instance().take();
}

Mutex::~Mutex() {
  ScopedLock hold(pool_guard());
  CMutexPool::instance().give(native_);
}

void event_acquire(Event& event) {
  ScopedLock hold(event_pool_guard());
  event.core = CEventPool::instance().take();
  // A core may come back with a signal nobody took; the new owner must not see it.
  std::lock_guard<std::mutex> core_hold(event.core->guard);
  event.core->pending = false;
}

void event_release(Event& event) {
  if (event.core == nullptr) return;
  ScopedLock hold(event_pool_guard());
  CEventPool::instance().give(event.core);
  event.core = nullptr;
}

void event_signal(Event& event) {
  std::lock_guard<std::mutex> hold(event.core->guard);
  event.core->pending = true;
  event.core->condition.notify_one();
}

void event_reset(Event& event) {
  std::lock_guard<std::mutex> hold(event.core->guard);
  event.core->pending = false;
}

void event_wait(Event& event) {
  EventCore& core = *event.core;
  std::unique_lock<std::mutex> hold(core.guard);
  core.condition.wait(hold, [&core] { return core.pending; });
  core.pending = false;
}

bool event_wait_for(Event& event, unsigned long milliseconds) {
  EventCore& core = *event.core;
  std::unique_lock<std::mutex> hold(core.guard);
  if (!core.condition.wait_for(hold, std::chrono::milliseconds(milliseconds), [&core] { return core.pending; })) {
    return true;
  }
  core.pending = false;
  return false;
}

MutexInterface& console_lock() {
  // Never destroyed: the filter thread is not joined and may write while the process exits.
  static SimpleMutex* const lock = new SimpleMutex;
  return *lock;
}

std::ostream& lock_console() {
  console_lock().lock();
  return std::cout;
}

std::ostream& unlock_console(std::ostream& os) {
  os.put('\n');
  os.flush();
  console_lock().unlock();
  return os;
}

ThreadPoolItem::ThreadPoolItem(ThreadFunction function, void* argument)
    : argument_(argument), function_(function) {
  event_acquire(event_);
  thread_ = Thread(&ThreadPoolItem::worker, this);
}

ThreadPoolItem::~ThreadPoolItem() {
  thread_.cancel();
  event_signal(event_);
  event_release(event_);
}

void ThreadPoolItem::wait() {
  ScopedLock hold(mutex_);
  if (function_ != nullptr) event_wait(event_);
}

bool ThreadPoolItem::wait_for(unsigned long milliseconds) {
  ScopedLock hold(mutex_);
  if (function_ == nullptr) return true;
  return event_wait_for(event_, milliseconds);
}

void* ThreadPoolItem::worker(void* raw_item) {
  ThreadPoolItem& item = *static_cast<ThreadPoolItem*>(raw_item);
  ThreadPool& pool = thread_pool();
  for (;;) {
    ThreadFunction function;
    void* argument;
    {
      ScopedLock hold(item.mutex_);
      function = item.function_;
      argument = item.argument_;
      event_signal(pool.job_taken);
    }
    function(argument);
    event_signal(item.event_);  // the job has ended
    {
      ScopedLock hold(item.mutex_);
      item.function_ = nullptr;
      // Nobody waited for the end: its signal must not be taken for the next job.
      event_reset(item.event_);
    }
    {
      ScopedLock hold(pool.lock);
      pool.idle.push_back(&item);
    }
    event_wait(item.event_);  // the next job
  }
  return nullptr;
}

ThreadPoolItem* thread_pool_run(ThreadFunction function, void* argument) {
  ThreadPool& pool = thread_pool();
  ScopedLock hold(pool.lock);
  ThreadPoolItem* item;
  if (pool.idle.empty()) {
    item = new ThreadPoolItem(function, argument);
    if (!item->thread_.running()) {
      // Nobody would ever take the job: waiting for that would hold the pool lock forever.
      delete item;
      return nullptr;
    }
    ++pool.threads;
  } else {
    item = pool.idle.front();
    pool.idle.pop_front();
    {
      ScopedLock item_hold(item->mutex_);
      item->function_ = function;
      item->argument_ = argument;
    }
    event_signal(item->event_);
  }
  event_wait(pool.job_taken);
  return item;
}

std::int32_t thread_pool_threads() {
  ThreadPool& pool = thread_pool();
  ScopedLock hold(pool.lock);
  return pool.threads;
}

std::int32_t thread_pool_idle() {
  ThreadPool& pool = thread_pool();
  ScopedLock hold(pool.lock);
  return static_cast<std::int32_t>(pool.idle.size());
}

}  // namespace hlb
