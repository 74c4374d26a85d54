#include "app/agent/tools/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "app/shared/account/api.h"
#include "base/net/http.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "core/agent/actions.h"

namespace quillory::agent::files {

namespace api = quillory::account::api;
using quillory::account::Secret;
using Outcome = std::expected<json::Value, std::string>;

namespace {

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool ends_with_separator(const fs::path& p) {
  const std::string s = p.string();
  return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

// A member that counts only when it is a JSON boolean true.
bool flag(const json::Value& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// A member that counts only when it is a non-negative JSON integer.
std::optional<std::uint64_t> count_arg(const json::Value& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return std::nullopt;
  const auto& v = args[key];
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The request of a transfer, or the error text when the shared client cannot
// send or `url` would carry the token in clear beyond loopback (`failed` is
// the sentence the client's description goes into).
std::expected<http::Request, std::string> transfer_request(http::Method method, std::string url, const Secret& token,
                                                           std::string_view failed) {
  if (const auto& setup = api::client().setup_error())
    return std::unexpected(api::ApiError(api::TransportError{*setup}).text());
  if (http::clear_text_beyond_loopback(url))
    return std::unexpected(fmt::format("{}{}", failed, http::kHttpsRequired));
  return http::Request{.method = method,
                       .url = std::move(url),
                       .headers = {{"Authorization", "Bearer " + token.reveal(), /*sensitive=*/true}},
                       .timeout = kTransferTimeout};
}

// The answer's JSON, or null when it is not JSON.
json::Value answer_json(const http::Response& answer) {
  auto value = json::parse(answer.body);
  return value ? std::move(*value) : json::Value();
}

constexpr std::string_view kReceiveFailed = "The transfer from the account server failed: ";
constexpr std::string_view kSendFailed = "The transfer to the account server failed: ";

}  // namespace

std::optional<std::string> home_folder() {
  auto h = quillory_base::sys::env("HOME");
  if (!h || h->empty()) return std::nullopt;
  return std::string(*h);
}

std::uint64_t send_limit(const json::Value& args) {
  return std::min(count_arg(args, "max_bytes").value_or(kMaxFileBytes), kMaxFileBytes);
}

asio::awaitable<Outcome> run(std::string base, Secret token, std::string tool, json::Value args) {
  auto token_text = quillory_core::agent::actions::str_arg(args, "transfer");
  if (!token_text) co_return std::unexpected(token_text.error());
  auto path = transfer_path(*token_text);
  if (!path) co_return std::unexpected(path.error());
  std::string url = request_url(base, *path);
  auto path_text = quillory_core::agent::actions::str_arg(args, "path");
  if (!path_text) co_return std::unexpected(path_text.error());
  auto local = resolve(*path_text, home_folder());
  if (!local) co_return std::unexpected(local.error());
  if (tool == "upload_file") co_return co_await receive(std::move(url), token, std::move(*local), std::move(args));
  if (tool == "download_file") co_return co_await send(std::move(url), token, std::move(*local), std::move(args));
  co_return std::unexpected(fmt::format("unknown command {}", tool));
}

asio::awaitable<Outcome> receive(std::string url, const Secret& token, fs::path path, json::Value args) {
  const bool overwrite = flag(args, "overwrite");
  const bool create_dirs = flag(args, "create_dirs");
  const auto expected_size = count_arg(args, "size");
  auto prepared = co_await rt::spawn_blocking([&] { return prepare(path, overwrite, create_dirs); });
  if (!prepared) co_return std::unexpected(prepared.error());
  auto request = transfer_request(http::Method::Get, std::move(url), token, kReceiveFailed);
  if (!request) co_return std::unexpected(request.error());

  // Declared before the handlers that fill them, so that a dropped task
  // removes the temporary file after the handlers are gone.
  std::optional<Part> part;
  std::uint64_t received = 0;
  std::optional<std::string> refused;  // a local failure, whose text is the result as it is
  auto take = [&](std::string_view piece) -> asio::awaitable<std::expected<void, std::string>> {
    received += piece.size();
    if (received > kMaxFileBytes) refused = std::string(kTooLargeText);
    if (!refused) {
      auto written = co_await rt::spawn_blocking([&] { return part->write(piece); });
      if (!written) refused = std::move(written.error());
    }
    if (refused) co_return std::unexpected(*refused);
    co_return std::expected<void, std::string>{};
  };
  auto on_head = [&](const http::Response& head) -> asio::awaitable<std::expected<http::BodySink, std::string>> {
    if (head.status != 200) co_return http::BodySink{};  // an error answer, read whole for its detail
    auto made = co_await rt::spawn_blocking([&] { return Part::create(path); });
    if (!made) {
      refused = made.error();
      co_return std::unexpected(std::move(made.error()));
    }
    part.emplace(std::move(*made));
    co_return http::BodySink(take);
  };
  auto answer = co_await api::client().receive(std::move(*request), on_head);
  if (!answer) co_return std::unexpected(refused ? *refused : fmt::format("{}{}", kReceiveFailed, answer.error().text));
  if (answer->status != 200) co_return std::unexpected(server_error(answer->status, answer_json(*answer)));
  if (expected_size && *expected_size != received) co_return std::unexpected(std::string(kIncompleteText));
  auto replaced = co_await rt::spawn_blocking([&] { return part->finish(overwrite); });
  if (!replaced) co_return std::unexpected(replaced.error());
  co_return json::Value{{"path", display(path)}, {"replaced", *replaced}, {"size", received}};
}

asio::awaitable<Outcome> send(std::string url, const Secret& token, fs::path path, json::Value args) {
  struct stat st {};
  const int stat_errno = co_await rt::spawn_blocking([&] { return ::stat(path.c_str(), &st) == 0 ? 0 : errno; });
  if (stat_errno != 0)
    co_return std::unexpected(
        fmt::format("Cannot read {}: {}", display(path), quillory_base::sys::errno_text(stat_errno)));
  if (S_ISDIR(st.st_mode))
    co_return std::unexpected(fmt::format(
        "{} is a folder. Make an archive of it with run_command (for example `tar czf` or `Compress-Archive`), then "
        "get the archive.",
        display(path)));
  if (!S_ISREG(st.st_mode)) co_return std::unexpected(fmt::format("{} is not a regular file.", display(path)));
  const std::uint64_t limit = send_limit(args);
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size > limit)
    co_return std::unexpected(fmt::format("{} has {} bytes; the limit is {} MB. Compress it or split it with "
                                          "run_command first.",
                                          display(path), file_size, limit / 1'048'576));
  quillory_base::proc::Fd file;
  const int open_errno = co_await rt::spawn_blocking([&] {
    file = quillory_base::proc::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return file ? 0 : errno;
  });
  if (!file)
    co_return std::unexpected(
        fmt::format("Cannot read {}: {}", display(path), quillory_base::sys::errno_text(open_errno)));
  auto request = transfer_request(http::Method::Put, std::move(url), token, kSendFailed);
  if (!request) co_return std::unexpected(request.error());

  // Each piece is read into a fresh buffer and trimmed to the bytes read.
  auto next = [&]() -> asio::awaitable<std::expected<std::string, std::string>> {
    co_return co_await rt::spawn_blocking([&]() -> std::expected<std::string, std::string> {
      std::string piece(kSendPiece, '\0');
      for (;;) {
        const ssize_t n = ::read(file.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(quillory_base::sys::errno_text(errno));
        piece.resize(static_cast<std::size_t>(n));
        return piece;
      }
    });
  };
  auto answer = co_await api::client().send_streamed(std::move(*request), next);
  if (!answer) co_return std::unexpected(fmt::format("{}{}", kSendFailed, answer.error().text));
  const json::Value body = answer_json(*answer);
  if (answer->status != 201) co_return std::unexpected(server_error(answer->status, body));
  const auto server_size = count_arg(body, "size");
  const std::string name = path.has_filename() ? display(path.filename()) : "file";
  co_return json::Value{{"name", name}, {"path", display(path)}, {"size", server_size.value_or(file_size)}};
}

std::string display(const fs::path& path) { return text::from_utf8_lossy(path.string()); }

std::expected<std::string, std::string> transfer_path(std::string_view token) {
  const bool form = token.size() == kTransferPrefix.size() + kTransferTail && token.starts_with(kTransferPrefix) &&
                    std::ranges::all_of(token.substr(kTransferPrefix.size()), token_char);
  if (!form) return std::unexpected(std::string(kBadTokenText));
  return std::string(kFilesPath) + std::string(token);
}

std::string request_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::expected<fs::path, std::string> resolve(std::string_view given, const std::optional<std::string>& home) {
  const std::string_view t = text::trim(given);
  if (t.empty()) return std::unexpected(std::string(kEmptyPathText));
  if (t == "~" || t.starts_with("~/") || t.starts_with("~\\")) {
    if (!home) return std::unexpected(std::string(kNoHomeText));
    return t == "~" ? fs::path(*home) : fs::path(*home) / t.substr(2);
  }
  if (t.starts_with('~'))
    return std::unexpected(
        fmt::format("{}: only ~ (the home directory of this user) is supported. Give an absolute path.", t));
  const fs::path p{std::string(t)};
  if (p.is_absolute()) return p;
  if (!home) return std::unexpected(std::string(kNoHomeText));
  return fs::path(*home) / p;
}

std::expected<void, std::string> prepare(const fs::path& path, bool overwrite, bool create_dirs) {
  std::error_code ec;
  if (ends_with_separator(path) || fs::is_directory(path, ec))
    return std::unexpected(fmt::format("{} is a folder. Give the full path of the file, with its name.", display(path)));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !overwrite)
    return std::unexpected(fmt::format("{} exists. Set `overwrite` to true to replace it.", display(path)));
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(fmt::format("{} has no folder.", display(path)));
  if (fs::is_directory(parent, ec)) return {};
  if (!create_dirs)
    return std::unexpected(
        fmt::format("The folder {} does not exist. Set `create_dirs` to true to make it.", display(parent)));
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("Cannot make the folder {}: {}", display(parent), ec.message()));
  return {};
}

std::string server_error(std::uint16_t status, const json::Value& answer) {
  if (answer.is_object() && answer.contains("detail") && answer["detail"].is_string())
    return answer["detail"].get<std::string>();
  return fmt::format("The account server answered {} to the transfer.", status);
}

std::expected<Part, std::string> Part::create(fs::path target) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const std::string name = target.has_filename() ? text::from_utf8_lossy(target.filename().string()) : "";
  fs::path temp = target.parent_path() / fmt::format(".{}.{:x}{:x}{}", name, static_cast<unsigned>(::getpid()),
                                                     static_cast<unsigned long long>(ns), kPartSuffix);
  quillory_base::proc::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd)
    return std::unexpected(
        fmt::format("Cannot write in {}: {}", display(temp.parent_path()), quillory_base::sys::errno_text(errno)));
  return Part(std::move(target), std::move(temp), std::move(fd));
}

Part::~Part() {
  if (moved_) return;
  file_.reset();
  std::error_code ec;
  fs::remove(temp_, ec);
}

std::string Part::cannot_write(int err) const {
  return fmt::format("Cannot write {}: {}", display(target_), quillory_base::sys::errno_text(err));
}

std::expected<void, std::string> Part::write(std::string_view bytes) {
  if (!file_) return std::unexpected(std::string(kClosedText));
  while (!bytes.empty()) {
    const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(cannot_write(n == 0 ? EIO : errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<bool, std::string> Part::finish(bool overwrite) {
  if (!file_) return std::unexpected(std::string(kClosedText));
  if (::fsync(file_.get()) != 0) return std::unexpected(cannot_write(errno));
  if (::close(file_.release()) != 0) return std::unexpected(cannot_write(errno));
  struct stat old {};
  const bool replaced = ::stat(target_.c_str(), &old) == 0;
  if (replaced && !overwrite)
    return std::unexpected(fmt::format("{} exists. Set `overwrite` to true to replace it.", display(target_)));
  if (replaced) (void)::chmod(temp_.c_str(), old.st_mode & 07777);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(cannot_write(errno));
  moved_ = true;
  return replaced;
}

}  // namespace quillory::agent::files
