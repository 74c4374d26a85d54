#include "app/viewer/terminal_session/terminal_session.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "app/shared/account/account.h"
#include "app/shared/events/events.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/netwatch/netwatch.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/auth/viewer.h"
#include "app/viewer/connect/reach.h"
#include "app/viewer/peer_passwords/peer_passwords.h"
#include "base/log/log.h"
#include "base/rt/recv_within.h"
#include "base/rt/select.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/connection/error.h"
#include "core/service/client.h"
#include "core/service/client_session.h"
#include "core/service/node_transport.h"

namespace quillory::terminal_session {

namespace {

namespace service = quillory_core::service;
namespace wire = quillory_core::service::wire;
namespace data = quillory_core::service::wire::data;
using quillory_core::connection::session::Session;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::terminal_session");
  return log;
}

// How an attempt ends: the state to report, or none (silently).
using Ending = std::optional<ConnState>;

ConnState ended(Phase phase, std::string text) {
  ConnState c = plain(phase);
  c.error = std::move(text);
  return c;
}
ConnState closed_with(std::string_view key) { return ended(Phase::Closed, t(key)); }

// The "open-screen" payload.
struct OpenScreen {
  std::string id;  // the target, not the session id
  std::string name;
};
constexpr auto json_shape(json::Tag<OpenScreen>) {
  return json::record("OpenScreen", json::req("id", &OpenScreen::id), json::req("name", &OpenScreen::name));
}

template <class T>
void emit(const Env& env, std::string_view name, const T& payload) {
  if (env.emit) env.emit(name, json::write(payload));
}

template <class T>
asio::awaitable<void> into(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

asio::awaitable<void> until_cancelled(rt::OneshotReceiver<std::monostate>* cancel) {
  const auto got = co_await cancel->recv();
  (void)got;  // fired or dropped: both cancel
}

std::string trimmed(std::string_view s) { return std::string(quillory_base::text::trim(s)); }

using Question = rt::OneshotSender<auth::PasswordReply>;

// What an ended attempt leaves for its caller to drop outside the table lock.
struct Ended {
  std::optional<ClientHandle> client;
  std::optional<rt::OneshotSender<std::monostate>> cancel;
  std::optional<Question> question;
};

// Under the table lock: ends the entry's running attempt, if any. Its client
// closes every terminal (each tells the host) and its task is cancelled.
Ended end_attempt(Entry& e) {
  Ended out{.client = std::exchange(e.client, std::nullopt),
            .cancel = std::exchange(e.cancel, std::nullopt),
            .question = std::exchange(e.question, std::nullopt)};
  if (out.client) out.client->close_all();
  if (out.cancel) (void)out.cancel->send(std::monostate{});
  return out;
}

// ---- one attempt

// What an attempt works with once its session stands.
struct Attempt {
  Sessions* sessions = nullptr;
  Table* table = nullptr;  // the sessions'
  Env env;
  std::uint64_t id = 0;
  std::uint64_t attempt = 0;
  std::string target;
  std::string password;  // the argument; "" for none
  rt::OneshotReceiver<std::monostate> cancel;
};

// Under the table lock: the entry if it is still this attempt's.
Entry* current(const Attempt& a) {
  auto it = a.table->entries.find(a.id);
  if (it == a.table->entries.end() || it->second.attempt != a.attempt) return nullptr;
  return &it->second;
}

asio::awaitable<connect::ConnectResult> connect_to(const Attempt& a, connect::Reach reach) {
  return connect::connect_with(std::move(reach), a.env.known_peers, a.target);
}

std::optional<std::string> saved_password(const Attempt& a) {
  return a.env.passwords.empty()
             ? peer_passwords::get(*a.env.state, a.target)
             : peer_passwords::get(a.env.state->peer_passwords_mu, a.env.passwords, a.target);
}

void save_password(const Attempt& a, const std::string& password) {
  if (a.env.passwords.empty()) {
    peer_passwords::replace(*a.env.state, a.target, password);
  } else {
    peer_passwords::replace(account::of(*a.env.state), a.env.state->peer_passwords_mu, a.env.passwords,
                            a.target, password);
  }
}

// The host's answer to the authentication, as an ending; none: accepted.
std::optional<Ending> judge(const auth::ClientOutcome& outcome) {
  if (std::holds_alternative<auth::Accepted>(outcome)) return std::nullopt;
  if (std::holds_alternative<auth::Denied>(outcome)) return Ending(closed_with("err.denied"));
  return Ending(ended(Phase::Closed, std::get<auth::Failed>(outcome).error));
}

// What the attempt's questions have seen; touched by the authenticating task only.
struct Asked {
  bool tried = false;  // a password was offered before the next question
  bool any = false;    // the host asked at least once: the first password did not admit
};

// The host's questions for a password, put to the session's window: each
// sets "password" (with "The password is not correct." once a password was
// tried) and waits for retry() to answer it, while the authentication goes
// on listening to the host, whose user may allow the connection meanwhile.
auth::Prompter window_questions(Attempt& a, std::shared_ptr<Asked> asked) {
  return auth::Prompter{
      .open =
          [&a, asked](std::string_view) {
            auto [tx, rx] = rt::Oneshot<auth::PasswordReply>::make();
            std::optional<Question> older;  // dropped outside the lock
            std::uint64_t id = 0;
            {
              std::lock_guard lock(a.table->mu);
              if (Entry* e = current(a)) {
                id = ++e->question_id;
                older = std::exchange(e->question, std::move(tx));
              }
            }
            // A superseded attempt's question is closed at once (its sender
            // went with `tx`): the authentication ends, and its state is dropped.
            ConnState asking = plain(Phase::Password);
            if (asked->tried) asking.error = t("terminalOnly.wrongPassword");
            asked->tried = true;  // the next question follows an answer
            asked->any = true;
            a.sessions->set_state(a.env, a.id, a.attempt, asking);
            return std::pair{id, std::move(rx)};
          },
      .cancel =
          [&a](std::uint64_t id) {
            std::optional<Question> withdrawn;
            std::lock_guard lock(a.table->mu);
            if (Entry* e = current(a); e != nullptr && e->question_id == id) {
              withdrawn = std::exchange(e->question, std::nullopt);
            }
          },
  };
}

// The session's life once the client is registered: the first of the
// host's datagrams going quiet or ending, the client's channel failing, a
// cancel or a network change ends it; the keep-alives never do.
struct Live {
  Attempt* a = nullptr;
  Session* session = nullptr;
  service::NodeTransport* t = nullptr;
  ClientHandle* client = nullptr;
  rt::Receiver<wire::DataMsg>* from_client = nullptr;
  netwatch::Receiver* network = nullptr;
  std::uint64_t revision = 0;  // the last policy applied
  std::optional<std::string> key_of[5];  // each activity's ending key, "" for a silent one
};

void apply_policy(Live& l, const data::SessionPolicy& p) {
  if (p.revision < l.revision) return;  // a late copy cannot undo a newer policy
  l.revision = p.revision;
  std::optional<ConnState> next;
  {
    std::lock_guard lock(l.a->table->mu);
    Entry* e = current(*l.a);
    if (e == nullptr || e->conn.view_only == p.view_only) return;
    next = e->conn;
    next->view_only = p.view_only;
  }
  l.a->sessions->set_state(l.a->env, l.a->id, l.a->attempt, *next);
  emit(l.a->env, "play-policy", std::pair<std::uint64_t, bool>{l.a->id, p.view_only});  // [id, viewOnly]
}

asio::awaitable<void> from_host(Live* l) {
  for (;;) {
    auto got = co_await rt::recv_within(*l->a->env.clock, kSilenceLimit, *l->session);
    if (!got) {
      l->key_of[0] = "terminalOnly.lost";
      co_return;
    }
    if (!*got || service::client::is_bye(**got)) {
      l->key_of[0] = "terminalOnly.hostEnded";
      co_return;
    }
    auto msg = service::client::decode_data(**got);
    if (!msg) continue;
    if (auto* p = std::get_if<data::SessionPolicy>(&*msg)) {
      apply_policy(*l, *p);
    } else if (std::holds_alternative<data::TermOpen>(*msg) || std::holds_alternative<data::TermData>(*msg) ||
               std::holds_alternative<data::TermAck>(*msg) || std::holds_alternative<data::TermResize>(*msg) ||
               std::holds_alternative<data::TermClose>(*msg)) {
      l->client->on_msg(std::move(*msg));
    }
  }
}

asio::awaitable<void> to_host(Live* l) {
  for (;;) {
    auto m = co_await l->from_client->recv();
    if (!m) break;
    const auto sent = co_await service::client::send_data(*l->t, *m);
    if (!sent) break;
  }
  l->key_of[1] = "terminalOnly.lost";
}

asio::awaitable<void> keep_alive(Live* l) {
  for (;;) {
    const auto sent = co_await service::client::send_keepalive(*l->t);
    (void)sent;  // a lost keep-alive is the silence limit's to notice
    co_await rt::sleep_for(*l->a->env.clock, kKeepAlive);
  }
}

asio::awaitable<void> cancelled(Live* l) {
  co_await until_cancelled(&l->a->cancel);
  l->key_of[3] = "";
}

asio::awaitable<void> network_moved(Live* l) {
  co_await netwatch::changed(*l->network);
  l->key_of[4] = "terminalOnly.network";
}

asio::awaitable<Ending> main_loop(Attempt& a, Session& session, service::NodeTransport& t, ClientHandle client,
                                  rt::Receiver<wire::DataMsg> from_client, netwatch::Receiver network) {
  Live l;
  l.a = &a;
  l.session = &session;
  l.t = &t;
  l.client = &client;
  l.from_client = &from_client;
  l.network = &network;
  std::vector<asio::awaitable<void>> activities;
  activities.push_back(from_host(&l));
  activities.push_back(to_host(&l));
  activities.push_back(keep_alive(&l));
  activities.push_back(cancelled(&l));
  activities.push_back(network_moved(&l));
  const std::size_t first = co_await rt::first_of(std::move(activities));
  client.close_all();
  const auto bye = co_await service::client::send_bye(t);
  (void)bye;
  logger()->info("terminal only: the session ended (id: {})", a.id);
  const std::string key = l.key_of[first].value_or("");
  if (key.empty()) co_return std::nullopt;
  co_return closed_with(key);
}

// Steps 4 to the end once the session stands.
asio::awaitable<Ending> on_session(Attempt& a, Session& session, bool host_key_checked) {
  service::NodeTransport t(session);
  // The password: the one given, else the saved one, else none.
  std::string password = a.password;
  bool saved = false;
  if (password.empty()) {
    if (auto s = saved_password(a)) {
      password = std::move(*s);
      saved = true;
    }
  }
  auto asked = std::make_shared<Asked>();
  asked->tried = !password.empty();

  // Authenticate as a screen session does, within the limit, unless cancelled.
  auth::HostSession host{.protocol = session.protocol_version(), .host_key_checked = host_key_checked};
  auth::InitialPassword initial{std::move(password), saved};
  std::optional<std::expected<auth::ClientOutcome, rt::TimeoutError>> outcome;
  {
    auto authenticating =
        auth::client_authenticate(t, host, a.target, std::move(initial), std::nullopt, window_questions(a, asked));
    auto limited = rt::timeout(*a.env.clock, kAuthLimit, std::move(authenticating));
    std::vector<asio::awaitable<void>> race;
    race.push_back(into(std::move(limited), &outcome));
    race.push_back(until_cancelled(&a.cancel));
    const std::size_t first = co_await rt::first_of(std::move(race));
    if (first == 1) {
      const auto bye = co_await service::client::send_bye(t);
      (void)bye;
      co_return std::nullopt;
    }
  }
  if (!*outcome) {
    const auto bye = co_await service::client::send_bye(t);
    (void)bye;
    co_return closed_with("terminalOnly.noAnswer");
  }
  if (auto refusal = judge(**outcome)) {
    const auto bye = co_await service::client::send_bye(t);
    (void)bye;
    co_return std::move(*refusal);
  }

  // A typed password that worked is remembered (the last answer, or the one
  // the attempt started with when the host asked nothing); a saved one stays.
  if (const auto& typed = std::get<auth::Accepted>(**outcome).typed) {
    save_password(a, *typed);
  } else if (!a.password.empty() && !asked->any) {
    save_password(a, a.password);
  }
  const wire::DataMsg name = data::PeerName{account::device_name(*a.env.state)};
  const auto named = co_await service::client::send_data(t, name);
  (void)named;

  // What the host offers.
  auto caps = co_await service::client::query_stream_caps(t, *a.env.clock);
  if (!caps) {
    const auto bye = co_await service::client::send_bye(t);
    (void)bye;
    co_return ended(Phase::Closed, quillory_core::connection::to_string(caps.error()));
  }
  const auto& features = caps->features;
  const auto has = [&](std::string_view f) { return std::find(features.begin(), features.end(), f) != features.end(); };
  if (!has("terminal")) {
    const auto bye = co_await service::client::send_bye(t);
    (void)bye;
    co_return closed_with("terminalOnly.noTerminal");
  }
  const bool no_screen = has("no-screen");
  const std::string transport = session.via_relay() ? "relay" : "direct";

  // The terminal client, registered while this attempt is still the entry's.
  auto [to_session, from_client] = rt::Channel<wire::DataMsg>::bounded(kChannelCapacity);
  ClientHandle client = remote_terminal::start_client(a.env.emit, a.id, std::move(to_session), a.env.executor,
                                                      *a.env.clock);
  bool registered = false;
  {
    std::lock_guard lock(a.table->mu);
    if (Entry* e = current(a)) {
      e->client = client;
      registered = true;
    }
  }
  if (!registered) {
    const auto bye = co_await service::client::send_bye(t);
    (void)bye;
    co_return std::nullopt;
  }
  // Watching the network from before "connected": a change the user sees
  // happen after it always ends the session.
  netwatch::Receiver network = a.env.state->network_watch.subscribe();
  ConnState up = plain(Phase::Connected);
  up.transport = transport;
  up.no_screen = no_screen;
  a.sessions->set_state(a.env, a.id, a.attempt, up);
  logger()->info("terminal only: connected (id: {}, transport: {})", a.id, transport);

  co_return co_await main_loop(a, session, t, std::move(client), std::move(from_client), std::move(network));
}

asio::awaitable<Ending> attempt_body(Attempt& a) {
  connect::Reach target = connect::reach_of(*a.env.state);
  if (!target.node) co_return closed_with("err.online");

  // Connect, unless cancelled.
  std::optional<connect::ConnectResult> connected;
  {
    auto connecting = connect_to(a, std::move(target));
    std::vector<asio::awaitable<void>> race;
    race.push_back(into(std::move(connecting), &connected));
    race.push_back(until_cancelled(&a.cancel));
    const std::size_t first = co_await rt::first_of(std::move(race));
    if (first == 1) co_return std::nullopt;
  }
  if (!*connected) {
    logger()->info("terminal only: the connect failed (id: {}, error: {})", a.id, connected->error());
    co_return ended(Phase::Closed, connected->error());
  }
  Session session = std::move((*connected)->session);
  const bool checked = (*connected)->host_key_checked;
  co_return co_await on_session(a, session, checked);
}

}  // namespace

std::string t(std::string_view key) { return std::string(i18n::t(key)); }

Env app_env(shell::App& app, state::AppState& state, boost::asio::any_io_executor executor) {
  Env env;
  env.state = &state;
  env.emit = events::emitter(app);
  env.open_window = [&app](std::uint64_t id, std::string name) {
    remote_terminal::open_window(app, id, std::move(name), true);
  };
  env.reveal_main = [&app] {
    if (!app.has_window("main")) return;
    (void)app.unminimize("main");
    (void)app.show("main");
    (void)app.set_focus("main");
  };
  env.executor = std::move(executor);
  return env;
}

void Sessions::install(remote_terminal::TerminalOnlyTable& only) {
  only.set({.client = [this](std::uint64_t id) { return client(id); },
            .window_closed = [this](std::uint64_t id) { window_closed(id); }});
}

void Sessions::shut_down() {
  std::unordered_map<std::uint64_t, Entry> entries;
  rt::TaskSet tasks(table_.tasks.executor());
  {
    std::lock_guard lock(table_.mu);
    entries.swap(table_.entries);
    std::swap(tasks, table_.tasks);
  }
  // Dropped here, outside the lock: the tasks are cancelled.
}

std::expected<std::uint64_t, std::string> Sessions::start(const Env& env, std::string_view target,
                                                          std::string_view name, std::optional<std::string> password) {
  if (auto refusal = account::refuse_guest(account::of(*env.state))) {
    return std::unexpected(std::move(*refusal));
  }
  std::string where = trimmed(target);
  if (where.empty()) return std::unexpected(t("err.noTarget"));
  const std::uint64_t id = state::take_id(env.state->next_play_id);
  std::string shown = trimmed(name);
  if (shown.empty()) shown = where;
  {
    std::lock_guard lock(table_.mu);
    Entry e;
    e.target = where;
    e.name = shown;
    e.conn = plain(Phase::Connecting);
    table_.entries.insert_or_assign(id, std::move(e));
  }
  if (env.open_window) env.open_window(id, shown);
  spawn_attempt(env, id, std::move(password));
  return id;
}

std::expected<void, std::string> Sessions::retry(const Env& env, std::uint64_t id,
                                                 std::optional<std::string> password) {
  std::optional<Question> question;
  {
    // Taking the question and storing "connecting" in one step: the attempt
    // can store a later state only after that.
    std::lock_guard order(table_.order_mu);
    {
      std::lock_guard lock(table_.mu);
      auto it = table_.entries.find(id);
      if (it == table_.entries.end()) return std::unexpected(t("terminalOnly.notConnected"));
      // An empty answer would be counted against the viewer as a wrong
      // guess: it starts over instead.
      if (password && !password->empty() && it->second.question) {
        question = std::exchange(it->second.question, std::nullopt);
        it->second.conn = plain(Phase::Connecting);
      }
    }
    if (question) emit(env, "terminal-session", SessionUpdate{.id = id, .conn = plain(Phase::Connecting)});
  }
  if (!question) {
    spawn_attempt(env, id, std::move(password));
    return {};
  }
  // The host hears the password on the session it is asking on.
  (void)question->send(std::move(password));
  return {};
}

void Sessions::spawn_attempt(const Env& env, std::uint64_t id, std::optional<std::string> password) {
  Ended old;
  std::string target;
  std::uint64_t attempt = 0;
  auto [cancel_tx, cancel_rx] = rt::Oneshot<std::monostate>::make();
  {
    std::lock_guard lock(table_.mu);
    auto it = table_.entries.find(id);
    if (it == table_.entries.end()) return;
    Entry& e = it->second;
    attempt = ++e.attempt;
    old = end_attempt(e);
    e.cancel = std::move(cancel_tx);
    target = e.target;
    (void)table_.tasks.reap();
  }
  set_state(env, id, attempt, plain(Phase::Connecting));
  auto task = rt::spawn(env.executor,
                        run(env, id, attempt, std::move(target), std::move(password).value_or(""), std::move(cancel_rx)),
                        "terminal-only");
  std::lock_guard lock(table_.mu);
  table_.tasks.adopt(std::move(task));
}

void Sessions::stop(const Env& env, std::uint64_t id) {
  Ended old;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(table_.mu);
    auto it = table_.entries.find(id);
    if (it == table_.entries.end()) return;
    Entry& e = it->second;
    // The number moves on too, so an attempt between its authentication and
    // its main loop cannot register and report "connected" after the stop.
    attempt = ++e.attempt;
    old = end_attempt(e);
  }
  set_state(env, id, attempt, plain(Phase::Closed));
}

std::size_t Sessions::count() {
  std::lock_guard lock(table_.mu);
  return table_.entries.size();
}

std::optional<ConnState> Sessions::conn_state(std::uint64_t id) {
  std::lock_guard lock(table_.mu);
  auto it = table_.entries.find(id);
  if (it == table_.entries.end()) return std::nullopt;
  return it->second.conn;
}

std::expected<void, std::string> Sessions::open_screen(const Env& env, std::uint64_t id) {
  OpenScreen screen;
  {
    std::lock_guard lock(table_.mu);
    auto it = table_.entries.find(id);
    if (it == table_.entries.end()) return std::unexpected(t("terminalOnly.notConnected"));
    screen.id = it->second.target;
    screen.name = it->second.name;
  }
  if (env.reveal_main) env.reveal_main();
  emit(env, "open-screen", screen);
  return {};
}

std::optional<std::expected<ClientHandle, std::string>> Sessions::client(std::uint64_t id) {
  std::lock_guard lock(table_.mu);
  auto it = table_.entries.find(id);
  if (it == table_.entries.end()) return std::nullopt;
  const Entry& e = it->second;
  if (!e.client) return std::expected<ClientHandle, std::string>(std::unexpected(t("terminalOnly.notConnected")));
  if (e.conn.view_only) return std::expected<ClientHandle, std::string>(std::unexpected(t("terminalOnly.viewOnly")));
  return std::expected<ClientHandle, std::string>(*e.client);
}

void Sessions::window_closed(std::uint64_t id) {
  std::optional<Entry> gone;  // dropped outside the lock
  Ended left;
  {
    std::lock_guard lock(table_.mu);
    auto node = table_.entries.extract(id);
    if (node.empty()) return;
    gone = std::move(node.mapped());
    left = end_attempt(*gone);
  }
}

void Sessions::set_state(const Env& env, std::uint64_t id, std::uint64_t attempt, const ConnState& conn) {
  std::lock_guard order(table_.order_mu);
  {
    std::lock_guard lock(table_.mu);
    auto it = table_.entries.find(id);
    if (it == table_.entries.end() || it->second.attempt != attempt) return;
    it->second.conn = conn;
  }
  emit(env, "terminal-session", SessionUpdate{.id = id, .conn = conn});
}

asio::awaitable<void> Sessions::run(Env env, std::uint64_t id, std::uint64_t attempt, std::string target,
                                    std::string password, rt::OneshotReceiver<std::monostate> cancel) {
  Attempt a;
  a.sessions = this;
  a.table = &table_;
  a.env = std::move(env);
  a.id = id;
  a.attempt = attempt;
  a.target = std::move(target);
  a.password = std::move(password);
  a.cancel = std::move(cancel);
  Ending ending = co_await attempt_body(a);
  if (ending) {
    ConnState report = std::move(*ending);
    report.transport.clear();
    report.view_only = false;
    report.no_screen = false;
    set_state(a.env, a.id, a.attempt, report);
  }
  // Let go of the entry's parts of this attempt, while it is still the current one.
  std::optional<ClientHandle> client;
  std::optional<rt::OneshotSender<std::monostate>> cancel_handle;
  std::optional<Question> question;
  std::lock_guard lock(table_.mu);
  if (Entry* e = current(a)) {
    client = std::exchange(e->client, std::nullopt);
    cancel_handle = std::exchange(e->cancel, std::nullopt);
    question = std::exchange(e->question, std::nullopt);
  }
}

}  // namespace quillory::terminal_session
