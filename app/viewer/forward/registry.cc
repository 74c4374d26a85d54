#include "app/viewer/forward/registry.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "app/shared/i18n/i18n.h"
#include "app/shared/process/children.h"
#include "app/shared/state/app_file.h"
#include "app/viewer/forward/forward.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/fsutil.h"

namespace quillory::forward {

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::forward");
  return log;
}

// forwards.json: forward keys to their last local port.
struct PortsFile {
  std::map<std::string, std::uint16_t> ports;
};
constexpr auto json_shape(json::Tag<PortsFile>) { return json::record("PortsFile", json::def("ports", &PortsFile::ports)); }

std::filesystem::path ports_path(const Env& env) {
  return env.ports_file.empty() ? state::app_file(std::string(kPortsFile)) : env.ports_file;
}

std::optional<PortsFile> read_ports(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream body;
  body << in.rdbuf();
  auto parsed = json::read<PortsFile>(body.str());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void emit_changed(const Env& env) {
  if (env.emit) env.emit("forwards-changed", "null");
}

}  // namespace

std::string forward_key(std::string_view device_id, std::string_view service) {
  std::string key(device_id);
  key += '/';
  key += service;
  return key;
}

std::string stored_label(std::string_view label) { return text::without_controls(label, kMaxLabelChars); }

void set_status(const Env& env, Status& status, std::string state, std::optional<std::string> error) {
  {
    std::lock_guard lock(status.mu);
    status.value = StatusValue{.state = std::move(state), .error = std::move(error)};
  }
  emit_changed(env);
}

json::Value view_of(const std::string& key, const Fwd& fwd) {
  const StatusValue st = fwd.status ? fwd.status->get() : StatusValue{};
  json::Value v = json::Value::object();
  v["key"] = key;
  v["device_id"] = fwd.device_id;
  v["device_name"] = fwd.device_name;
  v["service"] = fwd.service;
  v["label"] = fwd.label;
  v["port"] = fwd.port;
  v["url"] = "http://localhost:" + std::to_string(fwd.port);
  v["status"] = st.state;
  v["error"] = st.state == "error" && st.error ? json::Value(*st.error) : json::Value(nullptr);
  v["connections"] = fwd.connections ? fwd.connections->load() : 0;
  return v;
}

json::Value list_view(Forwards& forwards) {
  Registry& registry = forwards.registry_;
  std::vector<json::Value> views;
  {
    std::lock_guard lock(registry.mu);
    views.reserve(registry.entries.size());
    for (const auto& [key, fwd] : registry.entries) views.push_back(view_of(key, fwd));
  }
  // std::string compares as unsigned bytes: "A" before "a", UTF-8 in code point order.
  std::stable_sort(views.begin(), views.end(), [](const json::Value& a, const json::Value& b) {
    return a["label"].get_ref<const std::string&>() < b["label"].get_ref<const std::string&>();
  });
  json::Value out = json::Value::object();
  out["forwards"] = json::Value(std::move(views));
  return out;
}

std::optional<std::uint16_t> Forwards::saved_port(const Env& env, const std::string& key) {
  std::lock_guard lock(ports_mu_);
  auto file = read_ports(ports_path(env));
  if (!file) return std::nullopt;
  auto it = file->ports.find(key);
  if (it == file->ports.end()) return std::nullopt;
  return it->second;
}

void Forwards::save_port(const Env& env, const std::string& key, std::uint16_t port) {
  const std::filesystem::path path = ports_path(env);
  std::lock_guard lock(ports_mu_);
  PortsFile file = read_ports(path).value_or(PortsFile{});
  file.ports[key] = port;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (auto written = quillory_core::fsutil::write_private_atomic(path, json::write_pretty(file)); !written) {
    logger()->warn("forward: cannot write forwards.json (error: {})", written.error().message());
  }
}

void insert(Forwards& forwards, std::string key, Fwd fwd) {
  Registry& registry = forwards.registry_;
  std::optional<Fwd> replaced;
  {
    std::lock_guard lock(registry.mu);
    auto it = registry.entries.find(key);
    if (it != registry.entries.end()) {
      replaced = std::move(it->second);
      it->second = std::move(fwd);
    } else {
      registry.entries.emplace(std::move(key), std::move(fwd));
    }
  }
  // `replaced` goes here, outside the lock: its listener task is cancelled.
}

bool contains(Forwards& forwards, const std::string& key) {
  Registry& registry = forwards.registry_;
  std::lock_guard lock(registry.mu);
  return registry.entries.contains(key);
}

json::Value stop(Forwards& forwards, const Env& env, const std::string& key) {
  Registry& registry = forwards.registry_;
  std::optional<Fwd> removed;
  {
    std::lock_guard lock(registry.mu);
    if (auto node = registry.entries.extract(key)) removed = std::move(node.mapped());
  }
  removed.reset();
  emit_changed(env);
  return list_view(forwards);
}

boost::asio::awaitable<json::Value> stop_and_wait(Forwards& forwards, const Env& env, const std::string& key) {
  Registry& registry = forwards.registry_;
  std::optional<Fwd> removed;
  {
    std::lock_guard lock(registry.mu);
    if (auto node = registry.entries.extract(key)) removed = std::move(node.mapped());
  }
  if (removed) (void)co_await removed->task.stop();
  removed.reset();
  emit_changed(env);
  co_return list_view(forwards);
}

std::expected<void, account::CmdError> open(Forwards& forwards, const std::string& key) {
  Registry& registry = forwards.registry_;
  std::optional<std::uint16_t> port;
  {
    std::lock_guard lock(registry.mu);
    if (auto it = registry.entries.find(key); it != registry.entries.end()) port = it->second.port;
  }
  if (!port) return std::unexpected(account::CmdError::local(std::string(i18n::t("forward.gone"))));
  auto started = process::spawn_background(
      process::Command("xdg-open").arg("http://localhost:" + std::to_string(*port)), "xdg-open");
  if (!started) return std::unexpected(account::CmdError::local(started.error()));
  return {};
}

void clear(Forwards& forwards) {
  Registry& registry = forwards.registry_;
  std::map<std::string, Fwd> gone;
  {
    std::lock_guard lock(registry.mu);
    gone.swap(registry.entries);
  }
}

}  // namespace quillory::forward
