#include "app/shared/fs_browse/commands.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shared/audit_watch/audit_watch.h"
#include "app/shared/events/events.h"
#include "app/shared/fs_browse/browse.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/util/play_channels.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"

namespace quillory::fs_browse {
namespace {

namespace data = wire::data;

// Queues `m` to the host of the play, waiting for room.
asio::awaitable<commands::Result> ask_host(commands::Call call, wire::DataMsg m, std::string_view cannot) {
  auto tx = util::data_sender(call.state(), call.arg<std::uint64_t>("id"));
  if (!tx) co_return commands::fail(tx.error());
  const auto sent = co_await tx->send(std::move(m));
  if (!sent) co_return commands::fail(cannot);
  co_return commands::ok_null();
}

asio::awaitable<commands::Result> fs_list(commands::Call call) {
  wire::DataMsg m(data::FsList{.path = call.arg<std::string>("path")});
  auto r = co_await ask_host(std::move(call), std::move(m), "cannot list the folder");
  co_return r;
}

asio::awaitable<commands::Result> fs_get(commands::Call call) {
  wire::DataMsg m(data::FsGet{.path = call.arg<std::string>("path")});
  auto r = co_await ask_host(std::move(call), std::move(m), "dosya istenemedi");
  co_return r;
}

asio::awaitable<commands::Result> local_ls(commands::Call call) {
  auto job = [path = call.arg<std::string>("path")] { return list_dir(path); };
  std::vector<wire::FsEntry> entries;
  try {
    entries = co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return commands::fail(e.what());
  }
  co_return commands::ok(entries);
}

asio::awaitable<commands::Result> send_file(commands::Call call) {
  const auto play = call.arg<std::uint64_t>("id");
  auto tx = util::data_sender(call.state(), play);
  if (!tx) co_return commands::fail(tx.error());
  auto name = call.arg<std::string>("name");
  auto bytes = call.arg<std::vector<std::uint8_t>>("data");
  const std::uint64_t size = bytes.size();
  const bool sent = co_await call.state().file_sends.send_bytes(name, std::move(bytes), std::move(*tx));
  if (!sent) co_return commands::fail(i18n::t("err.file"));
  if (auto* watch = call.state().audit_watch) watch->file_sent(play, name, size);
  co_return commands::ok_null();
}

asio::awaitable<commands::Result> send_file_path(commands::Call call) {
  const auto play = call.arg<std::uint64_t>("id");
  auto tx = util::data_sender(call.state(), play);
  if (!tx) co_return commands::fail(tx.error());
  // The path resolves in the local user's home folder, like a peer's would.
  auto job = [path = call.arg<std::string>("path")]() -> std::optional<Opened> {
    auto jail = HomeJail::user();
    if (!jail) return std::nullopt;
    auto opened = jail->open_remote(path, SecretPaths(), Want::File);
    if (!opened) return std::nullopt;
    return std::move(*opened);
  };
  auto opened = co_await rt::spawn_blocking(std::move(job));
  if (!opened) co_return commands::fail(i18n::t("err.file"));
  std::string name = opened->name;
  auto file = file_send::OpenFile::adopt(std::move(opened->fd));
  auto report = [app = &call.app(), peer = std::to_string(play), name](const file_send::Delivered& d) {
    (void)events::emit(*app, "file-send-progress",
                       events::FileProgressPayload{
                           .peer = peer, .name = name, .received = d.bytes, .total = d.size, .xfer_id = d.id});
  };
  const bool sent =
      co_await call.state().file_sends.send_open(name, std::move(file), std::move(*tx), std::move(report));
  if (!sent) co_return commands::fail(i18n::t("err.file"));
  if (auto* watch = call.state().audit_watch) watch->file_sent(play, name, std::nullopt);
  co_return commands::ok_null();
}

}  // namespace

void install_commands(commands::Dispatcher& dispatcher) {
  dispatcher.set_async("fs_list", fs_list);
  dispatcher.set_async("fs_get", fs_get);
  dispatcher.set_async("local_ls", local_ls);
  dispatcher.set_async("send_file", send_file);
  dispatcher.set_async("send_file_path", send_file_path);
}

}  // namespace quillory::fs_browse
