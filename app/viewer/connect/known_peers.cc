#include "app/viewer/connect/known_peers.h"

#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "app/shared/state/app_file.h"
#include "app/shared/state/state.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/fsutil.h"

namespace quillory::connect {
namespace {

using quillory_proto::DeviceId;
using quillory_proto::PublicKey;

std::optional<PublicKey> from_hex(std::string_view text) {
  PublicKey key{};
  if (!quillory_base::text::hex_decode_into(text, key)) return std::nullopt;
  return key;
}

std::string mark_of(const std::string& entry) { return entry + kV6MarkSuffix; }

// The log target keeps the name its lines have always carried.
quillory_base::log::Logger logger() { return quillory_base::log::get("quillory::util"); }

// The store as one writer sees it.
struct Store {
  PeerKeys keys;
  // Something other than a directory is at the path and it does not read: the
  // file that holds the other pins and must not be lost to the next save.
  bool unreadable = false;
};

Store read_store(const std::filesystem::path& file) {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  // A missing file (or a dangling link) and a directory hold nothing to keep.
  if (!ec && (status.type() == std::filesystem::file_type::not_found ||
              status.type() == std::filesystem::file_type::directory)) {
    return {};
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return {.keys = {}, .unreadable = true};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {.keys = {}, .unreadable = true};
  auto parsed = json::read<std::map<std::string, std::string>>(text.str());
  if (!parsed) return {.keys = {}, .unreadable = true};
  return {PeerKeys(std::make_move_iterator(parsed->begin()), std::make_move_iterator(parsed->end()))};
}

// Saves `store.keys` over `file`, first moving an unreadable file aside as
// known_peers.json.bad. When it cannot be moved nothing is saved (the store
// stays as it was, one warning); the caller is not told, as for a failed save.
void save_store(const std::filesystem::path& file, const Store& store) {
  if (store.unreadable) {
    auto moved = quillory_core::fsutil::move_aside(file);
    if (moved) {
      logger()->warn("known peers: the file could not be read, moved it aside file={} to={}", file.string(),
                     moved->string());
    } else if (moved.error() != std::errc::no_such_file_or_directory) {  // gone meanwhile: nothing to keep
      std::filesystem::path aside = file;
      aside += quillory_core::fsutil::kAsideSuffix;
      logger()->warn("could not save known peer keys error={} aside={}", moved.error().message(),
                     aside.string());
      return;
    }
  }
  save_peer_keys(file, store.keys);
}

}  // namespace

std::filesystem::path known_peers_file() { return state::app_file(kKnownPeersFile); }

std::string peer_key_entry(std::string_view relay, DeviceId id) {
  std::string out(quillory_base::text::trim(relay));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  out.push_back('/');
  out += id.to_string();
  return out;
}

PeerKeys load_peer_keys(const std::filesystem::path& file) { return read_store(file).keys; }

void save_peer_keys(const std::filesystem::path& file, const PeerKeys& keys) {
  const std::map<std::string, std::string> ordered(keys.begin(), keys.end());
  const auto saved = quillory_core::fsutil::write_private_atomic(file, json::write(ordered));
  if (!saved) {
    logger()->warn("could not save known peer keys error={}", saved.error().message());
  }
}

std::optional<PeerKey> known_peer(const std::filesystem::path& file, std::string_view relay, DeviceId id) {
  const PeerKeys keys = load_peer_keys(file);
  const std::string entry = peer_key_entry(relay, id);
  const auto it = keys.find(entry);
  if (it == keys.end()) return std::nullopt;
  const auto key = from_hex(it->second);
  if (!key) return std::nullopt;
  const auto mark = keys.find(mark_of(entry));
  return PeerKey{*key, mark != keys.end() && mark->second == kV6MarkValue};
}

void pin_peer_key(std::mutex& writers, const std::filesystem::path& file, std::string_view relay, DeviceId id,
                  const PublicKey& key, bool v6) {
  const std::string entry = peer_key_entry(relay, id);
  const std::string hex = quillory_base::text::hex_encode(key);
  std::lock_guard lock(writers);
  Store store = read_store(file);
  PeerKeys& keys = store.keys;
  bool changed = false;
  if (const auto it = keys.find(entry); it == keys.end()) {
    keys.emplace(entry, hex);
    changed = true;
  } else if (it->second != hex) {
    return;  // another key is pinned: reporting that is the connect procedure's job
  }
  if (v6) {
    std::string& mark = keys[mark_of(entry)];
    if (mark != kV6MarkValue) {
      mark = kV6MarkValue;
      changed = true;
    }
  }
  if (changed) save_store(file, store);
}

void forget_peer_key(std::mutex& writers, const std::filesystem::path& file, std::string_view relay,
                     DeviceId id) {
  const std::string entry = peer_key_entry(relay, id);
  std::lock_guard lock(writers);
  Store store = read_store(file);
  const bool had_entry = store.keys.erase(entry) > 0;
  const bool had_mark = store.keys.erase(mark_of(entry)) > 0;
  if (had_entry || had_mark) save_store(file, store);  // never when unreadable: nothing to erase then
}

std::optional<PeerKey> known_peer(std::string_view relay, DeviceId id) {
  return known_peer(known_peers_file(), relay, id);
}

void pin_peer_key(state::AppState& state, std::string_view relay, DeviceId id, const PublicKey& key,
                  bool v6) {
  pin_peer_key(state.known_peers_mu, known_peers_file(), relay, id, key, v6);
}

void forget_peer_key(state::AppState& state, std::string_view relay, DeviceId id) {
  forget_peer_key(state.known_peers_mu, known_peers_file(), relay, id);
}

}  // namespace quillory::connect
