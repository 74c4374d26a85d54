#include "app/viewer/peer_passwords/peer_passwords.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/shared/account/vault/vault.h"
#include "app/shared/state/app_file.h"
#include "app/shared/state/state.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/fsutil.h"

namespace quillory::peer_passwords {
namespace {

namespace fsutil = quillory_core::fsutil;

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory::peer_passwords"); }

// The file as a writer sees it.
struct Read {
  Map map;
  // Something other than a directory is at the path and it is not JSON: the
  // passwords in it must not be lost to the next save.
  bool keep_aside = false;
};

Read read_file(const fs::path& file) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (!ec && (status.type() == fs::file_type::not_found || status.type() == fs::file_type::directory)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {.map = {}, .keep_aside = true};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return {.map = {}, .keep_aside = true};
  auto value = json::parse(content.str());
  if (!value) return {.map = {}, .keep_aside = true};
  return {parse(*value)};
}

std::expected<void, std::error_code> write(const fs::path& file, const Read& read, const Map& map) {
  if (read.keep_aside) {
    auto moved = fsutil::move_aside(file);
    if (moved) {
      logger()->warn("peer passwords: the file is not JSON, kept it aside file={} to={}", file.string(),
                     moved->string());
    } else if (moved.error() != std::errc::no_such_file_or_directory) {  // gone meanwhile: nothing to keep
      return std::unexpected(moved.error());
    }
  }
  return fsutil::write_private_atomic(file, to_text(map));
}

std::uint64_t now_ms(const quillory_base::rt::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The order of merge_in: -1, 0 or 1 as `a` is less than, equal to or greater than `b`.
int compare(const Entry& a, const Entry& b) {
  if (a.t != b.t) return a.t < b.t ? -1 : 1;
  if (a.p.has_value() != b.p.has_value()) return a.p ? 1 : -1;
  if (!a.p) return 0;
  const int c = a.p->compare(*b.p);  // byte-wise (char_traits<char> compares as unsigned char), then length
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string too_long_text() {
  return "The password is longer than " + std::to_string(kMaxPasswordChars) + " characters.";
}

}  // namespace

fs::path path() { return state::app_file(kFileName); }

void clear(std::mutex& file_lock, const fs::path& file) {
  std::lock_guard held(file_lock);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  if (!fs::remove(file, ec) && ec) logger()->warn("peer passwords: cannot delete the file error={}", ec.message());
}

void clear_if_synced(std::mutex& file_lock, const fs::path& file, const std::optional<Map>& synced) {
  {
    std::lock_guard held(file_lock);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return;
    if (synced && read_file(file).map == *synced) {
      if (!fs::remove(file, ec) && ec) logger()->warn("peer passwords: cannot delete the file error={}", ec.message());
      return;
    }
  }
  logger()->warn("peer passwords: kept the file; the vault has not seen its latest changes");
}

void clear(state::AppState& state) {
  account::Account& a = account::of(state);
  if (!account::vault::local_key(a)) return;
  clear_if_synced(state.peer_passwords_mu, path(), account::vault::last_synced(a));
}

std::string key(std::string_view id) {
  std::string compact;
  for (std::size_t pos = 0; pos < id.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(id, pos);
    if (!text::is_white_space(c)) compact.append(id.substr(start, pos - start));
  }
  if (compact.size() == 9 && std::all_of(compact.begin(), compact.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return compact;
  return std::string(text::trim(id));
}

Map parse(const json::Value& value) { return account::vault::parse_map(value); }

Map load(const fs::path& file) { return read_file(file).map; }

std::string to_text(const Map& map) { return json::write_pretty(map); }

std::expected<void, std::error_code> save(const fs::path& file, const Map& map) {
  return write(file, read_file(file), map);
}

Map entries(std::mutex& file_lock, const fs::path& file) {
  std::lock_guard guard(file_lock);
  return load(file);
}
Map entries(state::AppState& state) { return entries(state.peer_passwords_mu, path()); }

std::optional<std::string> get(std::mutex& file_lock, const fs::path& file, std::string_view id) {
  const std::string k = key(id);
  if (k.empty()) return std::nullopt;
  Map map = entries(file_lock, file);
  const auto it = map.find(k);
  if (it == map.end()) return std::nullopt;
  return std::move(it->second.p);
}
std::optional<std::string> get(state::AppState& state, std::string_view id) {
  return get(state.peer_passwords_mu, path(), id);
}

std::expected<void, std::string> set(std::mutex& file_lock, const fs::path& file, std::string_view id,
                                     std::optional<std::string_view> password,
                                     const quillory_base::rt::Clock& clock) {
  const std::string k = key(id);
  if (k.empty()) return std::unexpected(std::string("no device"));
  if (password && password->empty()) password.reset();
  if (password && text::count_scalars(*password) > kMaxPasswordChars) return std::unexpected(too_long_text());
  std::lock_guard guard(file_lock);
  Read read = read_file(file);
  const auto it = read.map.find(k);
  if (password) {
    if (it != read.map.end() && it->second.p && *it->second.p == *password) return {};
    read.map.insert_or_assign(k, Entry{std::string(*password), now_ms(clock)});
  } else {
    if (it != read.map.end() && !it->second.p) return {};
    read.map.insert_or_assign(k, Entry{std::nullopt, now_ms(clock)});
  }
  const Map next = std::move(read.map);
  if (auto saved = write(file, read, next); !saved) return std::unexpected(saved.error().message());
  return {};
}
std::expected<void, std::string> set(state::AppState& state, std::string_view id,
                                     std::optional<std::string_view> password) {
  return set(state.peer_passwords_mu, path(), id, password);
}

void replace(account::Account& a, std::mutex& file_lock, const fs::path& file, std::string_view id,
             std::string_view password, const quillory_base::rt::Clock& clock) {
  if (auto r = set(file_lock, file, id, password, clock); !r) {
    logger()->warn("peer passwords: cannot save the new password error={}", r.error());
    return;
  }
  logger()->info("peer passwords: the host refused the saved password; saved the new one");
  account::vault::sync_later(a);
}
void replace(state::AppState& state, std::string_view id, std::string_view password) {
  replace(account::of(state), state.peer_passwords_mu, path(), id, password);
}

Map merged(const Map& local, const Map& incoming, std::uint64_t now) {
  const std::uint64_t cutoff = now > kMarkerLifetimeMs ? now - kMarkerLifetimeMs : 0;
  Map out = local;
  for (const auto& [k, e] : incoming) {
    auto [it, added] = out.try_emplace(k, e);
    if (!added && compare(e, it->second) > 0) it->second = e;
  }
  std::erase_if(out, [cutoff](const auto& kv) { return !kv.second.p && kv.second.t < cutoff; });
  return out;
}

std::expected<bool, std::string> merge_in(std::mutex& file_lock, const fs::path& file, const Map& incoming,
                                          const quillory_base::rt::Clock& clock) {
  std::lock_guard guard(file_lock);
  Read read = read_file(file);
  Map next = merged(read.map, incoming, now_ms(clock));
  if (next == read.map) return false;
  if (auto saved = write(file, read, next); !saved) return std::unexpected(saved.error().message());
  return true;
}
std::expected<bool, std::string> merge_in(state::AppState& state, const Map& incoming) {
  return merge_in(state.peer_passwords_mu, path(), incoming);
}

std::vector<std::string> ids(std::mutex& file_lock, const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& [k, e] : entries(file_lock, file)) {
    if (e.p) out.push_back(k);
  }
  return out;
}

std::expected<bool, std::string> move(std::mutex& file_lock, const fs::path& file, std::string_view from,
                                      std::string_view to, const quillory_base::rt::Clock& clock) {
  const auto password = get(file_lock, file, from);
  if (!password) return false;
  if (key(from) == key(to)) return false;
  if (auto r = set(file_lock, file, to, *password, clock); !r) return std::unexpected(r.error());
  if (auto r = set(file_lock, file, from, std::nullopt, clock); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace quillory::peer_passwords
