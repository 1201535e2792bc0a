// The process-wide services the host creates once at start and the routes
// share: the task manager, the comment job registry and the Feishu import job
// manager. Each does its own locking.
#pragma once

#include "execution/task_manager.hpp"

namespace quorvane::host {

class Services {
 public:
  // The task manager's finishing callback does nothing until comment
  // collection exists.
  Services() : task_manager([](long long) {}) {}
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  // Stops background work without waiting for running collectors.
  void shutdown() { task_manager.shutdown(false); }

  execution::TaskManager task_manager;
};

}  // namespace quorvane::host
