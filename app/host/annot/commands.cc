#include "app/host/annot/commands.h"

#include "app/host/annot/annot.h"

namespace quillory::annot {
namespace {

constexpr char kSend[] = "annot_send";

// The message is checked against its full shape here: the dispatcher only
// knows that it is an object.
commands::Result send(const commands::Call& call) {
  auto m = json::from_value<AnnotMsg>(call.payload().at("msg"));
  if (!m) return commands::fail(commands::invalid_args("msg", kSend, m.error().message));
  auto sent = annot_send(call.state(), call.arg<std::uint64_t>("id"), *m);
  return sent ? commands::ok_null() : commands::fail(sent.error());
}

}  // namespace

void install_commands(commands::Dispatcher& dispatcher, Service& service) {
  dispatcher.set_sync(kSend, send);
  dispatcher.set_sync("annot_sessions",
                      [&service](const commands::Call&) { return commands::ok(service.annot_sessions()); });
  dispatcher.set_sync("annot_clear_session", [&service](const commands::Call& call) {
    service.annot_clear_session(call.arg<std::uint64_t>("sid"));
    return commands::ok_null();
  });
}

}  // namespace quillory::annot
