#include "app/shell/commands/dispatcher.h"

#include <map>
#include <stdexcept>
#include <vector>

#include "app/shell/gtk/shell.h"
#include "app/shell/title_drag/title_drag.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "core/config.h"

namespace quillory::commands {
namespace {

constexpr const char kLogTarget[] = "quillory::commands";

template <class T>
std::optional<std::string> convert(const json::Value& v) {
  auto got = json::from_value<T>(v);
  if (!got) return got.error().message;
  return std::nullopt;
}

// A stand-in check for the objects whose owners define their shape later:
// they must at least be objects.
std::optional<std::string> must_be_object(const json::Value& v, std::string_view what) {
  if (v.is_object()) return std::nullopt;
  return "invalid type: " + std::string(v.type_name()) + ", expected struct " + std::string(what);
}

// The converter's description of why `v` is not of type `t`, or nothing.
std::optional<std::string> mismatch(ArgType t, const json::Value& v) {
  switch (t) {
    case ArgType::String: return convert<std::string>(v);
    case ArgType::Bool: return convert<bool>(v);
    case ArgType::Number: return convert<double>(v);
    case ArgType::U8: return convert<std::uint8_t>(v);
    case ArgType::U16: return convert<std::uint16_t>(v);
    case ArgType::U32: return convert<std::uint32_t>(v);
    case ArgType::U64: return convert<std::uint64_t>(v);
    case ArgType::I32: return convert<std::int32_t>(v);
    case ArgType::I64: return convert<std::int64_t>(v);
    case ArgType::StringArray: return convert<std::vector<std::string>>(v);
    case ArgType::U8Array: return convert<std::vector<std::uint8_t>>(v);
    case ArgType::Number4: {
      if (auto bad = convert<std::vector<double>>(v)) return bad;
      if (v.size() != 4) return "invalid length " + std::to_string(v.size()) + ", expected an array of 4 numbers";
      return std::nullopt;
    }
    case ArgType::StringMap: return convert<std::map<std::string, std::string>>(v);
    case ArgType::Json: return std::nullopt;
    case ArgType::Config: {
      auto got = quillory_core::config::Config::from_value(v);
      if (!got) return got.error().message;
      return std::nullopt;
    }
    case ArgType::StreamCfg: return convert<state::StreamCfg>(v);
    case ArgType::RectArray: return convert<std::vector<title_drag::Rect>>(v);
    case ArgType::AnnotMsg: return must_be_object(v, "AnnotMsg");
  }
  return "unknown argument type";
}

Result not_available(const CommandSpec& spec) {
  std::string text = "Command " + std::string(spec.name) + " is not available yet";
  if (spec.error == ErrorKind::CmdError) return fail_with(CmdError::local(std::move(text)));
  return fail(text);
}

// The first failing argument of `spec`, as its invalid-args text.
std::optional<std::string> check_all(const CommandSpec& spec, const shell::IpcPayload& payload) {
  for (const ArgSpec& arg : spec.arguments()) {
    if (auto bad = check_arg(spec, arg, payload)) return bad;
  }
  return std::nullopt;
}

void answer(shell::IpcReply& reply, const Result& r) {
  const JsonText& v = r ? *r : r.error();
  reply.send_envelope((r ? "{\"ok\":" : "{\"err\":") + v.text + "}");
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += cmd;
  out += "`: ";
  out += reason;
  return out;
}

std::optional<std::string> check_arg(const CommandSpec& spec, const ArgSpec& arg, const shell::IpcPayload& payload) {
  if (payload.is_bytes) {
    return invalid_args(arg.key, spec.name,
                        "command " + std::string(spec.name) + " expected a value for key " + std::string(arg.key) +
                            " but the IPC call used a bytes payload");
  }
  const json::Value* member = nullptr;
  if (payload.value.is_object()) {
    auto it = payload.value.find(arg.key);
    if (it != payload.value.end()) member = &*it;
  }
  if (member == nullptr || (member->is_null() && arg.optional)) {
    if (arg.optional) return std::nullopt;
    return invalid_args(arg.key, spec.name,
                        "command " + std::string(spec.name) + " missing required key " + std::string(arg.key));
  }
  if (auto bad = mismatch(arg.type, *member)) return invalid_args(arg.key, spec.name, *bad);
  return std::nullopt;
}

const json::Value& Call::member(std::string_view key) const {
  static const json::Value kNull;
  if (!payload_.is_object()) return kNull;
  auto it = payload_.find(key);
  return it == payload_.end() ? kNull : *it;
}

Dispatcher::Dispatcher(shell::App& app, quillory_base::rt::Runtime& runtime, quillory::state::AppState& state)
    : app_(app), runtime_(runtime), state_(state), commands_(runtime.executor()) {}

Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::stop() { commands_.stop_and_wait(); }

void Dispatcher::set_sync(std::string_view name, SyncBody body) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr || spec->mode != Mode::Sync) throw std::logic_error("not a sync command: " + std::string(name));
  sync_[index_of(*spec)] = std::move(body);
}

void Dispatcher::set_async(std::string_view name, AsyncBody body) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr || spec->mode != Mode::Async) {
    throw std::logic_error("not an async command: " + std::string(name));
  }
  async_[index_of(*spec)] = std::move(body);
}

bool Dispatcher::dispatch(shell::IpcCall& ipc) {
  const CommandSpec* spec = find_command(ipc.cmd);
  if (spec == nullptr) return false;
  std::size_t i = index_of(*spec);
  json::Value object = ipc.payload.is_bytes ? json::Value() : ipc.payload.value;
  Call call(app_, state_, *spec, ipc.label, std::move(object));
  if (spec->mode == Mode::Async) {
    const AsyncBody* body = async_[i] ? &async_[i] : nullptr;
    commands_.spawn(run_async(body, std::move(call), std::move(ipc.payload), std::move(ipc.reply)), spec->name);
    return true;
  }
  if (auto bad = check_all(*spec, ipc.payload)) {
    ipc.reply.err(*bad);
    return true;
  }
  if (!sync_[i]) {
    answer(ipc.reply, not_available(*spec));
    return true;
  }
  try {
    answer(ipc.reply, sync_[i](call));
  } catch (const std::exception& e) {
    quillory_base::log::get(kLogTarget)->error("{}: the command failed: {}", spec->name, e.what());
    ipc.reply.err("internal error");
  }
  return true;
}

boost::asio::awaitable<void> Dispatcher::run_async(const AsyncBody* body, Call call, shell::IpcPayload payload,
                                                   shell::IpcReply reply) {
  const CommandSpec& spec = call.spec();
  std::optional<std::string> bad = check_all(spec, payload);
  if (bad) {
    reply.err(*bad);
    co_return;
  }
  if (body == nullptr) {
    answer(reply, not_available(spec));
    co_return;
  }
  std::optional<Result> result;
  try {
    Result r = co_await (*body)(std::move(call));
    result = std::move(r);
  } catch (const std::exception& e) {
    quillory_base::log::get(kLogTarget)->error("{}: the command failed: {}", spec.name, e.what());
  }
  if (result) {
    answer(reply, *result);
  } else {
    reply.err("internal error");
  }
}

}  // namespace quillory::commands
