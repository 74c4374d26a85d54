#pragma once

// Who may talk to the root service: the admission checks of every connection
// on the app socket, the checks that go on holding while it is served, and
// the administrator check of the requests that change the machine's
// enrolment.
//
//   auto client = unix::verify_client(conn);   // the admitted peer, or why not
//   if (!client && unix::is_other_user(client.error())) reply other_user;
//   auto request = client->next(conn, timeout); // refused once its process is gone
//   if (unix::is_admin(client->peer())) …
//
// An admitted client runs an allowed program (/usr/bin/quillory, or an
// absolute path named by an allow_exe= line of a root-owned service.conf that
// neither its group nor others may write) without a preloaded or auditing
// library of the dynamic loader, and is the user of the computer's active
// seat; root gets no exemption. An administrator is root or a member of
// "sudo", "admin" or "wheel" as admission found it.
//
// What admission holds of the peer (its ids and groups, a pidfd of its
// process, its program) is taken once; the files are read anew at every
// call. AdmittedPeer is used by the connection's thread alone; the free
// functions from any thread.
//
// These checks are no boundary against the seat's own user, who can run the
// allowed program under a debugger or pass the connection on to a process of
// their own once it is admitted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop_helper/unix/error.h"
#include "desktop_helper/unix/socket.h"

namespace quillory_desktop_helper::unix {

inline constexpr const char kAppExe[] = "/usr/bin/quillory";
inline constexpr const char kServiceConf[] = "/etc/quillory/service.conf";
inline constexpr const char kSeatFile[] = "/run/systemd/seats/seat0";
inline constexpr const char kGroupFile[] = "/etc/group";

// The environment variables of the dynamic loader that run a library of the
// caller's choosing inside the allowed program.
inline constexpr const char* kLoaderVariables[] = {"LD_PRELOAD", "LD_AUDIT"};
// "the peer process sets {}", the variable's name.
inline constexpr const char kPreloadFormat[] = "the peer process sets {}";
inline constexpr const char kPeerChanged[] = "the peer process changed";

// The connecting process, from the socket's peer credentials, and the
// supplementary groups of that process when it was admitted.
struct Peer {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::vector<std::uint32_t> groups;
  bool operator==(const Peer&) const = default;
};

// The user id of the computer's active seat, or nothing when none is known.
using SeatUser = std::function<std::optional<std::uint32_t>()>;

// The client of one admitted connection, checked again while it is served:
// a request is not served once the admitted process has exited (its pid may
// belong to another process by then), nor after its first when the process
// runs another program than at admission.
class AdmittedPeer {
 public:
  // The connection's peer as SO_PEERCRED and its pidfd give it (groups from
  // /proc/<pid>/status), without the program and seat checks: for a
  // connection this process made itself, such as a socket pair. `seat`
  // empty: active_seat_uid. Fails with the OS error, or PermissionDenied
  // "no program for pid {}: {}" when no pidfd can be had.
  static std::expected<AdmittedPeer, IoError> of(const Stream& conn, SeatUser seat = {});

  const Peer& peer() const { return peer_; }

  // Reads the next request (recv, `timeout` for the whole frame). A request
  // that arrives after the admitted process has exited is refused unserved
  // with PermissionDenied kPeerChanged.
  std::expected<protocol::Request, IoError> next(const Stream& conn, std::chrono::milliseconds timeout) const;

  // The checks after the first request was read: PermissionDenied
  // kPeerChanged when the process has exited or its program is no longer the
  // one admission saw (it has run exec since).
  std::expected<void, IoError> recheck() const;

  // Whether the peer is still the active seat's user.
  bool holds_seat() const;
  // The check a session makes at each `state`: success while the peer holds
  // the seat; else writes `err` "other_user" (a failed write is ignored) and
  // returns the OtherUser error that ends the session.
  std::expected<void, IoError> check_seat(const Stream& conn) const;

 private:
  AdmittedPeer(Peer peer, quillory_base::proc::Fd process, SeatUser seat)
      : peer_(std::move(peer)), process_(std::move(process)), seat_(std::move(seat)) {}
  bool exited() const;
  friend std::expected<AdmittedPeer, IoError> verify_client(const Stream& conn);

  Peer peer_;
  quillory_base::proc::Fd process_;  // a pidfd: readable once the process has exited
  std::filesystem::path exe_;        // the program admission saw (empty: not checked)
  SeatUser seat_;
};

// The admission checks in order: the peer credentials and a pidfd of the
// peer's process; the program of the peer's pid against allowed_exes()
// (component by component); the process's environment, which may set none of
// kLoaderVariables to a non-empty value; its groups; the credentials again
// (the same pid) and the process still running; the active seat's user.
// Failures after the first are PermissionDenied: "no program for pid {}: {}"
// (also for a process gone before its pidfd was taken, or whose environment
// cannot be read), "{} is not the Quillory app", kPreloadFormat,
// kPeerChanged, and OtherUser for a peer that is not the seat's user (also
// when no seat user is known).
std::expected<AdmittedPeer, IoError> verify_client(const Stream& conn);

// kAppExe, then what conf_allowed_exes(kServiceConf) gives.
std::vector<std::filesystem::path> allowed_exes();

// The allow_exe= paths of `conf`, or none when the file it resolves to is
// absent, unreadable, not owned by root, or writable by group or others.
std::vector<std::filesystem::path> conf_allowed_exes(const std::filesystem::path& conf);

// The path of one trimmed "allow_exe=<absolute path>" line (no space before
// the "="), or nothing.
std::optional<std::filesystem::path> parse_allow_exe(std::string_view line);

// The user id of kSeatFile's first ACTIVE_UID= line, or nothing.
std::optional<std::uint32_t> active_seat_uid();
// The same from the text of a seat file.
std::optional<std::uint32_t> seat_uid(std::string_view seat_file);

// Root, or one of the peer's supplementary groups (the "Groups:" line of
// /proc/<pid>/status, read at admission) is an administrator group of
// kGroupFile.
bool is_admin(const Peer& peer);

// Whether the environment block `block` (NUL-separated NAME=value entries,
// as /proc/<pid>/environ holds it) sets `name` to a non-empty value.
bool sets_variable(std::string_view block, std::string_view name);

// The ids of the groups named "sudo", "admin" and "wheel" in a group file.
std::vector<std::uint32_t> admin_gids(std::string_view group_file);

}  // namespace quillory_desktop_helper::unix
