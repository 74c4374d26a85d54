#pragma once

// The host's file browser: a viewer lists folders of the host user's home
// folder (FsList → FsEntries) and downloads files from it (FsGet → an
// ordinary file transfer, or a failed download), confined by jail.h; the
// local pane's listing; and sending a file by path.
//
//   table.on_fs = fs_browse::make_on_fs({.outbox = tx, .sends = &state.file_sends, .peer = peer, .sid = sid,
//                                        .emit = emit, .executor = ex, .secrets =
//                                        secret_dirs(app_folders())});
//   auto entries = fs_browse::cap_for_wire(fs_browse::list_real_dir(root, folder, hidden));
//
// Listing: folders first, then by the lower-cased name (entries equal there
// keep the folder's order). A link is listed with its target's kind and size
// when the target lies inside the home folder, else as a file of size 0; a
// hidden entry is left out. A listing for the wire holds at most kWireEntries
// entries and kWireBytes counted bytes (name bytes plus kEntryOverhead
// each); what is cut is named by one sentinel entry "… <n> daha".
//
// Every request is answered: an empty listing, or for a download that cannot
// be served a failed download (FileBegin with size 0 and one chunk, then
// FileEnd, and no chunk: the viewer's receiver reports it failed). Each
// request emits "fs-access" (kind "list", "get", or "denied" for a hidden
// path) with the path as requested.
//
// Thread-safety: the handler runs on the session's receive loop; each
// request is a task of its own, owned by the handler (dropping the handler
// ends them), doing its file-system work on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/file_send/send.h"
#include "app/shared/fs_browse/jail.h"
#include "core/service/data_msg.h"

namespace quillory::fs_browse {

namespace wire = quillory_core::service::wire;
using DataSender = file_send::DataSender;
using file_send::next_transfer_id;

inline constexpr std::size_t kWireEntries = 500;
inline constexpr std::size_t kWireBytes = 49'152;
inline constexpr std::size_t kEntryOverhead = 48;

// The entries of `folder` (sorted; see above). Hidden entries are left out
// when `hidden` is not empty (all of them when `folder` is not inside
// `root`). An unreadable folder lists empty.
std::vector<wire::FsEntry> list_real_dir(const std::filesystem::path& root, const std::filesystem::path& folder,
                                         const SecretPaths& hidden);
// The same over an open folder (a descriptor from HomeJail::open_remote).
std::vector<wire::FsEntry> list_open_dir(int dir_fd, const std::filesystem::path& root,
                                         const std::filesystem::path& folder, const SecretPaths& hidden);

// A peer's listing of `requested` in the current user's jail.
std::expected<std::vector<wire::FsEntry>, Refused> list_dir_remote(const HomeJail& jail, std::string_view requested,
                                                                   const SecretPaths& hidden);
// The local pane's listing: nothing hidden, never an error (empty instead).
std::vector<wire::FsEntry> list_dir(std::string_view requested);

// At most kWireEntries entries within kWireBytes, plus the sentinel when any
// were left out.
std::vector<wire::FsEntry> cap_for_wire(std::vector<wire::FsEntry> entries);

// FileBegin {next id, name of `requested` (the whole text when it has none),
// size 0, 1 chunk}, repeated after each of file_send::kProbeWaits, then
// FileEnd; false when the session has ended.
boost::asio::awaitable<bool> failed_download(DataSender tx, std::string requested,
                                             quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

// Sends the regular file at the absolute `path` (file_send::Service::send_path).
boost::asio::awaitable<bool> send_file_abs(file_send::Service& sends, DataSender tx,
                                           std::filesystem::path path);

// What one hosted session's file browser needs.
struct FsSession {
  DataSender outbox;
  // What sends the files and hears their answers (the app's
  // AppState::file_sends); never null, and it outlives the session's tasks.
  file_send::Service* sends = nullptr;
  std::string peer;  // the viewer's display name, in "fs-access"
  std::uint64_t sid = 0;
  std::function<void(std::string_view name, std::string payload_json)> emit;
  boost::asio::any_io_executor executor;
  std::vector<std::string> secrets;  // the hidden list, computed once per session
  // The jail of each request. Empty: HomeJail::user().
  std::function<std::optional<HomeJail>()> jail;
};

// The session's handler of FsList, FsGet, FileResend and FileAck; other
// messages are ignored.
std::function<void(wire::DataMsg msg)> make_on_fs(FsSession session);

}  // namespace quillory::fs_browse
