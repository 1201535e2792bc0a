#include "execution/task_manager.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "collectors/base.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "execution/transport.hpp"
#include "store/evidence_store.hpp"
#include "store/songs_tasks.hpp"

namespace quorvane::execution {

namespace {

// A thread-safe flag that can be waited on.
class Event {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_ = true;
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = false;
  }
  bool is_set() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  // True when set within the timeout.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return value_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool value_ = false;
};
using EventPtr = std::shared_ptr<Event>;

// One submitted piece of work: cancellable while queued.
struct WorkItem {
  std::string key;
  core::WorkerPool* pool = nullptr;
  std::atomic<int> state{0};  // 0 queued, 1 running, 2 finished or cancelled
};
using WorkPtr = std::shared_ptr<WorkItem>;

struct TaskFlags {
  EventPtr stop = std::make_shared<Event>();
  EventPtr pause = std::make_shared<Event>();
  EventPtr manual;  // created by start
  std::vector<WorkPtr> work;
  long long stop_count = 0;
};

struct PoolSpec {
  const char* platform;
  const char* prefix;
  int workers;
};
const PoolSpec POOLS[] = {{"网易", "netease", 3}, {"汽水", "qishui", 3}, {"酷狗", "kugou", 3},
                          {"酷我", "kuwo", 3},    {"QQ音乐", "qqmusic", 3}, {"抖音", "douyin", 1}};

void wait_while_paused(const Event& pause, Event& stop) {
  while (pause.is_set()) {
    if (stop.wait_for(std::chrono::milliseconds(250))) throw CollectionCancelled();
  }
  if (stop.is_set()) throw CollectionCancelled();
}

void write_cancelled(long long task_id, const std::string& platform) {
  store::RunUpdate u;
  u.status = STATUS_CANCELLED;
  u.stage = "已停止";
  u.message = CANCELLED_MESSAGE;
  u.error_code = ERR_CANCELLED_BY_USER;
  u.error_message = "";
  u.finished = true;
  store::update_platform_run(task_id, platform, u);
}

}  // namespace

struct TaskManager::Impl {
  FinishedCallback on_task_finished;
  mutable std::mutex mutex;
  bool shutting_down = false;
  std::map<long long, TaskFlags> tasks;
  std::map<std::pair<long long, std::string>, EventPtr> completion;
  std::map<std::string, std::unique_ptr<core::WorkerPool>> pools;
  std::unique_ptr<core::WorkerPool> enrichment;
  std::atomic<long long> next_key{1};

  TaskFlags& flags(long long task_id) { return tasks[task_id]; }  // mutex held

  void finalize(long long task_id) {
    store::finalize_task(task_id);
    if (on_task_finished) {
      try {
        on_task_finished(task_id);
      } catch (const std::exception& e) {
        core::log_exception("automatic comment collection could not start task_id=" + std::to_string(task_id), e);
      }
    }
  }

  // Submits one platform run; mutex held by the caller.
  void submit_run(const std::shared_ptr<Impl>& self, const MonitorInput& task, const std::string& platform) {
    auto it = pools.find(platform);
    auto item = std::make_shared<WorkItem>();
    item->key = "run-" + std::to_string(next_key++);
    core::WorkerPool* pool = it != pools.end() ? it->second.get() : nullptr;
    item->pool = pool;
    flags(task.task_id).work.push_back(item);
    std::weak_ptr<Impl> weak = self;
    auto job = [weak, task, platform, item] {
      int expected = 0;
      if (!item->state.compare_exchange_strong(expected, 1)) return;
      if (auto impl = weak.lock()) {
        try {
          impl->run_platform(task, platform);
        } catch (const std::exception& e) {
          core::log_exception("platform run ended with a store failure task_id=" + std::to_string(task.task_id) +
                                  " platform=" + platform,
                              e);
        }
      }
      item->state = 2;
    };
    if (pool == nullptr || !pool->submit(job, item->key)) {
      // No pool for this label (or shutting down): run the ordinary failure
      // path on a named thread of its own.
      if (pool == nullptr) {
        core::start_named_thread("platform-run", job).detach();
      } else {
        item->state = 2;
      }
    }
  }

  void run_platform(const MonitorInput& task, const std::string& platform) {
    const long long task_id = task.task_id;
    core::log_info("collector started task_id=" + std::to_string(task_id) + " platform=" + platform);
    EventPtr stop, pause, manual, done;
    {
      std::lock_guard<std::mutex> lock(mutex);
      TaskFlags& f = flags(task_id);
      stop = f.stop;
      pause = f.pause;
      if (!f.manual) f.manual = std::make_shared<Event>();
      manual = f.manual;
      auto& c = completion[{task_id, platform}];
      if (!c) c = std::make_shared<Event>();
      done = c;
    }
    if (stop->is_set()) {
      write_cancelled(task_id, platform);
      finalize(task_id);
      return;
    }
    try {
      wait_while_paused(*pause, *stop);
    } catch (const CollectionCancelled&) {
      write_cancelled(task_id, platform);
      finalize(task_id);
      return;
    }
    try {
      store::RunUpdate start;
      start.status = STATUS_RUNNING;
      start.stage = "启动采集器";
      start.message = "正在初始化";
      start.started = true;
      store::update_platform_run(task_id, platform, start);

      std::set<std::string> stored;
      auto progress = [=](const std::string& stage, const std::string& message) {
        wait_while_paused(*pause, *stop);
        store::RunUpdate u;
        u.status = STATUS_RUNNING;
        u.stage = stage;
        u.message = message;
        store::update_platform_run(task_id, platform, u);
      };
      MonitorInput run_task = task;
      if (platform == "汽水") run_task.qishui_historical_track_ids = store::known_qishui_track_ids(task.song_id);
      auto store_one = [&stored, pause, stop, run_task](const Evidence& e) {
        wait_while_paused(*pause, *stop);
        if (stop->is_set()) throw CollectionCancelled();
        std::string path = store_raw_payload(run_task.run_id, e.platform, e.platform_id, e.raw_payload);
        store::upsert_evidence(run_task, e, path);
        stored.insert(e.platform_id);
      };
      auto store_counts = [task_id, platform](int discovered, int verified, int qualified) {
        store::RunUpdate u;
        u.discovered_count = discovered;
        u.verified_count = verified;
        u.qualified_count = qualified;
        store::update_platform_run(task_id, platform, u);
      };

      CollectorContext ctx;
      ctx.task = run_task;
      ctx.transport = std::make_shared<PlatformTransport>(12, 2, 0.2);
      ctx.progress = progress;
      ctx.cancel_requested = [stop] { return stop->is_set(); };
      ctx.wait_for_resume = [pause, stop] { wait_while_paused(*pause, *stop); };
      ctx.manual_discovery_complete = [manual] { return manual->is_set(); };
      if (platform == "酷狗") {
        ctx.on_evidence = store_one;
        ctx.on_counts = store_counts;
      }
      auto collector = COLLECTORS().create(platform, ctx);
      if (!collector) throw std::runtime_error("该平台采集器暂不可用：" + platform);
      CollectionResult result = collector->collect();
      core::log_info("collector finished task_id=" + std::to_string(task_id) + " platform=" + platform +
                     " status=" + result.status + " discovered=" + std::to_string(result.discovered_count) +
                     " verified=" + std::to_string(result.verified_count) +
                     " matched=" + std::to_string(result.evidence.size()) +
                     " qualified=" + std::to_string(result.qualified_count));
      for (const auto& e : result.evidence) {
        ctx.check_cancelled();
        if (stored.count(e.platform_id)) continue;
        store_one(e);
      }
      store::RunUpdate fin;
      fin.status = result.status;
      fin.stage = finished_run_stage(result.status);
      fin.message = result.message;
      fin.discovered_count = result.discovered_count;
      fin.verified_count = result.verified_count;
      fin.qualified_count = result.qualified_count;
      fin.error_code = result.error_code;
      fin.error_message = result.error_message;
      fin.finished = true;
      store::update_platform_run(task_id, platform, fin);
    } catch (const CollectionCancelled&) {
      write_cancelled(task_id, platform);
    } catch (const std::exception& e) {
      core::log_exception("collector failed task_id=" + std::to_string(task_id) + " platform=" + platform, e);
      store::RunUpdate u;
      u.status = STATUS_FAILED;
      u.stage = "采集失败";
      u.message = "采集器异常结束";
      u.error_code = ERR_COLLECTOR_EXCEPTION;
      u.error_message = e.what();
      u.finished = true;
      store::update_platform_run(task_id, platform, u);
    }
    done->set();
    finalize(task_id);
  }

  void start_task(const std::shared_ptr<Impl>& self, const MonitorInput& task, const std::vector<std::string>& platforms) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (shutting_down) return;
      TaskFlags& f = flags(task.task_id);
      bool alive = false;
      for (const auto& w : f.work) alive = alive || w->state.load() != 2;
      // A stop still being carried out refuses the start; a stop of an earlier,
      // finished run of a reused task id does not.
      if (f.stop->is_set() && alive) return;
      f.stop->clear();
      f.pause->clear();
      if (!f.manual) f.manual = std::make_shared<Event>();
      f.manual->clear();
      for (const auto& p : platforms) {
        auto& c = completion[{task.task_id, p}];
        if (!c) c = std::make_shared<Event>();
        c->clear();
      }
    }
    store::TaskUpdate u;
    u.status = "running";
    u.progress = 0;
    u.started = true;
    store::update_task(task.task_id, u);
    std::lock_guard<std::mutex> lock(mutex);
    if (shutting_down) return;
    for (const auto& p : platforms) submit_run(self, task, p);
  }
};

TaskManager::TaskManager(FinishedCallback on_task_finished) : impl_(std::make_shared<Impl>()) {
  collectors::register_collectors();
  impl_->on_task_finished = std::move(on_task_finished);
  for (const auto& spec : POOLS) {
    impl_->pools[spec.platform] = std::make_unique<core::WorkerPool>(spec.prefix, spec.workers);
  }
  impl_->enrichment = std::make_unique<core::WorkerPool>("douyin-enrichment", 2);
}

TaskManager::~TaskManager() { shutdown(false); }

void TaskManager::start(const MonitorInput& task, const std::vector<std::string>& platforms) {
  impl_->start_task(impl_, task, platforms);
}

void TaskManager::start_many(const std::vector<MonitorInput>& tasks, const std::vector<std::string>& platforms) {
  for (const auto& t : tasks) start(t, platforms);
}

void TaskManager::start_many_deferred(const std::vector<MonitorInput>& tasks,
                                      const std::vector<std::string>& platforms, double delay_seconds) {
  std::map<long long, long long> counts;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& t : tasks) counts[t.task_id] = impl_->flags(t.task_id).stop_count;
  }
  std::weak_ptr<Impl> weak = impl_;
  core::start_named_thread("deferred-start", [weak, tasks, platforms, delay_seconds, counts] {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(delay_seconds * 1000)));
    auto impl = weak.lock();
    if (!impl) return;
    for (const auto& t : tasks) {
      {
        std::lock_guard<std::mutex> lock(impl->mutex);
        if (impl->shutting_down) return;
        if (impl->flags(t.task_id).stop_count != counts.at(t.task_id)) continue;  // stopped meanwhile
      }
      try {
        impl->start_task(impl, t, platforms);
      } catch (const std::exception& e) {
        core::log_exception("deferred start failed task_id=" + std::to_string(t.task_id), e);
      }
    }
  }).detach();
}

bool TaskManager::stop(long long task_id) {
  std::vector<WorkPtr> work;
  EventPtr stop, pause, manual;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    TaskFlags& f = impl_->flags(task_id);
    if (!f.manual) f.manual = std::make_shared<Event>();
    stop = f.stop;
    pause = f.pause;
    manual = f.manual;
    work = f.work;
    ++f.stop_count;
  }
  stop->set();
  pause->set();
  manual->set();
  if (!store::request_task_stop(task_id)) return false;
  for (const auto& w : work) {
    int expected = 0;
    if (w->state.compare_exchange_strong(expected, 2) && w->pool) w->pool->cancel(w->key);
  }
  impl_->finalize(task_id);
  return true;
}

bool TaskManager::pause(long long task_id) {
  EventPtr stop, pause;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    TaskFlags& f = impl_->flags(task_id);
    stop = f.stop;
    pause = f.pause;
  }
  if (stop->is_set()) return false;
  pause->set();
  if (!store::request_task_pause(task_id)) {
    pause->clear();
    return false;
  }
  return true;
}

bool TaskManager::resume(long long task_id) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->tasks.find(task_id);
    if (it != impl_->tasks.end() && it->second.stop->is_set()) return false;
  }
  auto resumed = store::request_task_resume(task_id);
  if (!resumed) return false;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  TaskFlags& f = impl_->flags(task_id);
  bool alive = false;
  for (const auto& w : f.work) alive = alive || w->state.load() != 2;
  if (f.stop->is_set()) return false;
  f.pause->clear();
  if (alive) return true;
  if (impl_->shutting_down) return true;
  if (!f.manual) f.manual = std::make_shared<Event>();
  for (const auto& p : resumed->paused_platforms) impl_->submit_run(impl_, resumed->task, p);
  return true;
}

bool TaskManager::complete_manual_discovery(long long task_id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->tasks.find(task_id);
  if (it == impl_->tasks.end() || !it->second.manual || it->second.stop->is_set()) return false;
  it->second.manual->set();
  return true;
}

void TaskManager::shutdown(bool wait) {
  std::vector<EventPtr> events;
  std::vector<WorkPtr> work;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->shutting_down) return;
    impl_->shutting_down = true;
    for (auto& [id, f] : impl_->tasks) {
      events.push_back(f.stop);
      events.push_back(f.pause);
      if (f.manual) events.push_back(f.manual);
      work.insert(work.end(), f.work.begin(), f.work.end());
    }
  }
  for (auto& e : events) e->set();
  for (const auto& w : work) {
    int expected = 0;
    if (w->state.compare_exchange_strong(expected, 2) && w->pool) w->pool->cancel(w->key);
  }
  for (auto& [name, pool] : impl_->pools) pool->shutdown();
  impl_->enrichment->shutdown();
  if (wait) {
    for (;;) {
      bool busy = false;
      for (auto& [name, pool] : impl_->pools) busy = busy || pool->running() > 0;
      if (!busy) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

int TaskManager::alive_work(long long task_id) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->tasks.find(task_id);
  if (it == impl_->tasks.end()) return 0;
  int n = 0;
  for (const auto& w : it->second.work) n += w->state.load() != 2 ? 1 : 0;
  return n;
}

}  // namespace quorvane::execution
