#include "desktop_helper/unix/admission.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory_desktop_helper::unix {

namespace {

constexpr std::string_view kAllowKey = "allow_exe=";
constexpr std::string_view kSeatKey = "ACTIVE_UID=";
constexpr std::string_view kGroupsKey = "Groups:";
constexpr std::string_view kAdminGroups[] = {"sudo", "admin", "wheel"};
constexpr std::size_t kMaxFile = 1 << 20;
// SO_PEERPIDFD (Linux 6.5): the pidfd of the process that connected, taken
// by the kernel at connect time. Older headers lack the name; older kernels
// refuse the option and the pid is opened instead.
constexpr int kPeerPidfdOption = 77;

// The whole of an open file, or nothing on a read error or when it is huge.
std::optional<std::string> read_fd(int fd) {
  auto out = sys::read_to_end(fd, kMaxFile);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::optional<std::string> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto out = read_fd(fd);
  ::close(fd);
  return out;
}

template <class F>
void for_each_line(std::string_view s, F&& fn) {
  while (!s.empty()) {
    const auto nl = s.find('\n');
    if (fn(s.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    s.remove_prefix(nl + 1);
  }
}

// A u32 in decimal with an optional leading "+", nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::expected<ucred, IoError> peer_credentials(const Stream& conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(IoError::last_os());
  return cred;
}

IoError denied(std::string text) { return IoError::make(ErrorKind::PermissionDenied, std::move(text)); }

// The supplementary groups of a process, or nothing.
std::optional<std::vector<std::uint32_t>> process_groups(std::uint32_t pid) {
  auto status = read_file(fmt::format("/proc/{}/status", pid).c_str());
  if (!status) return std::nullopt;
  std::optional<std::vector<std::uint32_t>> groups;
  for_each_line(*status, [&](std::string_view line) {
    if (!line.starts_with(kGroupsKey)) return false;
    groups.emplace();
    std::string_view rest = line.substr(kGroupsKey.size());
    while (true) {
      rest = text::trim_ascii_start(rest);
      if (rest.empty()) break;
      const auto end = std::min(rest.find_first_of(" \t"), rest.size());
      if (auto g = parse_u32(rest.substr(0, end))) groups->push_back(*g);
      rest.remove_prefix(end);
    }
    return true;
  });
  return groups;
}

IoError no_program(std::uint32_t pid, int err) {
  return denied(fmt::format("no program for pid {}: {}", pid, quillory_base::sys::errno_text(err)));
}

// A pidfd of the connection's peer: the kernel's own from connect time where
// it has one, else the pid opened now.
std::expected<quillory_base::proc::Fd, IoError> peer_pidfd(const Stream& conn, std::uint32_t pid) {
  int fd = -1;
  socklen_t len = sizeof fd;
  if (::getsockopt(conn.get(), SOL_SOCKET, kPeerPidfdOption, &fd, &len) != 0 || fd < 0) {
    fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return std::unexpected(no_program(pid, errno));
  }
  quillory_base::proc::Fd process(fd);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return process;
}

// Refuses a process whose environment loads a library of its own choosing.
std::expected<void, IoError> loader_variable(std::uint32_t pid) {
  auto block = read_file(fmt::format("/proc/{}/environ", pid).c_str());
  if (!block) return std::unexpected(no_program(pid, ESRCH));
  for (const char* name : kLoaderVariables)
    if (sets_variable(*block, name)) return std::unexpected(denied(fmt::format(kPreloadFormat, name)));
  return {};
}

}  // namespace

std::optional<fs::path> parse_allow_exe(std::string_view line) {
  line = text::trim(line);
  if (!line.starts_with(kAllowKey)) return std::nullopt;
  const std::string_view path = text::trim(line.substr(kAllowKey.size()));
  if (!path.starts_with('/')) return std::nullopt;
  return fs::path(std::string(path));
}

std::vector<fs::path> conf_allowed_exes(const fs::path& conf) {
  const int fd = ::open(conf.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  std::optional<std::string> contents;
  // The file that was opened is the one checked: a swap after the check cannot slip in.
  if (::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0) contents = read_fd(fd);
  ::close(fd);
  std::vector<fs::path> out;
  if (!contents) return out;
  for_each_line(*contents, [&](std::string_view line) {
    if (auto p = parse_allow_exe(line)) out.push_back(std::move(*p));
    return false;
  });
  return out;
}

std::vector<fs::path> allowed_exes() {
  std::vector<fs::path> out{fs::path(kAppExe)};
  for (auto& p : conf_allowed_exes(kServiceConf)) out.push_back(std::move(p));
  return out;
}

std::optional<std::uint32_t> seat_uid(std::string_view seat_file) {
  std::optional<std::uint32_t> uid;
  for_each_line(seat_file, [&](std::string_view line) {
    if (!line.starts_with(kSeatKey)) return false;
    uid = parse_u32(text::trim(line.substr(kSeatKey.size())));
    return true;  // later lines are not looked at
  });
  return uid;
}

std::optional<std::uint32_t> active_seat_uid() {
  auto seat = read_file(kSeatFile);
  if (!seat) return std::nullopt;
  return seat_uid(*seat);
}

std::vector<std::uint32_t> admin_gids(std::string_view group_file) {
  std::vector<std::uint32_t> out;
  for_each_line(group_file, [&](std::string_view line) {
    const auto c1 = line.find(':');
    if (c1 == std::string_view::npos) return false;
    const auto c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return false;
    const auto c3 = line.find(':', c2 + 1);
    const std::string_view name = line.substr(0, c1);
    const std::string_view gid = line.substr(c2 + 1, c3 == std::string_view::npos ? c3 : c3 - c2 - 1);
    if (std::find(std::begin(kAdminGroups), std::end(kAdminGroups), name) == std::end(kAdminGroups)) return false;
    if (auto g = parse_u32(gid)) out.push_back(*g);
    return false;
  });
  return out;
}

bool is_admin(const Peer& peer) {
  if (peer.uid == 0) return true;
  const auto admins = admin_gids(read_file(kGroupFile).value_or(""));
  for (std::uint32_t g : peer.groups)
    if (std::find(admins.begin(), admins.end(), g) != admins.end()) return true;
  return false;
}

bool sets_variable(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const auto end = std::min(block.find('\0'), block.size());
    const std::string_view entry = block.substr(0, end);
    if (entry.size() > name.size() + 1 && entry.starts_with(name) && entry[name.size()] == '=') return true;
    block.remove_prefix(std::min(end + 1, block.size()));
  }
  return false;
}

std::expected<AdmittedPeer, IoError> AdmittedPeer::of(const Stream& conn, SeatUser seat) {
  auto cred = peer_credentials(conn);
  if (!cred) return std::unexpected(cred.error());
  Peer peer{static_cast<std::uint32_t>(cred->pid), static_cast<std::uint32_t>(cred->uid), {}};
  auto process = peer_pidfd(conn, peer.pid);
  if (!process) return std::unexpected(process.error());
  peer.groups = process_groups(peer.pid).value_or(std::vector<std::uint32_t>{});
  if (!seat) seat = [] { return active_seat_uid(); };
  return AdmittedPeer(std::move(peer), std::move(*process), std::move(seat));
}

bool AdmittedPeer::exited() const {
  pollfd p{process_.get(), POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  return r != 0;  // readable once it has exited; an error counts as gone too
}

std::expected<protocol::Request, IoError> AdmittedPeer::next(const Stream& conn,
                                                             std::chrono::milliseconds timeout) const {
  auto request = recv<protocol::Request>(conn, timeout);
  if (!request) return request;
  if (exited()) return std::unexpected(denied(kPeerChanged));
  return request;
}

std::expected<void, IoError> AdmittedPeer::recheck() const {
  if (exited()) return std::unexpected(denied(kPeerChanged));
  if (exe_.empty()) return {};
  std::error_code ec;
  const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", peer_.pid), ec);
  // The pidfd says the pid is still this process, so the link read is its own.
  if (ec || exe != exe_ || exited()) return std::unexpected(denied(kPeerChanged));
  return {};
}

bool AdmittedPeer::holds_seat() const { return seat_() == peer_.uid; }

std::expected<void, IoError> AdmittedPeer::check_seat(const Stream& conn) const {
  if (holds_seat()) return {};
  (void)send(conn, protocol::Reply{protocol::Err{std::string(protocol::kOtherUser)}});
  return std::unexpected(IoError::other_user(peer_.uid));
}

std::expected<AdmittedPeer, IoError> verify_client(const Stream& conn) {
  auto first = peer_credentials(conn);
  if (!first) return std::unexpected(first.error());
  const std::uint32_t pid = static_cast<std::uint32_t>(first->pid);
  auto process = peer_pidfd(conn, pid);
  if (!process) return std::unexpected(process.error());
  std::error_code ec;
  const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::unexpected(denied(fmt::format("no program for pid {}: {}", pid, ec.message())));
  const auto allowed = allowed_exes();
  if (std::find(allowed.begin(), allowed.end(), exe) == allowed.end())
    return std::unexpected(denied(fmt::format("{} is not the Quillory app", exe.string())));
  if (auto loader = loader_variable(pid); !loader) return std::unexpected(loader.error());
  // No "Groups:" line: no groups. An unreadable file is a process gone, which the check below finds.
  auto groups = process_groups(pid).value_or(std::vector<std::uint32_t>{});
  auto second = peer_credentials(conn);
  if (!second) return std::unexpected(second.error());
  if (static_cast<std::uint32_t>(second->pid) != pid) return std::unexpected(denied(kPeerChanged));
  AdmittedPeer admitted(Peer{pid, static_cast<std::uint32_t>(first->uid), std::move(groups)}, std::move(*process),
                        [] { return active_seat_uid(); });
  // What was read under /proc/<pid> was this process's only if it still runs.
  if (admitted.exited()) return std::unexpected(denied(kPeerChanged));
  admitted.exe_ = exe;
  if (!admitted.holds_seat()) return std::unexpected(IoError::other_user(admitted.peer_.uid));
  return admitted;
}

}  // namespace quillory_desktop_helper::unix
