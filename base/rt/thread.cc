#include "base/rt/thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "base/log/log.h"

namespace quillory_base::rt {

void set_current_thread_name(std::string_view name) {
  std::string n(name.substr(0, Thread::kMaxNameLength));
  pthread_setname_np(pthread_self(), n.c_str());
}

void Thread::start(std::string name, std::function<void(std::stop_token)> fn) {
  name_ = std::move(name);
  thread_ = std::jthread([name = name_, fn = std::move(fn)](std::stop_token stop) {
    set_current_thread_name(name);
    try {
      fn(stop);
    } catch (const std::exception& e) {
      log::get("quillory_base::rt")->error("thread: {} ended by an uncaught exception: {}", name, e.what());
    } catch (...) {
      log::get("quillory_base::rt")->error("thread: {} ended by an uncaught exception of unknown type", name);
    }
  });
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join_now();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Thread::~Thread() { join_now(); }

void Thread::join() {
  if (thread_.joinable()) thread_.join();
}

void Thread::join_now() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

struct ThreadSet::Member {
  std::atomic<bool> done{false};
  Thread thread;  // after `done`, which its function sets: joined first
};

ThreadSet::ThreadSet() = default;

ThreadSet::~ThreadSet() {
  std::lock_guard lock(mu_);
  for (auto& m : members_) m->thread.request_stop();  // all first, so they end together
  members_.clear();                                   // joins each
}

void ThreadSet::stop_and_join() {
  std::vector<std::unique_ptr<Member>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(members_);
  }
  for (auto& m : taken) m->thread.request_stop();
  taken.clear();  // joins each, outside the lock: a thread may start another
}

void ThreadSet::add(std::string name, std::function<void(std::stop_token)> fn) {
  auto member = std::make_unique<Member>();
  member->thread = Thread(name, [fn = std::move(fn), done = &member->done](std::stop_token stop) {
    struct MarkDone {
      std::atomic<bool>* done;
      ~MarkDone() { done->store(true); }
    } mark{done};
    fn(stop);
  });
  std::lock_guard lock(mu_);
  std::erase_if(members_, [](const auto& m) { return m->done.load(); });  // joins the ended ones
  members_.push_back(std::move(member));
}

std::size_t ThreadSet::running() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(members_.begin(), members_.end(), [](const auto& m) { return !m->done.load(); }));
}

}  // namespace quillory_base::rt
