#pragma once

// Who may talk to the root service: the admission checks of every connection
// on the app socket, and the administrator check of the requests that change
// the machine's enrolment.
//
//   auto peer = unix::verify_client(conn);   // (pid, uid) or why not
//   if (!peer && unix::is_other_user(peer.error())) reply other_user;
//   if (unix::is_admin(*peer)) …
//
// An admitted client runs an allowed program (/usr/bin/quillory, or an
// absolute path named by an allow_exe= line of a root-owned service.conf that
// neither its group nor others may write) and is the user of the computer's
// active seat; root gets no exemption. An administrator is root or a member of
// "sudo", "admin" or "wheel".
//
// The files are read anew at every call; no state. Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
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

// The connecting process, from the socket's peer credentials.
struct Peer {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  bool operator==(const Peer&) const = default;
};

// The admission checks in order: the peer credentials; the program of the
// peer's pid against allowed_exes() (component by component); the
// credentials again (the same pid); the active seat's user. Failures after
// the first are PermissionDenied: "no program for pid {}: {}", "{} is not
// the Quillory app", "the peer process changed", and OtherUser for a peer
// that is not the seat's user (also when no seat user is known).
std::expected<Peer, IoError> verify_client(const Stream& conn);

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

// Root, or one of the supplementary groups of the peer's process
// (/proc/<pid>/status "Groups:") is an administrator group of kGroupFile.
bool is_admin(const Peer& peer);

// The ids of the groups named "sudo", "admin" and "wheel" in a group file.
std::vector<std::uint32_t> admin_gids(std::string_view group_file);

}  // namespace quillory_desktop_helper::unix
