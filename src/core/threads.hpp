// Thread names and a small pool of named worker threads.
//
// Every thread of the system has a name that appears in each log line. Use
// `start_named_thread` instead of constructing std::thread directly: it names
// the thread, logs any failure that escapes its body (no thread dies
// silently) and returns the std::thread.
//
// `WorkerPool` runs queued jobs on N named threads. Queued jobs can be
// cancelled by key before they start; `shutdown()` stops taking work and
// returns without waiting for running jobs (they finish on their own; the pool
// object keeps the shared state alive until the last worker leaves).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quorvane::core {

void set_thread_name(const std::string& name);
// The calling thread's name: "MainThread" for the first thread that asks
// without having been named, "Thread-N" for other unnamed threads.
const std::string& thread_name();

std::thread start_named_thread(std::string name, std::function<void()> body);

class WorkerPool {
 public:
  WorkerPool(std::string name, int workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; `key` lets `cancel` drop it before it starts. Returns false
  // after shutdown.
  bool submit(std::function<void()> job, const std::string& key = "");
  // Removes queued jobs with this key; returns how many were removed.
  int cancel(const std::string& key);
  // Stops taking work, drops queued jobs and returns at once.
  void shutdown();
  int queued() const;
  int running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::core
