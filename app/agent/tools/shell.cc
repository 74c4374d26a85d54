#include "app/agent/tools/shell.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/agent/tools/files.h"
#include "base/log/log.h"
#include "base/proc/group.h"
#include "base/proc/owned.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/thread.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "core/agent/actions.h"

namespace quillory::agent::shell {

using files::display;
using Descriptor = asio::posix::stream_descriptor;

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::agent::shell"); }

// How often the keeper of finished commands looks at their process groups.
constexpr std::chrono::milliseconds kKeeperPoll{200};

// The started shell of one run: on every way out of the run, an abandoned
// one included, the shell is killed when it still runs and handed on.
class Started {
 public:
  Started(Commands& commands, proc::Child child, Running guard)
      : commands_(commands), child_(std::move(child)), guard_(std::move(guard)) {}
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    // A destructor must not throw: a failure is told, not left to end the program.
    try {
      if (auto exited = proc::peek_exit(child_); !exited || !*exited) (void)child_.kill();
      child_.close_pipes();
      commands_.settle(std::move(child_), std::move(*guard_));
    } catch (const std::exception& e) {
      logger()->error("account agent: a finished command was not handed on: {}", e.what());
    }
  }
  proc::Child& child() { return child_; }

 private:
  Commands& commands_;
  proc::Child child_;
  std::optional<Running> guard_;
};

// Copies the text into the child's standard input, then closes it; a write error ends it quietly.
asio::awaitable<void> feed(proc::Fd fd, std::string input) {
  Descriptor pipe(co_await asio::this_coro::executor, fd.release());
  boost::system::error_code ec;
  co_await asio::async_write(pipe, asio::buffer(input), asio::redirect_error(asio::use_awaitable, ec));
}

// Waits for `child` to exit, at most `limit`: true when it has (unreaped), false on time-out.
asio::awaitable<bool> wait_exit(const proc::Child& child, std::chrono::seconds limit) {
  auto notifier = proc::exit_notifier(child);
  if (!notifier) co_return true;  // already gone: the status read says how
  Descriptor exited(co_await asio::this_coro::executor, notifier->release());
  auto waited = co_await rt::timeout(limit, exited.async_wait(Descriptor::wait_read, asio::use_awaitable));
  co_return waited.has_value();
}

}  // namespace

void Capture::push(std::string_view bytes) {
  received_ += bytes.size();
  const std::size_t to_head = std::min(bytes.size(), kHeadBytes - head_.size());
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  if (bytes.empty()) return;
  if (tail_.empty()) tail_.resize(kTailBytes);
  if (bytes.size() >= kTailBytes) {
    std::copy(bytes.end() - kTailBytes, bytes.end(), tail_.begin());
    tail_start_ = 0;
    tail_len_ = kTailBytes;
    return;
  }
  for (char c : bytes) {
    tail_[(tail_start_ + tail_len_) % kTailBytes] = c;
    if (tail_len_ < kTailBytes) {
      ++tail_len_;
    } else {
      tail_start_ = (tail_start_ + 1) % kTailBytes;
    }
  }
}

std::string Capture::tail_bytes() const {
  std::string out;
  out.reserve(tail_len_);
  const std::size_t first = std::min(tail_len_, kTailBytes - tail_start_);
  out.append(tail_.data() + tail_start_, first);
  out.append(tail_.data(), tail_len_ - first);
  return out;
}

std::pair<std::string, bool> Capture::text() const {
  std::string out = text::from_utf8_lossy(head_);
  const std::string tail = text::from_utf8_lossy(tail_bytes());
  const std::uint64_t kept = head_.size() + tail_len_;
  const bool truncated = kept < received_;
  if (truncated) out += "\n[… " + std::to_string(received_ - kept) + " bytes not shown …]\n";
  out += tail;
  return {std::move(out), truncated};
}

Running Running::add(Commands& commands, std::uint32_t pid) {
  std::lock_guard lock(commands.running_mu_);
  commands.running_.push_back(pid);
  return Running(commands, pid);
}

Running::~Running() {
  if (!pid_) return;
  std::lock_guard lock(commands_->running_mu_);
  std::erase(commands_->running_, *pid_);
}

Commands::~Commands() { stop(); }

void Commands::keep(rt::Task<void> task) { (void)tasks_.adopt(std::move(task)); }

void Commands::stop() {
  tasks_.stop_and_wait();
  {
    std::lock_guard lock(keep_mu_);
    stopped_ = true;
  }
  if (keeper_) {
    keeper_->request_stop();
    keeper_->join();
  }
  std::list<Held> held;
  {
    std::lock_guard lock(keep_mu_);
    held.swap(held_);
  }
  // Each held shell has exited or was killed: the wait only collects it.
  for (Held& h : held) (void)h.child.wait();
}

void Commands::settle(proc::Child child, Running guard) {
  auto exited = proc::peek_exit(child);
  if (exited && *exited && !proc::group_has_others(child.pid())) {
    (void)child.wait();
    return;
  }
  std::unique_lock lock(keep_mu_);
  if (stopped_) {
    lock.unlock();
    // No keeper any more: the shell (exited, or killed by its run) is collected now.
    (void)child.wait();
    return;
  }
  held_.push_back({std::move(child), std::move(guard)});
  if (!keeper_) {
    try {
      keeper_.emplace("agent-keeper", [this](std::stop_token stop) { keep_loop(stop); });
    } catch (const std::exception& e) {
      // Held until a later hand-over starts the keeper.
      logger()->warn("account agent: the keeper of finished commands did not start: {}", e.what());
    }
  }
  keep_cv_.notify_one();
}

// A held shell is done once it has exited and nothing else is left in its group.
bool Commands::done(Held& h) {
  auto exited = proc::peek_exit(h.child);
  if (exited && !*exited) return false;
  if (exited && proc::group_has_others(h.child.pid())) return false;
  (void)h.child.wait();
  return true;
}

void Commands::keep_loop(std::stop_token stop) {
  std::unique_lock lock(keep_mu_);
  while (!stop.stop_requested()) {
    std::erase_if(held_, done);
    if (held_.empty()) {
      keep_cv_.wait(lock, stop, [&] { return !held_.empty(); });
    } else {
      keep_cv_.wait_for(lock, stop, kKeeperPoll, [] { return false; });
    }
  }
}

std::vector<std::uint32_t> running(const Commands& commands) {
  std::lock_guard lock(commands.running_mu_);
  return commands.running_;
}

void stop_all(Commands& commands) {
  commands.stop_calls_.fetch_add(1);
  const auto ids = running(commands);
  if (ids.empty()) return;
  logger()->info("{} (n: {})", kStoppingLog, ids.size());
  for (std::uint32_t id : ids) {
    if (id == 0 || id > static_cast<std::uint32_t>(INT_MAX)) continue;
    proc::signal_group(static_cast<pid_t>(id), SIGKILL);
  }
}

std::size_t stops(const Commands& commands) { return commands.stop_calls_.load(); }

std::int64_t timeout_seconds(const json::Value& value) {
  if (!value.is_number_integer()) return kDefaultTimeoutSeconds;
  if (value.is_number_unsigned()) return std::clamp<std::uint64_t>(value.get<std::uint64_t>(), 1, kMaxTimeoutSeconds);
  const auto n = value.get<std::int64_t>();
  if (n < 0) return kDefaultTimeoutSeconds;
  return std::clamp<std::int64_t>(n, 1, kMaxTimeoutSeconds);
}

std::expected<std::string, std::string> working_dir(std::optional<std::string_view> cwd) {
  const auto home_dir = files::home_folder();
  const std::string_view given = cwd ? text::trim(*cwd) : std::string_view();
  std::filesystem::path dir;
  if (given.empty()) {
    if (!home_dir) return std::unexpected(std::string(kNoHomeGiveCwdText));
    dir = *home_dir;
  } else if (given == "~" || given.starts_with("~/") || given.starts_with("~\\")) {
    if (!home_dir) return std::unexpected(std::string(kNoHomeText));
    dir = given == "~" ? std::filesystem::path(*home_dir) : std::filesystem::path(*home_dir) / given.substr(2);
  } else {
    dir = std::string(given);
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected("The directory " + display(dir) + " does not exist.");
  return dir.string();
}

std::optional<std::string> probe_path(const std::string& shell_program, std::chrono::milliseconds limit) {
  proc::Command cmd(shell_program);
  cmd.args({"-i", "-l", "-c", "printf '" + std::string(kPathMarker) + "%s" + std::string(kPathMarker) + "' \"$PATH\""});
  const std::string out = proc::run_for_output(std::move(cmd), limit);
  const auto first = out.find(kPathMarker);
  if (first == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(out).substr(first + kPathMarker.size());
  rest = rest.substr(0, rest.find(kPathMarker));
  rest = text::trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> Commands::login_path() {
  std::call_once(path_once_, [this] {
    auto shell_env = quillory_base::sys::env("SHELL");
    const std::string program = shell_env && !shell_env->empty() ? std::string(*shell_env) : "/bin/bash";
    path_ = probe_path(program, kProbeLimit);
  });
  return path_;
}

asio::awaitable<void> capture(proc::Fd fd, std::shared_ptr<Stream> stream) {
  Descriptor pipe(co_await asio::this_coro::executor, fd.release());
  std::vector<char> buf(kReadBytes);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::lock_guard lock(stream->mu);
      stream->capture.push(std::string_view(buf.data(), n));
    }
    if (ec) co_return;
  }
}

namespace {

// The output of one stream once its reader has ended or had its grace.
asio::awaitable<std::pair<std::string, bool>> collect(Commands& commands, rt::Task<void>& reader, Stream& stream) {
  auto joined = co_await rt::timeout(kReaderGrace, reader.join());
  if (!joined) {
    logger()->debug("{}", kLeftOpenLog);
    commands.keep(std::move(reader));
  }
  std::lock_guard lock(stream.mu);
  co_return stream.capture.text();
}

}  // namespace

asio::awaitable<std::expected<json::Value, std::string>> run(Commands& commands, json::Value args) {
  auto command = quillory_core::agent::actions::str_arg(args, "command");
  if (!command) co_return std::unexpected(command.error());
  if (text::trim(*command).empty()) co_return std::unexpected(std::string(kEmptyCommandText));
  const std::int64_t limit = timeout_seconds(args.contains("timeout_seconds") ? args["timeout_seconds"] : json::Value());
  std::optional<std::string> cwd_arg;
  if (args.contains("cwd") && args["cwd"].is_string()) cwd_arg = args["cwd"].get<std::string>();
  auto dir = working_dir(cwd_arg);
  if (!dir) co_return std::unexpected(dir.error());
  std::optional<std::string> input;
  if (args.contains("stdin") && args["stdin"].is_string()) input = args["stdin"].get<std::string>();

  struct stat bash_st {};
  const bool bash = ::stat("/bin/bash", &bash_st) == 0;
  const std::string shell_name = bash ? "bash" : "sh";
  auto probe = [&commands] { return commands.login_path(); };
  const auto path = co_await rt::spawn_blocking(std::move(probe));

  proc::Command cmd(bash ? "/bin/bash" : "/bin/sh");
  cmd.args({"-c", *command}).cwd(*dir).own_process_group();
  if (path) cmd.env("PATH", *path);
  cmd.stdin_from(input ? proc::Stdio::Pipe : proc::Stdio::Null).stdout_to(proc::Stdio::Pipe).stderr_to(proc::Stdio::Pipe);

  const auto start = std::chrono::steady_clock::now();
  auto spawned = proc::spawn(cmd);
  if (!spawned) co_return std::unexpected(shell_name + " did not start: " + spawned.error());
  const auto pid = static_cast<std::uint32_t>(spawned->pid());
  Started started(commands, std::move(*spawned), Running::add(commands, pid));
  proc::Child& child = started.child();

  const auto ex = co_await asio::this_coro::executor;
  if (input) commands.keep(rt::spawn(ex, feed(std::move(child.stdin_pipe()), std::move(*input)), "agent-shell-stdin"));
  auto out = std::make_shared<Stream>();
  auto err = std::make_shared<Stream>();
  auto out_reader = rt::spawn(ex, capture(child.take_stdout(), out), "agent-shell-out");
  auto err_reader = rt::spawn(ex, capture(child.take_stderr(), err), "agent-shell-err");

  const bool exited = co_await wait_exit(child, std::chrono::seconds(limit));
  const bool timed_out = !exited;
  if (timed_out) {
    child.kill_group(SIGKILL);
    (void)child.kill();
    (void)co_await wait_exit(child, kMaxTimeoutSeconds * std::chrono::seconds(1));
  }
  auto status = proc::peek_exit(child);

  auto out_part = co_await collect(commands, out_reader, *out);
  auto err_part = co_await collect(commands, err_reader, *err);
  auto& [out_text, out_cut] = out_part;
  auto& [err_text, err_cut] = err_part;

  json::Value result = json::Value::object();
  result["exit_code"] = nullptr;
  if (status && *status && (*status)->code()) result["exit_code"] = *(*status)->code();
  result["timed_out"] = timed_out;
  result["timeout_seconds"] = limit;
  result["stdout"] = std::move(out_text);
  result["stdout_truncated"] = out_cut;
  result["stderr"] = std::move(err_text);
  result["stderr_truncated"] = err_cut;
  result["cwd"] = display(*dir);
  result["shell"] = shell_name;
  result["duration_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  co_return result;
}

}  // namespace quillory::agent::shell
