// Runs monitoring tasks: one platform run per selected platform on that
// platform's pool of named worker threads, findings stored with their raw
// answers, progress and final status written to the store, and cooperative
// stop, pause and resume (collectors notice them at their next checkpoint).
//
// One TaskManager per process (the host's Services). All methods are safe
// from any thread; store and collector calls happen outside the manager's
// mutex.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "execution/models.hpp"

namespace quorvane::execution {

class TaskManager {
 public:
  using FinishedCallback = std::function<void(long long task_id)>;

  explicit TaskManager(FinishedCallback on_task_finished = nullptr);
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Store errors of the task update reach the caller.
  void start(const MonitorInput& task, const std::vector<std::string>& platforms);
  void start_many(const std::vector<MonitorInput>& tasks, const std::vector<std::string>& platforms);
  // start_many after `delay_seconds` on a detached timer thread; a task
  // stopped in the meantime is not started.
  void start_many_deferred(const std::vector<MonitorInput>& tasks, const std::vector<std::string>& platforms,
                           double delay_seconds = 0.8);

  bool stop(long long task_id);
  bool pause(long long task_id);
  bool resume(long long task_id);
  bool complete_manual_discovery(long long task_id);

  // Sets every flag, drops queued work and returns; waits for running work
  // only when `wait` is true.
  void shutdown(bool wait = false);

  // Platform runs of the task that are queued or running in this process.
  int alive_work(long long task_id) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::execution
