#pragma once

// The local side of the agent's file transfers with the account server
// (upload_file fetches a file the agent put there; download_file sends one
// of this computer): the transfer token's path, the rules for the local
// path, the refusal text of the server, and the temporary file a receive
// writes before it replaces the target.
//
//   auto path = files::transfer_path(token);                 // "/v1/files/<token>" or the error
//   auto local = files::resolve(args_path, home);             // absolute, "~/…" under HOME
//   if (auto refused = files::prepare(*local, overwrite, create_dirs); !refused) …
//   auto part = files::Part::create(*local);                  // ".<name>.<pid><ns>.quillory-part" beside it
//   part->write(piece); auto replaced = part->finish(overwrite);
//
//   auto result = co_await files::run(creds.server, creds.token, "upload_file", args);  // {"path", "size", "replaced"}
//
// A receive never leaves a partial file at its target: data goes to the
// temporary file, which replaces the target only by the final rename, and
// a dropped Part removes it.
//
// Both directions go to the account server through the app's one HTTP client
// (account::api::client), https only (plain http to loopback alone), with the
// bearer token and kTransferTimeout on the whole exchange; neither holds the
// file in memory.
//
// Thread-safety: the functions are pure or touch only their own files; a
// Part has one owner. run() may run from many tasks at once (the command
// worker allows two); its file work runs on the runtime's blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/secret.h"
#include "base/json/json.h"
#include "base/proc/proc.h"
#include "base/short_names.h"

namespace quillory::agent::files {

// The account server's prefix of every file-transfer token (three letters
// and "_"); it must be the server's own.
inline constexpr std::string_view kTransferPrefix = "xfr_";
// The characters of a token after its prefix.
inline constexpr std::size_t kTransferTail = 43;
// The largest file a receive accepts, and the default and cap of max_bytes.
inline constexpr std::uint64_t kMaxFileBytes = 104'857'600;
// The account server's path of every transfer, the token after it.
inline constexpr std::string_view kFilesPath = "/v1/files/";
inline constexpr std::string_view kPartSuffix = ".quillory-part";
// Bound on one whole transfer, answer body included: 100 MB at well under
// 1 MB/s still fits.
inline constexpr std::chrono::seconds kTransferTimeout{600};
// The pieces a send reads from the file and puts on the wire.
inline constexpr std::size_t kSendPiece = 64 * 1024;

inline constexpr std::string_view kBadTokenText = "The transfer token of the command is not correct.";
inline constexpr std::string_view kEmptyPathText = "The path is empty.";
inline constexpr std::string_view kNoHomeText = "This user has no home directory. Give an absolute path.";
inline constexpr std::string_view kTooLargeText = "The file is larger than 100 MB.";
inline constexpr std::string_view kIncompleteText = "The transfer did not get the complete file. Try again.";
inline constexpr std::string_view kClosedText = "the file is closed";

// upload_file (receive) or download_file (send) with `args` against the
// account server at `base`, as `token`: the checks of the token and the path
// come first, in that order, before anything is read or sent. The result
// object, or the error text for the agent; "unknown command <tool>" for
// another tool. Dropping the task mid-transfer leaves no temporary file.
boost::asio::awaitable<std::expected<json::Value, std::string>> run(std::string base, quillory::account::Secret token,
                                                                    std::string tool, json::Value args);

// Fetches the file of `url` into `path` (resolved): prepare, the GET, the
// body into a Part, the optional `size` check, the final rename. The result
// {"path", "replaced", "size"}.
boost::asio::awaitable<std::expected<json::Value, std::string>> receive(std::string url,
                                                                        const quillory::account::Secret& token,
                                                                        std::filesystem::path path, json::Value args);

// Sends the regular file `path` (resolved, at most the effective max_bytes)
// to `url` in kSendPiece chunks. The result {"name", "path", "size"}.
boost::asio::awaitable<std::expected<json::Value, std::string>> send(std::string url,
                                                                     const quillory::account::Secret& token,
                                                                     std::filesystem::path path, json::Value args);

// The effective max_bytes of download_file: a non-negative integer capped
// at kMaxFileBytes, else kMaxFileBytes.
std::uint64_t send_limit(const json::Value& args);

// HOME when it is set and not empty, else none.
std::optional<std::string> home_folder();

// kFilesPath and the token when it has the token form (kTransferPrefix,
// then kTransferTail of A–Z a–z 0–9 "-" "_"); else kBadTokenText.
std::expected<std::string, std::string> transfer_path(std::string_view token);

// The request address: `base` without its trailing "/"s, then `path`.
std::string request_url(std::string_view base, std::string_view path);

// The local path of a transfer: `text` trimmed; "~" and "~/…" ("~\…") under
// `home`; any other "~…" refused; a relative path under `home`. Errors:
// kEmptyPathText, kNoHomeText, "<text>: only ~ (the home directory of this
// user) is supported. Give an absolute path.".
std::expected<std::filesystem::path, std::string> resolve(std::string_view text, const std::optional<std::string>& home);

// Whether a receive may write `path`: not a folder (nor a text ending in a
// separator), nothing there unless `overwrite`, and a parent folder that
// exists or, with `create_dirs`, is made. The error text says which.
std::expected<void, std::string> prepare(const std::filesystem::path& path, bool overwrite, bool create_dirs);

// The refusal text of a transfer answered `status`: the answer's string
// `detail`, else "The account server answered <status> to the transfer.".
std::string server_error(std::uint16_t status, const json::Value& answer);

// `path` as text for messages and results (invalid UTF-8 replaced).
std::string display(const std::filesystem::path& path);

// The temporary file of one receive, beside its target. Dropping it removes
// the temporary file while it exists (errors ignored).
class Part {
 public:
  // Creates the temporary file exclusively (mode 0666 before the umask).
  // Error: "Cannot write in <folder>: <error>".
  static std::expected<Part, std::string> create(std::filesystem::path target);
  Part(Part&& o) noexcept
      : target_(std::move(o.target_)), temp_(std::move(o.temp_)), file_(std::move(o.file_)),
        moved_(std::exchange(o.moved_, true)) {}
  Part& operator=(Part&&) = delete;
  ~Part();

  // Appends all of `bytes`; "Cannot write <target>: <error>", or
  // kClosedText once finished.
  std::expected<void, std::string> write(std::string_view bytes);
  // Writes the file to disk, closes it and moves it to the target: refused
  // when something is at the target now and not `overwrite`; with
  // `overwrite` the old file's permission bits are kept. True when a file
  // was replaced.
  std::expected<bool, std::string> finish(bool overwrite);

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp() const { return temp_; }

 private:
  Part(std::filesystem::path target, std::filesystem::path temp, quillory_base::proc::Fd file)
      : target_(std::move(target)), temp_(std::move(temp)), file_(std::move(file)) {}
  std::string cannot_write(int err) const;

  std::filesystem::path target_;
  std::filesystem::path temp_;
  quillory_base::proc::Fd file_;  // closed once finished
  bool moved_ = false;            // temp_ is the target now
};

}  // namespace quillory::agent::files
