// Prints the command table and the event table as the web UI's table test
// reads them (ui/web/lib/ipc/tables.ts):
//
//   {"commands":[{"name":"set_play_fps","mode":"async",
//                 "args":[{"key":"id","type":"u64","optional":false},…],"result":"null"},…],
//    "events":[{"name":"play-decoder","payload":"[u64,string,string]","target":"all"},…]}
//
// Types are in the notation of app/shared/events/type_text.h. A result or payload
// whose record has a shape declaration is spelled out from it; one whose
// owner declares it later keeps its name ("PlayInfo").
//
//   quillory_app_ipc_table > table.json
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/host/recording/host_side.h"
#include "app/host/terminal_host/terminal_host.h"
#include "app/shared/account/account.h"
#include "app/shared/events/events.h"
#include "app/shared/events/table.h"
#include "app/shared/events/type_text.h"
#include "app/shared/sharebox/sharebox.h"
#include "app/shell/commands/table.h"
#include "app/shell/deep_link/deep_link.h"
#include "app/shell/lifecycle/auto_connect.h"
#include "app/shell/utility_commands/utility_commands.h"
#include "app/viewer/clipboard/client.h"
#include "app/viewer/dragdrop/client.h"
#include "app/viewer/remote_terminal/remote_terminal.h"
#include "app/viewer/terminal_session/terminal_session.h"
#include "base/json/json.h"
#include "base/short_names.h"
#include "core/service/wire.h"

namespace {

namespace commands = quillory::commands;
namespace events = quillory::events;
using namespace quillory_base::short_names;
using events::type_text;

std::string arg_text(commands::ArgType t) {
  using commands::ArgType;
  switch (t) {
    case ArgType::String: return "string";
    case ArgType::Bool: return "bool";
    case ArgType::Number: return "number";
    case ArgType::U8: return "u8";
    case ArgType::U16: return "u16";
    case ArgType::U32: return "u32";
    case ArgType::U64: return "u64";
    case ArgType::I32: return "i32";
    case ArgType::I64: return "i64";
    case ArgType::StringArray: return "string[]";
    case ArgType::U8Array: return "u8[]";
    case ArgType::Number4: return "[number,number,number,number]";
    case ArgType::StringMap: return "{[string]:string}";
    case ArgType::Json: return "json";
    case ArgType::Config: return "Config";
    case ArgType::StreamCfg: return "StreamCfg";
    case ArgType::RectArray: return "Rect[]";
    case ArgType::AnnotMsg: return "AnnotMsg";
  }
  return "?";
}

// The result words of the table whose C++ type is declared with a shape.
const std::map<std::string_view, std::string>& declared_results() {
  static const std::map<std::string_view, std::string> results = {
      {"ConnInfo", type_text<quillory::utility_commands::ConnInfoView>()},
      {"AutoConnect", type_text<quillory::lifecycle::AutoConnectView>()},
      {"DeepLink", type_text<quillory::deep_link::DeepLink>()},
      {"DragCaps", type_text<events::DragCaps>()},
      {"LanDevice", type_text<events::LanDevice>()},
      {"ControllerInfo", type_text<events::ControllerInfo>()},
      {"WindowInfo", type_text<quillory_core::service::wire::WindowInfo>()},
      {"FsEntry", type_text<quillory_core::service::wire::FsEntry>()},
      {"BoxView", type_text<quillory::sharebox::BoxView>()},
      {"AddResult", type_text<quillory::sharebox::AddResult>()},
      {"array of [string, string, bool]", type_text<std::vector<std::tuple<std::string, std::string, bool>>>()},
      {"always fails", "never"},
      {"account Status", type_text<quillory::account::Status>()},
      {"ConnState", type_text<quillory::terminal_session::ConnState>()},
      // Named by their owners' words until those declare the record here.
      {"port-mapping Status", "PortMappingStatus"},
  };
  return results;
}

// "X array" and "X or null" around a word, the word itself resolved when its
// type is declared.
std::string result_text(std::string_view word) {
  constexpr std::string_view kArray = " array";
  constexpr std::string_view kOrNull = " or null";
  if (word.ends_with(kOrNull)) return result_text(word.substr(0, word.size() - kOrNull.size())) + "|null";
  const auto& declared = declared_results();
  if (auto it = declared.find(word); it != declared.end()) return it->second;
  if (word.ends_with(kArray)) {
    return events::array_of(result_text(word.substr(0, word.size() - kArray.size())));
  }
  return std::string(word);
}

json::Value command_json(const commands::CommandSpec& c) {
  json::Value args = json::Value::array();
  for (const commands::ArgSpec& a : c.arguments()) {
    args.push_back({{"key", a.key}, {"type", arg_text(a.type)}, {"optional", a.optional}});
  }
  return {{"name", c.name},
          {"mode", c.mode == commands::Mode::Sync ? "sync" : "async"},
          {"args", std::move(args)},
          {"result", result_text(c.result)}};
}

// Event payloads named by a record whose shape is declared above the events
// module (which cannot include its owner).
const std::map<std::string_view, std::string>& declared_payloads() {
  static const std::map<std::string_view, std::string> payloads = {
      {"AccountStatus", type_text<quillory::account::Status>()},
      {"BoxView", type_text<quillory::sharebox::BoxView>()},
      {"OfferEvent", type_text<quillory::clipboard::client::OfferEvent>()},
      {"ProgressEvent", type_text<quillory::clipboard::client::ProgressEvent>()},
      {"DoneEvent", type_text<quillory::clipboard::client::DoneEvent>()},
      {"StartedEvent", type_text<quillory::dragdrop::client::StartedEvent>()},
      {"EndedEvent", type_text<quillory::dragdrop::client::EndedEvent>()},
      {"TermOpened", type_text<quillory::remote_terminal::TermOpened>()},
      {"TermData", type_text<quillory::remote_terminal::TermData>()},
      {"TermClosed", type_text<quillory::remote_terminal::TermClosed>()},
      {"TerminalAccess", type_text<quillory::terminal_host::TerminalAccess>()},
      {"RecordingSaved", type_text<quillory::recording::host_side::RecordingSaved>()},
      {"PeerRecording", type_text<quillory::recording::host_side::PeerRecording>()},
      {"SessionUpdate", type_text<quillory::terminal_session::SessionUpdate>()},
  };
  return payloads;
}

std::string payload_text(const events::EventSpec& e) {
  std::string text = e.payload_text();
  const auto& declared = declared_payloads();
  if (auto it = declared.find(text); it != declared.end()) return it->second;
  return text;
}

json::Value event_json(const events::EventSpec& e) {
  return {{"name", e.name},
          {"payload", payload_text(e)},
          {"target", e.target == events::Target::All ? "all" : "one-window"}};
}

}  // namespace

int main() {
  json::Value out = {{"commands", json::Value::array()}, {"events", json::Value::array()}};
  for (const commands::CommandSpec& c : commands::command_table()) out["commands"].push_back(command_json(c));
  for (const events::EventSpec& e : events::event_table()) out["events"].push_back(event_json(e));
  std::cout << out.dump(1) << '\n';
  return std::cout.good() ? 0 : 1;
}
