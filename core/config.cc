#include "core/config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log/log.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "core/fsutil.h"

namespace quillory_core::config {
namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_core::config"); }

// The whole file, or the OS error of opening or reading it (a directory fails
// with EISDIR).
std::expected<std::string, std::error_code> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(quillory_base::sys::last_error());
  auto out = quillory_base::sys::read_to_end(fd, std::numeric_limits<std::size_t>::max());
  ::close(fd);
  return out;
}

// The names of the table's keys.
const std::set<std::string, std::less<>>& table_keys() {
  static const auto* keys = [] {
    auto* out = new std::set<std::string, std::less<>>();  // used until exit
    const json::Value form = json::to_value(Config{});
    for (auto it = form.begin(); it != form.end(); ++it) out->insert(it.key());
    return out;
  }();
  return *keys;
}

// The members of `object` whose names are not in the table.
json::Value others_of(const json::Value& object) {
  json::Value out = json::Value::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!table_keys().contains(it.key())) out[it.key()] = it.value();
  }
  return out;
}

// What load makes of a file's bytes, and whether something in them did not
// read (the file must then be kept aside before it is replaced).
struct FileForm {
  Config config;
  bool damaged = false;
};

FileForm read_file_form(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) {
    // The record's reader skips members nested deeper than a parsed value may
    // be: what it reads counts, and the file is kept aside for the rest.
    auto strict = json::read<Config>(bytes);
    return {strict ? std::move(*strict) : Config::defaults(), true};
  }
  if (parsed->is_array()) {
    auto whole = Config::from_value(*parsed);
    if (!whole) return {Config::defaults(), true};
    return {std::move(*whole), false};
  }
  if (!parsed->is_object()) return {Config::defaults(), true};
  const json::Value defaults = json::to_value(Config::defaults());
  json::Value merged = defaults;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (table_keys().contains(it.key())) merged[it.key()] = it.value();
  }
  bool damaged = false;
  auto whole = json::from_value<Config>(merged);
  if (!whole) {
    // Some value does not read: take each key that does, one at a time.
    damaged = true;
    merged = defaults;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (!table_keys().contains(it.key())) continue;
      json::Value candidate = merged;
      candidate[it.key()] = it.value();
      if (json::from_value<Config>(candidate)) merged[it.key()] = it.value();
    }
    whole = json::from_value<Config>(merged);
    if (!whole) return {Config::defaults(), true};
  }
  whole->other_members = others_of(*parsed);
  return {std::move(*whole), damaged};
}

// `text` (a written record: "{...}" compact, "{\n...\n}" pretty) with the
// members of `others` added before its closing brace, in the same style.
std::string with_others(std::string text, const json::Value& others, bool pretty) {
  if (!others.is_object() || others.empty()) return text;
  const std::size_t close = text.size() - (pretty ? 2 : 1);
  const std::string tail = text.substr(close);
  text.resize(close);
  for (auto it = others.begin(); it != others.end(); ++it) {
    text += pretty ? ",\n  " : ",";
    json::append(text, it.key());
    text += pretty ? ": " : ":";
    if (!pretty) {
      json::append(text, it.value());
      continue;
    }
    for (char c : json::write_pretty(it.value())) {
      text += c;
      if (c == '\n') text += "  ";  // one level deeper; strings hold no raw line breaks
    }
  }
  return text + tail;
}

// Paths whose file load found present but unreadable, remembered until the
// next save of that path moves the file aside. Guarded by its mutex.
class DamagedFiles {
 public:
  void mark(const fs::path& p) {
    std::lock_guard lock(mu_);
    paths_.insert(key(p));
  }
  // True (and forgotten) if `p` was marked.
  bool take(const fs::path& p) {
    std::lock_guard lock(mu_);
    return paths_.erase(key(p)) > 0;
  }

 private:
  static std::string key(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal().native();
  }
  std::mutex mu_;
  std::set<std::string> paths_;
};

DamagedFiles& damaged_files() {
  static DamagedFiles* files = new DamagedFiles();  // used until exit
  return *files;
}

// True when something other than a directory is at `path` and it still does
// not read as a Config: the file that must not be lost to a save.
bool still_damaged(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  auto bytes = read_whole(path);
  if (!bytes) return !(bytes.error() == std::errc::is_a_directory);
  return read_file_form(*bytes).damaged;
}

std::string system_device_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string(kGenericDeviceName);
  std::string name = text::from_utf8_lossy(buf);
  if (text::trim(name).empty()) return std::string(kGenericDeviceName);
  return name;
}

// Port text that means the relay's default port: two or more digits, no
// leading zero, value 21116.
bool is_default_port(std::string_view port) {
  if (port.size() < 2 || port.front() == '0') return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value == kDefaultRelayPort;
}

}  // namespace

std::string default_avatar_mode() { return "user"; }

bool is_generic_device_name(std::string_view name) {
  std::string_view trimmed = text::trim(name);
  return trimmed.empty() || trimmed == kGenericDeviceName || trimmed == kGenericDeviceNameTr;
}

RelayEndpoint RelayEndpoint::parse(std::string_view address) {
  RelayEndpoint ep{std::string(text::trim(address)), std::nullopt};
  std::string_view a = ep.address;
  if (a.starts_with('[')) {
    std::size_t close = a.find(']');
    if (close != std::string_view::npos && close + 1 < a.size() && a[close + 1] == ':') {
      ep.host_port = HostPort{std::string(a.substr(0, close + 1)), std::string(a.substr(close + 2))};
    }
    return ep;
  }
  std::size_t colon = a.find(':');
  if (colon != std::string_view::npos && colon == a.rfind(':')) {
    ep.host_port = HostPort{std::string(a.substr(0, colon)), std::string(a.substr(colon + 1))};
  }
  return ep;
}

std::string relay_name(std::string_view relay) {
  std::string name(text::trim(relay));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

Config Config::defaults() {
  Config c;
  c.relay = std::string(kDefaultRelay);
  c.device_name = system_device_name();
  return c;
}

Config Config::load(const fs::path& path) {
  fsutil::restrict_to_owner(path);
  Config result = defaults();
  if (auto bytes = read_whole(path)) {
    FileForm form = read_file_form(*bytes);
    result = std::move(form.config);
    if (form.damaged) damaged_files().mark(path);
  } else if (bytes.error() != std::errc::no_such_file_or_directory &&
             bytes.error() != std::errc::is_a_directory) {
    damaged_files().mark(path);
  }
  result.normalise_relay();
  return result;
}

std::expected<void, std::error_code> Config::save(const fs::path& path) const {
  std::string bytes = to_pretty_json();
  if (damaged_files().take(path) && still_damaged(path)) {
    auto moved = fsutil::move_aside(path);
    if (!moved) {
      damaged_files().mark(path);  // try again with the next save
      return std::unexpected(moved.error());
    }
    logger()->warn("config: {} could not be read, moved it aside to {}", path.string(), moved->string());
  }
  return fsutil::write_private_atomic(path, bytes);
}

std::string Config::to_json() const { return with_others(json::write(*this), other_members, false); }

std::string Config::to_pretty_json() const { return with_others(json::write_pretty(*this), other_members, true); }

std::expected<Config, json::Error> Config::from_json(std::string_view text) {
  auto read = json::read<Config>(text);
  if (!read) return read;
  if (auto parsed = json::parse(text); parsed && parsed->is_object()) read->other_members = others_of(*parsed);
  return read;
}

std::expected<Config, json::Error> Config::from_value(const json::Value& value) {
  auto read = json::from_value<Config>(value);
  if (read && value.is_object()) read->other_members = others_of(value);
  return read;
}

void Config::keep_other_members(const json::Value& members) {
  if (!members.is_object()) return;
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (!table_keys().contains(it.key())) other_members[it.key()] = it.value();
  }
}

void Config::normalise_relay() {
  RelayEndpoint ep = RelayEndpoint::parse(relay);
  const std::string& canonical =
      ep.host_port && !ep.host_port->host.empty() && is_default_port(ep.host_port->port) ? ep.host_port->host
                                                                                        : ep.address;
  if (canonical != relay) relay = canonical;
}

std::optional<std::string_view> Config::relay_key_for(std::string_view relay_address) const {
  auto it = relay_keys.find(relay_name(relay_address));
  if (it == relay_keys.end()) return std::nullopt;
  return std::string_view(it->second);
}

void Config::set_relay_key(std::string_view relay_address, std::optional<std::string_view> key) {
  std::string name = relay_name(relay_address);
  if (key) {
    relay_keys.insert_or_assign(std::move(name), std::string(*key));
  } else {
    relay_keys.erase(name);
  }
}

audio::settings::AudioInput audio_input(const Config& config) {
  std::string_view source = text::trim(config.audio_input);
  if (source.empty()) source = kDefaultMonitorSource;
  return audio::settings::PulseSource{std::string(source)};
}

}  // namespace quillory_core::config
