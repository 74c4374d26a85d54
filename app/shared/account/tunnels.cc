#include "app/shared/account/tunnels.h"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/shared/account/account.h"
#include "app/shared/account/internal/lent_tables.h"
#include "app/shared/account/tunnel_sync.h"
#include "app/shared/account/tunnels/carry.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/state/app_file.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/fsutil.h"

namespace quillory::account::tunnels {

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::tunnels"); }

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;

std::unexpected<std::string> bad_target() { return std::unexpected(std::string(i18n::t("tunnel.badTarget"))); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port text: decimal digits, optionally after one "+", from 1 to 65535.
std::optional<std::uint16_t> port_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The whole text: the system parser stops at a NUL, so "::" followed by a NUL
// and anything at all would pass.
bool is_ipv6(const std::string& host) {
  in6_addr addr{};
  return host.find('\0') == std::string::npos && ::inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

bool host_byte_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

bool belongs(const Local& record, std::string_view user) { return record.user.empty() || record.user == user; }

bool is_true(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

void emit(Account& a, std::string_view name, std::string payload) {
  const std::function<void(std::string_view, std::string)> hook = a.hook(&Hooks::emit);
  if (hook) hook(name, std::move(payload));
}

}  // namespace

std::expected<Target, std::string> Target::parse(std::string_view input) {
  std::string_view rest = text::trim(input);
  Target t;
  // The scheme, when one is given.
  if (text::starts_with_ascii_nocase(rest, "https://")) {
    rest.remove_prefix(8);
    t.tls = true;
  } else if (text::starts_with_ascii_nocase(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return bad_target();
  }
  // The authority, without path, query and fragment.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad_target();
  const std::uint16_t default_port = t.tls ? kHttpsPort : kHttpPort;

  // Host and port.
  std::string_view host;
  std::optional<std::uint16_t> port = default_port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad_target();
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':') || after.size() == 1) return bad_target();
      port = port_number(after.substr(1));
    }
  } else if (all_digits(authority)) {
    host = "localhost";
    port = port_number(authority);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port_text = authority.substr(colon + 1);
    if (port_text.empty()) return bad_target();
    port = port_number(port_text);
  } else {
    host = authority;
  }
  if (!port) return bad_target();
  t.port = *port;

  // The host itself.
  t.host = text::ascii_lower(host);
  if (t.host.empty() || t.host.size() > kMaxHostBytes) return bad_target();
  if (t.host.find(':') != std::string::npos) {
    if (!is_ipv6(t.host)) return bad_target();
  } else if (!std::all_of(t.host.begin(), t.host.end(), host_byte_ok)) {
    return bad_target();
  }
  return t;
}

std::string Target::url() const {
  return std::string(tls ? "https" : "http") + "://" + bracketed(host) + ":" + std::to_string(port);
}

std::optional<std::string> host_header(const Target& target, bool rewrite) {
  if (!rewrite) return std::nullopt;
  return bracketed(target.host) + ":" + std::to_string(target.port);
}

std::string clean_label(std::string_view label) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < label.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(label, pos);
    if (text::is_control(c)) continue;
    kept.append(label.substr(start, pos - start));
  }
  return std::string(text::truncate_scalars(text::trim(kept), kMaxLabelChars));
}

std::optional<std::string> chosen_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string out = text::ascii_lower(text::trim(*name));
  if (out.empty()) return std::nullopt;
  return out;
}

std::string_view to_text(SocketState s) {
  switch (s) {
    case SocketState::Connecting:
      return "connecting";
    case SocketState::Online:
      return "online";
    case SocketState::Off:
      break;
  }
  return "off";
}

// ---- the file

FileData load_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  auto data = json::read<FileData>(content);
  return data ? std::move(*data) : FileData{};
}

std::string file_text(const FileData& data) { return json::write_pretty(data); }

std::expected<void, std::error_code> save(const std::filesystem::path& path, const std::vector<Local>& tunnels,
                                          bool service) {
  return quillory_core::fsutil::write_private_atomic(path, file_text(FileData{tunnels, service}));
}

std::filesystem::path file_path() { return state::app_file(std::string(kFileName)); }

// ---- the state

namespace internal {

std::shared_ptr<Guarded> lent_state(Account& a) {
  auto tables = a.lent_tables();
  if (!tables) return nullptr;
  return {tables, &tables->tunnels};
}

void ensure_loaded(TunnelState& st) {
  if (st.loaded) return;
  FileData data = load_file(file_path());
  st.tunnels = std::move(data.tunnels);
  st.service = data.service;
  st.loaded = true;
}

std::vector<rt::Task<void>> take_tasks(Guarded& g) {
  std::vector<rt::Task<void>> out;
  std::lock_guard lock(g.mu);
  for (auto* slot : {&g.state.socket_task, &g.state.ended_task}) {
    if (*slot) out.push_back(std::move(**slot));
    slot->reset();
  }
  return out;
}

void reset(Account& a) {
  const auto lent = lent_state(a);
  if (!lent) return;
  TunnelState old;
  {
    std::lock_guard lock(lent->mu);
    old = std::exchange(lent->state, TunnelState{});
  }
}

}  // namespace internal

std::vector<quillory_desktop_helper::protocol::TunnelTarget> service_targets(const TunnelState& st,
                                                                          const std::optional<std::string>& user) {
  std::vector<quillory_desktop_helper::protocol::TunnelTarget> out;
  if (!user) return out;
  for (const auto& r : st.tunnels) {
    if (r.enabled && belongs(r, *user)) out.push_back({r.id, r.host, r.port, r.tls});
  }
  return out;
}

void save_state(Account& a, TunnelState& st) {
  if (auto saved = save(file_path(), st.tunnels, st.service); !saved) {
    logger()->warn("tunnels: cannot write tunnels.json (error: {})", saved.error().message());
  }
  if (st.service) push_service(a, service_targets(st, account::user_id(a)));
}

bool reconcile(Local& record, std::string_view user, const std::vector<json::Value>& server) {
  if (!record.user.empty() && record.user != user) return true;
  if (record.user.empty() && user.empty()) return true;
  const json::Value* found = nullptr;
  for (const auto& t : server) {
    if (!t.is_object()) continue;
    auto id = t.find("id");
    if (id != t.end() && id->is_string() && id->get<std::string>() == record.id) {
      found = &t;
      break;
    }
  }
  if (found == nullptr) return false;
  if (is_true(*found, "this_device")) {
    record.user = std::string(user);
    record.enabled = is_true(*found, "enabled");
    return true;
  }
  return is_true(*found, "detached");
}

std::string uuid_text(const quillory_proto::tunnel::TargetId& id) { return quillory_proto::tunnel::id_text(id); }

std::optional<Target> target_of(Account& a, const quillory_proto::tunnel::TargetId& id) {
  const std::string wanted = uuid_text(id);
  const auto user = account::user_id(a);
  if (!user) return std::nullopt;
  return with_state(a, [&](const TunnelState& st) -> std::optional<Target> {
    for (const auto& r : st.tunnels) {
      if (r.id == wanted && r.enabled && belongs(r, *user)) return r.target();
    }
    return std::nullopt;
  });
}

std::optional<Target> shared_target(Account& a, std::string_view id) {
  const auto user = account::user_id(a);
  if (!user) return std::nullopt;
  const std::string wanted = text::ascii_lower(id);
  return with_state(a, [&](const TunnelState& st) -> std::optional<Target> {
    for (const auto& r : st.tunnels) {
      if (text::ascii_lower(r.id) == wanted && belongs(r, *user)) return r.target();
    }
    return std::nullopt;
  });
}

bool shares_any(Account& a) {
  const auto user = account::user_id(a);
  if (!user) return false;
  return with_state(a, [&](const TunnelState& st) {
    return std::any_of(st.tunnels.begin(), st.tunnels.end(), [&](const Local& r) { return belongs(r, *user); });
  });
}

void ensure_socket(Account& a) {
  const auto user = account::is_guest(a) ? std::nullopt : account::user_id(a);
  std::optional<rt::Task<void>> stopped;
  enum class Next : std::uint8_t { Nothing, Start, Stopped };
  const Next next = with_state(a, [&](TunnelState& st) {
    const bool wanted = user && !st.unavailable && std::any_of(st.tunnels.begin(), st.tunnels.end(), [&](const Local& r) {
                          return r.enabled && belongs(r, *user);
                        });
    if (wanted) return st.socket_task ? Next::Nothing : Next::Start;
    if (!st.socket_task) return Next::Nothing;
    stopped = std::exchange(st.socket_task, std::nullopt);
    return Next::Stopped;
  });
  if (next == Next::Stopped) {
    stopped.reset();  // aborted, outside the lock
    set_socket(a, SocketState::Off);
  }
  if (next != Next::Start) return;
  const auto app = a.attached();
  if (!app) return;
  // Spawned outside the lock: the task's start may run here and set the state.
  auto task = rt::spawn(app->executor, carry::run(*app), "tunnel-socket");
  std::optional<rt::Task<void>> surplus;
  with_state(a, [&](TunnelState& st) {
    if (st.socket_task) {
      surplus = std::move(task);  // another call started one meanwhile
    } else {
      st.socket_task = std::move(task);
    }
  });
}

void set_socket(Account& a, SocketState s) {
  const bool changed = with_state(a, [&](TunnelState& st) { return std::exchange(st.socket, s) != s; });
  if (changed) emit_changed(a);
}

void server_has_none(Account& a) {
  std::optional<rt::Task<void>> ending;
  with_state(a, [&](TunnelState& st) {
    st.unavailable = true;
    // The caller is that task, on its way out: kept, not cancelled, until the
    // next one ends or the app does.
    ending = std::exchange(st.ended_task, std::exchange(st.socket_task, std::nullopt));
  });
  set_socket(a, SocketState::Off);
}

void clear(Account& a) {
  std::optional<rt::Task<void>> stopped;
  with_state(a, [&](TunnelState& st) {
    stopped = std::exchange(st.socket_task, std::nullopt);
    st.socket = SocketState::Off;
    st.unavailable = false;
  });
  stopped.reset();
  emit_changed(a);
}

void emit_changed(Account& a) { emit(a, "tunnels-changed", "null"); }

}  // namespace quillory::account::tunnels
