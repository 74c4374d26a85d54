#pragma once

// The account server's public-tunnel endpoints on an AccountDouble, and the
// tunnel socket behind "/v1/tunnel":
//   GET    /v1/tunnels           → {"available", "domain", "max_per_device", "usage", "tunnels"}
//   POST   /v1/tunnels           {"label", "host_header", "name"?} → {"tunnel": {"id": <uuid>, …}}
//   PATCH  /v1/tunnels/{}        {"enabled"} or the POST body → {}
//   DELETE /v1/tunnels/{}        → {} (404 for an id it does not know)
//   GET    /v1/tunnels/{}/log    → {"requests": […]}
//   GET    /v1/tunnel            the upgrade: the next scripted reply, else the
//                                tunnel server's WebSocket (TunnelServer)
// Each request needs the session token (401 otherwise); the upgrade also
// takes the machine token that the enrolment routes handed out. New tunnels get the
// ids "00000000-0000-4000-8000-" and a 12-digit count, with this_device and
// enabled true, the name asked for or "tunnel-" and a 4-digit count, and the
// public address "https://<name>.<domain of the listing>" (a PATCH of the
// name moves it); a PATCH of `enabled` changes the listed tunnel.
//
//   auto tunnels = install_tunnel_routes(*account, {.session_token = kSessionToken});
//   tunnels->set_listing({{"available", true}, {"tunnels", json::Value::array()}});
//   tunnels->script({Reply::error(500, "busy")});   // the next upgrade
//   auto server = TunnelServer::start();             // then the upgrades reach it
//   tunnels->set_socket_port((*server)->port());
//   auto session = (*server)->next_session();
//   auto s = session->open(1, id_bytes);
//
// The tunnel server speaks the opening side of the tunnel multiplexer
// (mux::test_support::TestPeer) over a real WebSocket on its own runtime:
// it opens streams, sends and reads their bytes, records the codes of the
// streams the device refuses, pings on request or stays silent.
//
// Thread-safety: every member may be called from any thread; sessions run
// on the server's runtime, the routes on the double's threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/runtime.h"
#include "proto/tunnel/test_support.h"
#include "testing/account/account_double.h"
#include "testing/account/account_link_routes.h"
#include "testing/account/enrolment_routes.h"

namespace quillory_testing::account {

struct TunnelOptions {
  std::string session_token;  // empty: any bearer credential
  // The machine enrolment whose machine token the tunnel socket also takes
  // (the service carries the tunnels under it); none: the session token only.
  std::shared_ptr<EnrolmentRoutes> enrolments{};
};

class TunnelRoutes {
 public:
  explicit TunnelRoutes(TunnelOptions options);

  // The listing GET /v1/tunnels answers; its "tunnels" follow the POSTs,
  // PATCHes and DELETEs. Replacing it replaces the tunnels too.
  void set_listing(json::Value listing);
  json::Value listing() const;
  // Answers every request of `method` ("GET", "POST", "PATCH", "DELETE",
  // "LOG") with this, or normally again.
  void set_reply(const std::string& method, std::optional<Reply> reply);
  // The bodies received, in order, by method.
  std::vector<json::Value> bodies(const std::string& method) const;

  // The upgrades of /v1/tunnel: each takes the next scripted reply, then
  // relays to the tunnel server's port (404 while none is set).
  void script(std::vector<Reply> replies);
  void set_socket_port(std::uint16_t port);
  std::size_t upgrades() const;

  Reply list(const Request& r);
  Reply create(const Request& r);
  Reply change(const Request& r);
  Reply remove(const Request& r);
  Reply log(const Request& r);
  Reply upgrade(const Request& r);

 private:
  std::optional<Reply> override_for(const std::string& method, const Request& r);
  std::string public_url(const std::string& name) const;

  TunnelOptions options_;
  mutable std::mutex mu_;  // guards everything below
  json::Value listing_ = {{"available", true}, {"domain", "tunnels.example"}, {"max_per_device", 8},
                          {"usage", {{"month_bytes", 0}, {"cap_bytes", 1000000}, {"blocked", false}}},
                          {"tunnels", json::Value::array()}};
  std::map<std::string, std::optional<Reply>> replies_;
  std::map<std::string, std::vector<json::Value>> bodies_;
  std::uint64_t created_ = 0;
  AccountLinkRoutes upgrades_;  // the scripted upgrades, then the relay (its own lock)
};

std::shared_ptr<TunnelRoutes> install_tunnel_routes(AccountDouble& server, TunnelOptions options = {});

// One tunnel as GET /v1/tunnels lists it: enabled, its device online, never
// used, at "https://<name>.tunnels.example".
//
//   listing["tunnels"] = json::Value::array({listed_tunnel({.id = "t-1", .name = "printer", .label = "Printer",
//                                                           .device_id = "d-2", .device_name = "Office PC"})});
struct ListedTunnel {
  std::string id;
  std::string name;
  std::string label;
  std::string device_id;
  std::string device_name;
  bool this_device = false;
};
json::Value listed_tunnel(const ListedTunnel& tunnel);

// One tunnel socket as the server sees it.
class TunnelSession {
 public:
  using PeerStream = quillory_proto::tunnel::mux::test_support::TestPeer::PeerStream;
  using TargetId = quillory_proto::tunnel::TargetId;

  TunnelSession(quillory_base::rt::Runtime& runtime, quillory_base::rt::Sender<quillory_proto::tunnel::mux::FrameBytes> out)
      : runtime_(runtime), peer_(std::move(out)) {}

  // Opens stream `id` for the tunnel `target`.
  std::shared_ptr<PeerStream> open(std::uint32_t id, const TargetId& target);
  bool send(PeerStream& s, std::string_view bytes);
  // Ends the visitor's side of `s` (Close).
  bool close(PeerStream& s);
  // Everything the device sends on `s` until its Close or Reset.
  std::string read_all(PeerStream& s);
  // The device's Reset code for `s`, once it came (-1 if none within the limit).
  int reset_code(PeerStream& s, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Sends one WebSocket ping.
  void ping();
  // Closes the socket from the server's side.
  void hang_up();
  // The device has closed the socket (or it failed).
  bool ended() const;

  // For the server: the opening side it runs on the accepted WebSocket, the
  // socket's descriptor, and the end.
  quillory_proto::tunnel::mux::test_support::TestPeer& peer() { return peer_; }
  // The server's runtime, where the peer's coroutines run (benchmarks).
  quillory_base::rt::Runtime& runtime() { return runtime_; }
  void set_socket(int fd);
  void mark_ended();

 private:
  quillory_base::rt::Runtime& runtime_;
  quillory_proto::tunnel::mux::test_support::TestPeer peer_;
  mutable std::mutex mu_;  // guards ended_ and fd_
  bool ended_ = false;
  int fd_ = -1;  // the session's socket while it runs
};

class TunnelServer {
 public:
  static std::expected<std::unique_ptr<TunnelServer>, std::string> start();
  ~TunnelServer();

  std::uint16_t port() const { return port_; }
  // The next session not yet handed out, waiting up to `limit` (real time).
  std::shared_ptr<TunnelSession> next_session(std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::size_t sessions() const;
  // Holds every thread of the server until the returned guard goes: the
  // server reads nothing and answers nothing, not even a ping, as a hung
  // server would, while its sockets stay open.
  std::shared_ptr<void> freeze();

 private:
  struct Impl;
  explicit TunnelServer(std::unique_ptr<Impl> impl, std::uint16_t port);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace quillory_testing::account
