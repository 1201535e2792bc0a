/*
 * Gives each thread a name, stored thread-locally and passed to the OS, and runs thread bodies and
 * pool jobs so that any exception they throw is logged instead of leaving the thread. A WorkerPool
 * and each of its detached worker threads hold the same State by shared_ptr, so the state outlives
 * the pool object while workers remain. That state is a mutex, a condition variable, a queue of
 * keyed jobs, a stop flag and a count of running jobs. submit appends a job and wakes one worker;
 * shutdown sets the flag, empties the queue and wakes every worker, and a worker returns as soon
 * as it sees the flag.
 */
#include "core/threads.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "core/log.hpp"
#include "platform/platform.hpp"

namespace quorvane::core {

namespace {
// Counter for unnamed threads; the pre-increment makes the first one "Thread-1".
std::atomic<int> g_unnamed_counter{0};
// compare_exchange lets exactly one unnamed thread claim "MainThread", even when several call
// thread_name at once.
std::atomic<bool> g_main_taken{false};
thread_local std::string t_name;
}  // namespace

void set_thread_name(const std::string& name) {
  t_name = name;
  platform::set_os_thread_name(name);
}

const std::string& thread_name() {
  // The name is assigned on first use; a later set_thread_name on this thread replaces it.
  if (t_name.empty()) {
    bool expected = false;
    if (g_main_taken.compare_exchange_strong(expected, true)) {
      t_name = "MainThread";
    } else {
      t_name = "Thread-" + std::to_string(++g_unnamed_counter);
    }
  }
  return t_name;
}

std::thread start_named_thread(std::string name, std::function<void()> body) {
  // The lambda takes ownership of the name and the body, and names the thread before running the
  // body, so the body's log lines already carry the name.
  return std::thread([name = std::move(name), body = std::move(body)] {
    set_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      log_exception("thread failed name=" + name, e);
    } catch (...) {
      log_error("thread failed name=" + name + " error=unknown");
    }
  });
}

struct WorkerPool::State {
  std::string name;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::function<void()>>> queue;
  bool stopped = false;
  int running = 0;
};

WorkerPool::WorkerPool(std::string name, int workers) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  for (int i = 0; i < workers; ++i) {
    // A single worker takes the pool name unchanged; three workers in pool "io" are named "io-1",
    // "io-2" and "io-3".
    std::string thread_label = workers == 1 ? state_->name : state_->name + "-" + std::to_string(i + 1);
    // Each detached worker keeps its own shared_ptr copy, so State stays valid after the
    // WorkerPool itself is destroyed.
    auto state = state_;
    start_named_thread(thread_label, [state] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(state->mutex);
          // Because stopped is checked first, a stopped worker exits without taking any job.
          state->cv.wait(lock, [&] { return state->stopped || !state->queue.empty(); });
          if (state->stopped) return;
          job = std::move(state->queue.front().second);
          state->queue.pop_front();
          // The job is counted as running under the same lock that removed it from the queue.
          ++state->running;
        }
        try {
          job();
        } catch (const std::exception& e) {
          log_exception("worker job failed pool=" + state->name, e);
        } catch (...) {
          log_error("worker job failed pool=" + state->name + " error=unknown");
        }
        // The job ran without the lock, so the lock is taken again for the decrement.
        std::lock_guard lock(state->mutex);
        --state->running;
      }
    }).detach();
  }
}

// Destruction only stops the pool; the detached workers are never joined.
WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::submit(std::function<void()> job, const std::string& key) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return false;
    state_->queue.emplace_back(key, std::move(job));
  }
  // The notify comes after the lock is released, so the woken worker can take the mutex at once.
  state_->cv.notify_one();
  return true;
}

int WorkerPool::cancel(const std::string& key) {
  std::lock_guard lock(state_->mutex);
  int removed = 0;
  // Only jobs still in the queue can be removed; a job a worker has already taken is unaffected.
  // An empty key matches every job submitted with the default key.
  for (auto it = state_->queue.begin(); it != state_->queue.end();) {
    if (it->first == key) {
      it = state_->queue.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->queue.clear();
  }
  // All workers are woken so that each idle one sees the flag and returns.
  state_->cv.notify_all();
}

int WorkerPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->queue.size());
}

int WorkerPool::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace quorvane::core
