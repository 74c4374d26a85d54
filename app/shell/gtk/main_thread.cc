#include "app/shell/gtk/main_thread.h"

#include <glib.h>

namespace quillory::shell {

MainThread::MainThread() : owner_(std::this_thread::get_id()) {}

MainThread::~MainThread() {
  close();
}

bool MainThread::post(std::move_only_function<void()> job) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::dispatch, this, nullptr);
  return true;
}

int MainThread::dispatch(void* self) {
  static_cast<MainThread*>(self)->run_pending();
  return G_SOURCE_REMOVE;
}

void MainThread::run_pending() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) {
        source_ = 0;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void MainThread::close() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(jobs_);
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
  }
  // Destroying the jobs answers their callers outside the lock.
}

}  // namespace quillory::shell
