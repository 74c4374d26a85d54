#include "app/host/hosting/privacy/backend/guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/host/hosting/privacy/backend/mutter.h"
#include "app/host/hosting/privacy/backend/x11.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "core/fsutil.h"

namespace quillory::host::privacy::backend::guard {

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::host::privacy::backend::guard");
  return log;
}

constexpr const char kMarkerName[] = "quillory-privacy-gamma.json";
constexpr const char kFallbackPrefix[] = "quillory-privacy-gamma-";
constexpr const char kCleanEnd[] = "ok";
constexpr std::uint64_t kFullScale = 65535;

// `program`, or this process's executable when it is empty.
std::expected<fs::path, std::string> guard_program(const fs::path& program) {
  if (!program.empty()) return program;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return self;
}

std::vector<std::uint16_t> linear(std::size_t n) {
  if (n == 1) return {static_cast<std::uint16_t>(kFullScale)};
  std::vector<std::uint16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint16_t>(i * kFullScale / (n - 1));
  return out;
}

// Writes all of `bytes`; false on any failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void delete_marker() {
  std::error_code ec;
  fs::remove(marker_path(), ec);  // a link is removed itself, never followed
}

// The marker's bytes when it is a regular file of this user, opened without
// following a link (and without waiting on a FIFO); none when nothing usable
// is there. An error text for a marker that cannot be read whole.
std::expected<std::optional<std::string>, std::string> read_marker() {
  const fs::path path = marker_path();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::optional<std::string>();
  proc::Fd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return std::optional<std::string>();
  if (st.st_size > static_cast<off_t>(kMaxRecord)) return std::unexpected(std::string("the marker is too large"));
  std::string bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::optional<std::string>();  // unreadable: as if absent
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxRecord) return std::unexpected(std::string("the marker is too large"));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

bool is_black(const std::vector<std::uint16_t>& red, const std::vector<std::uint16_t>& green,
              const std::vector<std::uint16_t>& blue) {
  auto zero = [](const std::vector<std::uint16_t>& c) {
    return std::all_of(c.begin(), c.end(), [](std::uint16_t v) { return v == 0; });
  };
  return zero(red) && zero(green) && zero(blue);
}

bool Saved::has(std::uint64_t crtc) const {
  return std::any_of(ramps.begin(), ramps.end(), [&](const Ramp& r) { return r.crtc == crtc; });
}

Ramp Ramp::original(std::uint64_t crtc, std::vector<std::uint16_t> red, std::vector<std::uint16_t> green,
                    std::vector<std::uint16_t> blue) {
  if (!is_black(red, green, blue) || red.empty())
    return Ramp{.crtc = crtc, .red = std::move(red), .green = std::move(green), .blue = std::move(blue)};
  auto ramp = linear(red.size());
  return Ramp{.crtc = crtc, .red = ramp, .green = ramp, .blue = ramp};
}

std::string encode(const Saved& saved) { return json::write(saved); }

std::expected<Saved, std::string> decode(std::string_view text) {
  auto read = json::read<Saved>(text);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

fs::path marker_path() {
  if (auto dir = sys::env("XDG_RUNTIME_DIR"); dir && !dir->empty()) return fs::path(*dir) / kMarkerName;
  auto tmp = sys::env("TMPDIR");
  const fs::path base = tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
  return base / (std::string(kFallbackPrefix) + std::to_string(::getuid()) + ".json");
}

Guard Guard::start(const fs::path& program) {
  Guard guard;
  auto exe = guard_program(program);
  if (!exe) {
    logger()->warn("privacy mode: no guard process (the marker file still restores the gamma) (error: {})",
                   exe.error());
    return guard;
  }
  proc::Command cmd(exe->string());
  cmd.env(kGuardEnv, "1")
      .stdin_from(proc::Stdio::Pipe)
      .stdout_to(proc::Stdio::Null)
      .stderr_to(proc::Stdio::Null)
      .new_session()
      .ignore_signal(SIGTERM)
      .ignore_signal(SIGINT)
      .ignore_signal(SIGHUP);
  auto child = proc::spawn(cmd);
  if (!child) {
    logger()->warn("privacy mode: no guard process (the marker file still restores the gamma) (error: {})",
                   child.error());
    return guard;
  }
  guard.pipe_ = std::move(child->stdin_pipe());
  guard.child_ = std::move(*child);
  return guard;
}

Guard::Guard(Guard&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)), pipe_(std::move(other.pipe_)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    let_go();
    child_ = std::exchange(other.child_, std::nullopt);
    pipe_ = std::move(other.pipe_);
  }
  return *this;
}

Guard::~Guard() { let_go(); }

void Guard::update(const Saved& saved) {
  const std::string line = encode(saved);
  // Replaced whole or not at all: an error leaves the previous marker, and
  // the child still covers a crash.
  (void)quillory_core::fsutil::write_private_atomic(marker_path(), line);
  if (!pipe_) return;
  if (!write_all(pipe_.get(), line + "\n")) pipe_.reset();
}

void Guard::finish() {
  delete_marker();
  if (pipe_) (void)write_all(pipe_.get(), std::string(kCleanEnd) + "\n");
  pipe_.reset();
  let_go();
}

std::optional<pid_t> Guard::pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

// Closes the pipe (without "ok" unless finish() sent it) and has the child
// reaped, so it never stays a zombie.
void Guard::let_go() {
  pipe_.reset();
  if (!child_) return;
  proc::Child child = std::move(*child_);
  child_.reset();
  if (auto r = proc::reap_in_background(std::move(child), "privacy-guard"); !r)
    throw std::runtime_error("privacy guard waiter thread must start");
}

bool guard_child() {
  if (!sys::env(kGuardEnv)) return false;
  proc::LineReader input(proc::Fd(STDIN_FILENO), kMaxRecord);
  std::optional<Saved> last;
  for (;;) {
    auto line = input.next_line();  // a line that is not UTF-8 is an error
    if (!line || !*line) break;
    const std::string_view trimmed = text::trim(**line);
    if (trimmed == kCleanEnd) return true;
    if (auto record = decode(trimmed)) last = std::move(*record);
  }
  if (!last) return true;
  restore(*last);
  delete_marker();
  return true;
}

void restore(const Saved& saved) {
  if (!saved.kind) return;
  switch (*saved.kind) {
    case Kind::X11:
      x11::restore_saved(saved);
      return;
    case Kind::Mutter:
      mutter::restore_saved(saved);
      return;
  }
}

void restore_marker() {
  if (LIVE.load()) return;  // the marker belongs to the run in progress
  auto bytes = read_marker();
  if (bytes && !*bytes) return;
  delete_marker();
  if (!bytes) {
    logger()->warn("privacy mode: a bad gamma marker (error: {})", bytes.error());
    return;
  }
  auto saved = decode(**bytes);
  if (!saved) {
    logger()->warn("privacy mode: a bad gamma marker (error: {})", saved.error());
    return;
  }
  logger()->warn("privacy mode: an earlier process left the gamma black; it comes back now (ramps: {})",
                 saved->ramps.size());
  restore(*saved);
}

}  // namespace quillory::host::privacy::backend::guard
