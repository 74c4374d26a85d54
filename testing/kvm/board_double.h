#pragma once

// A stand-in for a NanoKVM board's web API in tests: HTTPS on a loopback
// port with a self-signed certificate of its own (no CA the app trusts),
// answering the requests the app makes of a board:
//
//   POST   /api/auth/login        {"password", "username"} → {"code": 0, "data": {"token"}} or {"code": -1, "msg"}
//   GET    /api/vm/hardware       (Bearer) → {"code": 0, "data": {"version"}}
//   GET    /api/vm/info           (Bearer) → {"code": 0, "data": {"arch", "mdns"}}
//   POST   /api/vm/script/upload  (Bearer, multipart "file") → {"code": 0} or {"code": -1, "msg"}
//   POST   /api/vm/script/run     (Bearer, {"name", "type"}) → {"code": 0, "data": {"log"}}
//   DELETE /api/vm/script         (Bearer, {"name"}) → {"code": 0}
//
// and those the service on the board makes of it, which answer HTTP 401 to
// a token that is not the current one:
//
//   POST   /api/stream/rate-control, /api/stream/quality, /api/stream/fps
//                                 (Bearer, JSON) → {"code": 0, "msg": "success"}
//   GET    /api/vm/device/virtual (Bearer) → {"code": 0, "data": {"isMicEnabled"}}
//   POST   /api/vm/device/virtual (Bearer, {"device": "mic", "type": ""}) flips it
//   GET    /api/stream/h264/direct  WebSocket upgrade with the cookie
//                                 "nano-kvm-token=<token>": the messages of
//                                 set_stream(), then the end it names
//
// The service side runs the double on port 443 of the test's own network
// namespace (BoardOptions::port), where the board's server is.
//
// An uploaded script runs with bash the way the board would run it as
// root, but in a private mount namespace (unshare) with folders of the
// double over /opt and /etc/systemd/system (empty at start, kept from one
// script to the next, as on a board), so an install writes nothing real,
// and with a stub `systemctl` first on PATH. The package the test installs is
// stub_package(): a gzip tar of a stub `quillory-service`, lib/ and the unit
// file. The stubs write what they are given into record() and print what the
// test put there:
//
//   auto board = quillory_testing::kvm::BoardDouble::start({.user = "admin", .password = "pw"});
//   (*board)->set_proof(R"({"proof":{…},"public_key":"…"})");
//   (*board)->set_check(R"({"fps":30})");
//   … the app signs in at (*board)->host() and runs its scripts …
//   EXPECT_EQ(slurp((*board)->record() / "setup.json"), …);
//
// record() files: setup.json (kvm-setup's input), proof-server (kvm-proof's
// argument), enroll-args (kvm-enroll's two arguments, a line each),
// enroll-token (kvm-enroll's input), systemctl.log (every systemctl call).
// The stubs print: kvm-proof the text of set_proof (nothing by default),
// kvm-check that of set_check (nothing by default), systemctl is-active the
// state of set_state ("active" by default).
//
// A route can be made to misbehave with set_reply() (any Reply of the
// account double: garbage, a huge body, no answer), and the certificate
// changed with set_certificate(). Every request is recorded in
// server().requests().
//
// Thread-safety: every member may be called from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/account/account_double.h"
#include "testing/temp_dir.h"

namespace quillory_testing::kvm {

using account::Reply;
using account::Request;

struct BoardOptions {
  std::string user = "admin";
  std::string password = "admin";
  std::string token = "board-token-7Hq";  // what a good login gets
  std::string version = "Pro";            // /api/vm/hardware data.version
  std::string arch = "aarch64";           // /api/vm/info data.arch
  std::optional<std::string> mdns = "kvm-7f3a.local";  // data.mdns; none: left out
  std::uint16_t port = 0;                             // 0: any free port
  bool mic = false;                                   // the virtual microphone at start
  // A folder standing for the board's USB gadget g0: switching the
  // microphone on adds the audio function there and links it, as the
  // board's firmware does.
  std::optional<std::filesystem::path> gadget;
};

// One message of the board's H.264 stream as the double sends it.
struct StreamMessage {
  std::string data;
  bool text = false;
};

// How the stream ends after its messages.
enum class StreamEnd {
  Close,    // a normal WebSocket close
  Drop,     // the connection ends without a close
  Silence,  // nothing more is sent until the double stops
};

// The binary message of one access unit: the frame type, the time stamp in
// microseconds (little-endian) and the unit.
std::string stream_message(std::uint8_t type, std::uint64_t timestamp_us, std::string_view unit);

class BoardDouble {
 public:
  static std::expected<std::unique_ptr<BoardDouble>, std::string> start(BoardOptions options = {});
  ~BoardDouble();

  // "127.0.0.1:<port>", the address the user types.
  std::string host() const;
  account::AccountDouble& server() { return *server_; }
  const std::filesystem::path& record() const { return dir_.path(); }

  void set_proof(std::string text);
  void set_check(std::string text);
  void set_state(std::string word);
  // Answers `method` `path` with `reply` from now on (none: normally again).
  void set_reply(const std::string& method, const std::string& path, std::optional<Reply> reply);
  // Uploads from now on have the first Base64 character after the line
  // "<<'QUILLORY_PAYLOAD'" changed, as a transfer that went wrong would.
  void set_corrupt_payload(bool on);
  // Serves later connections with a new self-signed certificate.
  std::expected<void, std::string> set_certificate();

  // Names of the scripts uploaded and not deleted yet.
  std::vector<std::string> scripts() const;

  // Every opening of the stream from now on gets `messages`, then `end`.
  void set_stream(std::vector<StreamMessage> messages, StreamEnd end = StreamEnd::Close);
  // Openings from now on send their first `n` messages and then wait for
  // release_stream() before the rest, as a board that paces its frames.
  void pause_stream_after(std::size_t n);
  // Lets the waiting openings (and later ones) send the rest.
  void release_stream();
  // The next `n` stream upgrades are refused with HTTP 500.
  void fail_upgrades(int n);
  // The current token stops working; the next sign-in gets a new one.
  void expire_token();
  // The token that a good sign-in gets now.
  std::string token() const;
  bool mic() const;
  // The stream-setting and microphone posts so far: path and body, in order.
  std::vector<std::pair<std::string, std::string>> posts() const;
  // Stream upgrades that got their messages so far.
  int streams() const;

 private:
  struct Gate;
  BoardDouble(BoardOptions options) : options_(std::move(options)) {}
  void install_routes();
  Reply login(const Request& r);
  Reply upload(const Request& r);
  Reply run(const Request& r);
  Reply remove(const Request& r);
  bool authorised(const Request& r) const;
  void install_service_routes();
  Reply stream(const Request& r);
  std::optional<Reply> overridden(const Request& r) const;
  void write_record(const char* name, const std::string& text) const;

  BoardOptions options_;
  TempDir dir_;      // the record and the stubs
  TempDir scripts_;  // uploaded scripts
  TempDir root_;     // the board's /opt and /etc/systemd/system
  mutable std::mutex mu_;  // guards below
  std::map<std::pair<std::string, std::string>, Reply> overrides_;
  std::vector<std::string> names_;
  bool corrupt_ = false;
  std::string token_;  // the current token
  int expired_ = 0;
  bool mic_ = false;
  std::vector<std::pair<std::string, std::string>> posts_;
  std::vector<StreamMessage> messages_;
  StreamEnd end_ = StreamEnd::Close;
  int fail_upgrades_ = 0;
  int streams_ = 0;
  std::size_t pause_after_ = SIZE_MAX;
  std::shared_ptr<Gate> gate_;  // of pause_stream_after; shared with the openings that wait on it
  // Last, so that it goes first: its threads run the routes, which use every
  // member above, and it joins them before any of those is destroyed.
  std::unique_ptr<account::AccountDouble> server_;
};

// The gzip tar that the install script unpacks: quillory-service (the stub
// above), lib/libquillory-stub.so and quillory-kvm.service. Made with tar.
std::expected<std::vector<std::uint8_t>, std::string> stub_package();

// Runs a tool (argv[0] from PATH) with its output and error into one pipe;
// what it wrote, or why it could not run or failed.
std::expected<std::string, std::string> run_tool(const std::vector<std::string>& argv);

}  // namespace quillory_testing::kvm
