#include "app/shared/fs_browse/browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "app/shared/events/events.h"
#include "base/json/json.h"
#include "base/overload.h"
#include "base/rt/runtime.h"
#include "base/rt/task_set.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::fs_browse {

namespace {

namespace data = wire::data;
using quillory_base::proc::Fd;

struct Keyed {
  std::string key;  // the lower-cased name, computed once
  wire::FsEntry entry;
};

// The entry for `name` in the folder `dir_fd` (the canonical `folder`), or
// none when it is to be skipped.
std::optional<wire::FsEntry> entry_of(int dir_fd, const fs::path& root, const fs::path& folder, const char* name) {
  struct stat own {};
  if (::fstatat(dir_fd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  wire::FsEntry e{.name = quillory_base::text::from_utf8_lossy(name), .dir = false, .size = 0, .sentinel = false};
  if (!S_ISLNK(own.st_mode)) {
    e.dir = S_ISDIR(own.st_mode);
    e.size = S_ISREG(own.st_mode) ? static_cast<std::uint64_t>(own.st_size) : 0;
    return e;
  }
  std::error_code ec;
  const fs::path target = fs::canonical(folder / name, ec);
  if (ec || !inside(root, target)) return e;  // listed as an empty file
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::nullopt;
  e.dir = S_ISDIR(st.st_mode);
  e.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  return e;
}

std::vector<wire::FsEntry> sorted(std::vector<Keyed> keyed) {
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.dir != b.entry.dir) return a.entry.dir;
    return a.key < b.key;
  });
  std::vector<wire::FsEntry> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.entry));
  return out;
}

// ---- the session's requests ----------------------------------------------------

// What the requests of one session share, read-only.
struct Handler {
  FsSession session;
  SecretPaths hidden;

  std::optional<HomeJail> jail() const { return session.jail ? session.jail() : HomeJail::user(); }
};

// The running requests of the session: dropped with the handler, which
// cancels them.
struct Requests {
  explicit Requests(const asio::any_io_executor& ex) : tasks(ex) {}
  void start(asio::awaitable<void> op, std::string_view name) {
    std::lock_guard lock(mu);
    tasks.reap();
    tasks.spawn(std::move(op), name);
  }
  std::mutex mu;  // guards tasks; a leaf lock
  rt::TaskSet tasks;
};

void emit_access(const Handler& h, const std::string& kind, const std::string& path) {
  events::emit_by(h.session.emit, "fs-access",
                  events::FsAccess{.sid = h.session.sid, .peer = h.session.peer, .kind = kind, .path = path});
}

asio::awaitable<void> serve_list(std::shared_ptr<const Handler> h, std::string path) {
  auto work = [h, path] { 
    auto jail = h->jail();
    if (!jail) return std::expected<std::vector<wire::FsEntry>, Refused>(std::unexpected(Refused{.hidden = false}));
    return list_dir_remote(*jail, path, h->hidden);
  };
  auto listed = co_await rt::spawn_blocking(std::move(work));
  const bool hidden = !listed && listed.error().hidden;
  emit_access(*h, hidden ? "denied" : "list", path);
  wire::DataMsg reply(data::FsEntries{.path = path, .entries = listed ? cap_for_wire(std::move(*listed))
                                                                      : std::vector<wire::FsEntry>{}});
  DataSender tx = h->session.outbox;
  const auto sent = co_await tx.send(std::move(reply));
  (void)sent;  // a session that has ended drops the reply
}

asio::awaitable<void> serve_get(std::shared_ptr<const Handler> h, std::string path) {
  auto work = [h, path] {
    auto jail = h->jail();
    if (!jail) return std::expected<Opened, Refused>(std::unexpected(Refused{.hidden = false}));
    return jail->open_remote(path, h->hidden, Want::File);
  };
  auto opened = co_await rt::spawn_blocking(std::move(work));
  const bool hidden = !opened && opened.error().hidden;
  emit_access(*h, hidden ? "denied" : "get", path);
  if (opened) {
    auto file = file_send::OpenFile::adopt(std::move(opened->fd));
    const bool sent =
        co_await h->session.sends->send_open(std::move(opened->name), std::move(file), h->session.outbox);
    if (sent) co_return;
  }
  const bool announced = co_await failed_download(h->session.outbox, path);
  (void)announced;
}

asio::awaitable<void> serve_resend(file_send::Service* sends, DataSender tx, std::uint32_t id,
                                   std::vector<std::uint32_t> missing) {
  const bool answered = co_await sends->resend(std::move(tx), id, std::move(missing));
  (void)answered;
}

}  // namespace

// ---- listing -----------------------------------------------------------------------

std::vector<wire::FsEntry> list_open_dir(int dir_fd, const fs::path& root, const fs::path& folder,
                                         const SecretPaths& hidden) {
  Fd own(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));  // fdopendir takes it
  if (!own) return {};
  DIR* dir = ::fdopendir(own.get());
  if (dir == nullptr) return {};
  (void)own.release();
  ::rewinddir(dir);
  const bool hiding = !hidden.empty();
  const bool folder_inside = inside(root, folder);
  const fs::path folder_rel = folder.lexically_relative(root);
  std::vector<Keyed> keyed;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    if (hiding && (!folder_inside || hidden.contains(folder_rel / d->d_name))) continue;
    auto e = entry_of(::dirfd(dir), root, folder, d->d_name);
    if (!e) continue;
    std::string key = quillory_base::text::to_lower(e->name);
    keyed.push_back(Keyed{.key = std::move(key), .entry = std::move(*e)});
  }
  ::closedir(dir);
  return sorted(std::move(keyed));
}

std::vector<wire::FsEntry> list_real_dir(const fs::path& root, const fs::path& folder, const SecretPaths& hidden) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {};
  return list_open_dir(fd.get(), root, folder, hidden);
}

std::expected<std::vector<wire::FsEntry>, Refused> list_dir_remote(const HomeJail& jail, std::string_view requested,
                                                                   const SecretPaths& hidden) {
  auto opened = jail.open_remote(requested, hidden, Want::Folder);
  if (!opened) {
    // A path naming a file lists empty, like an unreadable folder.
    return opened.error().hidden ? std::expected<std::vector<wire::FsEntry>, Refused>(std::unexpected(opened.error()))
                                 : std::vector<wire::FsEntry>{};
  }
  return list_open_dir(opened->fd.get(), jail.root(), opened->path, hidden);
}

std::vector<wire::FsEntry> list_dir(std::string_view requested) {
  auto jail = HomeJail::user();
  if (!jail) return {};
  auto folder = jail->resolve(requested);
  if (!folder) return {};
  return list_real_dir(jail->root(), *folder, SecretPaths());
}

std::vector<wire::FsEntry> cap_for_wire(std::vector<wire::FsEntry> entries) {
  std::size_t total = 0;
  std::size_t kept = 0;
  for (const auto& e : entries) {
    if (kept == kWireEntries || total + e.name.size() + kEntryOverhead > kWireBytes) break;
    total += e.name.size() + kEntryOverhead;
    ++kept;
  }
  const std::size_t left = entries.size() - kept;
  entries.resize(kept);
  if (left > 0) {
    entries.push_back(wire::FsEntry{.name = "\u2026 " + std::to_string(left) + " daha", .dir = false, .size = 0,
                                    .sentinel = true});
  }
  return entries;
}

// ---- sending -------------------------------------------------------------------------

asio::awaitable<bool> failed_download(DataSender tx, std::string requested, rt::Clock& clock) {
  const fs::path asked(requested);
  std::string name = asked.filename().empty() ? requested : quillory_base::text::from_utf8_lossy(asked.filename().native());
  const std::uint32_t id = next_transfer_id();
  // Announced as often as a sender that hears no acknowledgement announces a
  // file: one lost FileBegin must not leave the viewer without any word.
  for (std::size_t k = 0; k <= file_send::kProbeWaits.size(); ++k) {
    wire::DataMsg begin(data::FileBegin{.id = id, .name = name, .size = 0, .chunks = 1});
    const auto began = co_await tx.send(std::move(begin));
    if (!began) co_return false;
    if (k < file_send::kProbeWaits.size()) co_await rt::sleep_for(clock, file_send::kProbeWaits[k]);
  }
  wire::DataMsg end(data::FileEnd{.id = id});
  const auto ended = co_await tx.send(std::move(end));
  co_return ended.has_value();
}

asio::awaitable<bool> send_file_abs(file_send::Service& sends, DataSender tx, fs::path path) {
  const bool sent = co_await sends.send_path(std::move(path), std::move(tx));
  co_return sent;
}

std::function<void(wire::DataMsg msg)> make_on_fs(FsSession session) {
  SecretPaths hidden(session.secrets);
  auto requests = std::make_shared<Requests>(session.executor);
  auto h = std::make_shared<const Handler>(Handler{.session = std::move(session), .hidden = std::move(hidden)});
  return [h, requests](wire::DataMsg msg) {
    std::visit(quillory_base::Overload{
                   [&](data::FsList& m) { requests->start(serve_list(h, std::move(m.path)), "fs-list"); },
                   [&](data::FsGet& m) { requests->start(serve_get(h, std::move(m.path)), "fs-get"); },
                   [&](data::FileResend& m) {
                     requests->start(
                         serve_resend(h->session.sends, h->session.outbox, m.id, std::move(m.missing)),
                         "file-resend");
                   },
                   [&](data::FileAck& m) {
                     h->session.sends->on_ack(h->session.outbox, m.id, m.got, m.high, std::move(m.missing));
                   },
                   [](auto&) {},
               },
               static_cast<wire::DataMsg::variant&>(msg));
  };
}

}  // namespace quillory::fs_browse
