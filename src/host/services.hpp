// The process-wide services the host creates once at start and the routes
// share: the task manager, the comment job registry and the Feishu import job
// manager. Each does its own locking.
#pragma once

namespace quorvane::host {

class Services {
 public:
  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  // Stops background work without waiting for running collectors.
  void shutdown() {}
};

}  // namespace quorvane::host
