#include "app/host/hosting/commands.h"

#include "app/host/hosting/host.h"
#include "app/host/hosting/port_map.h"
#include "app/shared/account/account.h"
#include "app/shell/commands/dispatcher.h"
#if QUILLORY_HOST_STREAMS
#include "app/host/hosting/handlers/stream.h"
#endif
#include "app/host/session_links/session_links.h"
#include "base/rt/task.h"

namespace quillory::host {

namespace {

boost::asio::awaitable<commands::Result> go_online_body(commands::Call call, quillory_base::rt::Runtime* runtime,
                                                        auth::HostEnv* env) {
  GoOnlineOptions options;
  options.host_env = env;
#if QUILLORY_HOST_STREAMS
  options.make_on_stream = handlers::make_on_stream;
#endif
  auto id = co_await go_online(call.app(), call.state(), *runtime, std::move(options));
  if (!id) co_return commands::fail(id.error());
  co_return commands::ok(*id);
}

}  // namespace

void install_commands(commands::Dispatcher& dispatcher, shell::App& app, state::AppState& state,
                      quillory_base::rt::Runtime& runtime, auth::HostEnv& env) {
  quillory_base::rt::Runtime* rt = &runtime;
  auth::HostEnv* e = &env;
  // A settings save switches the port mapping of the online host.
  port_map::follow_settings(state);
  // Not a coroutine itself: the frame of go_online_body owns its arguments.
  dispatcher.set_async("go_online", [rt, e](commands::Call call) { return go_online_body(std::move(call), rt, e); });
  shell::App* a = &app;
  state::AppState* s = &state;
  // Signing out forgets the session links this host handed out and takes the
  // host down.
  account::Account& acct = account::of(state);
  acct.set_hook(&account::Hooks::clear_session_links,
                std::function<void()>([e] { session_links::clear(*e); }));
  acct.set_hook(&account::Hooks::go_offline, std::function<void()>([a, s, rt] {
                  // Detached: go_offline drains the host's own tasks, so none of
                  // them can hold it; the app and its state outlive the runtime.
                  quillory_base::rt::spawn(*rt, go_offline(*a, *s), "go_offline").detach();
                }));
}

}  // namespace quillory::host
