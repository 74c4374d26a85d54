#include "testing/kvm/board_double.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <sys/stat.h>

#include "base/proc/proc.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "testing/account/test_ca.h"
#include "testing/files.h"
#include "testing/locked.h"

namespace quillory_testing::kvm {

namespace {

// The function the firmware adds with the microphone: its playback side
// set, its capture side off, linked into configuration 1.
void add_audio_function(const std::filesystem::path& gadget) {
  std::error_code ec;
  const fs::path function = gadget / "functions/uac2.usb0";
  fs::create_directories(function, ec);
  fs::create_directories(gadget / "configs/c.1", ec);
  for (const auto& [name, value] : {std::pair{"p_chmask", "1"}, {"p_srate", "48000"}, {"p_ssize", "2"},
                                    {"c_chmask", "0"}, {"c_srate", "48000"}, {"c_ssize", "2"}}) {
    std::ofstream(function / name) << value << "\n";
  }
  fs::create_symlink(function, gadget / "configs/c.1/uac2.usb0", ec);
}

// Up to a 24 MiB package as Base64 in a script, and room around it.
constexpr std::size_t kMaxUpload = 40 * 1024 * 1024;

constexpr const char kSystemctl[] = R"(#!/bin/bash
echo "$*" >> "$QUILLORY_BOARD_RECORD/systemctl.log"
if [ "$1" = is-active ]; then
  if [ -f "$QUILLORY_BOARD_RECORD/state" ]; then cat "$QUILLORY_BOARD_RECORD/state"; else echo active; fi
fi
exit 0
)";

constexpr const char kService[] = R"(#!/bin/bash
R="$QUILLORY_BOARD_RECORD"
case "$1" in
  kvm-setup) cat > "$R/setup.json" ;;
  kvm-proof) printf '%s' "$2" > "$R/proof-server"; cat "$R/proof.json" 2>/dev/null ;;
  kvm-check) cat "$R/check.json" 2>/dev/null ;;
  kvm-enroll) printf '%s\n%s\n' "$2" "$3" > "$R/enroll-args"; cat > "$R/enroll-token" ;;
  *) echo "quillory-service: unknown command $1" >&2; exit 2 ;;
esac
)";

constexpr const char kUnit[] = "[Unit]\nDescription=Quillory\n[Service]\nExecStart=/opt/quillory/quillory-service --kvm\n";

// The board's own /opt and /etc/systemd/system (folders of the double,
// kept from one script to the next) over the real ones, then the script.
constexpr const char kSandbox[] =
    "set -e; mount --bind \"$2\" /opt; mount --bind \"$3\" /etc/systemd/system; exec bash \"$1\"";

void write_file(const std::filesystem::path& p, std::string_view text, mode_t mode) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  chmod(p.c_str(), mode);
}

bool safe_name(const std::string& name) {
  return !name.empty() && name[0] != '.' && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

Reply refusal(const char* msg) { return Reply::json({{"code", -1}, {"msg", msg}}); }

std::expected<account::Issued, std::string> self_signed() {
  auto ca = account::TestCa::make("NanoKVM");
  if (!ca) return std::unexpected(ca.error());
  return ca->issue({"localhost"}, {"127.0.0.1"});
}

}  // namespace

// Runs `cmd` with its output and error into one pipe; what it wrote.
static std::expected<std::string, std::string> output_of(proc::Command cmd) {
  int fds[2];
  if (pipe(fds) != 0) return std::unexpected("no pipe");
  cmd.pass_fd(fds[1], 1).pass_fd(fds[1], 2).stdin_from(proc::Stdio::Null);
  auto child = proc::spawn(cmd);
  close(fds[1]);
  proc::Fd out(fds[0]);
  if (!child) return std::unexpected(child.error());
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = read(out.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  if (!status->success()) return std::unexpected(got + status->to_string());
  return got;
}

std::expected<std::string, std::string> run_tool(const std::vector<std::string>& argv) {
  proc::Command cmd(argv.at(0));
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  return output_of(std::move(cmd));
}

std::expected<std::unique_ptr<BoardDouble>, std::string> BoardDouble::start(BoardOptions options) {
  std::unique_ptr<BoardDouble> d(new BoardDouble(std::move(options)));
  auto certificate = self_signed();
  if (!certificate) return std::unexpected(certificate.error());
  d->token_ = d->options_.token;
  d->mic_ = d->options_.mic;
  auto server = account::AccountDouble::start({.port = d->options_.port,
                                               .https = true,
                                               .certificate = std::move(*certificate),
                                               .max_request_body = kMaxUpload});
  if (!server) return std::unexpected(server.error());
  d->server_ = std::move(*server);
  write_file(d->dir_.path() / "bin" / "systemctl", kSystemctl, 0755);
  std::filesystem::create_directories(d->root_.path() / "opt");
  std::filesystem::create_directories(d->root_.path() / "systemd");
  d->install_routes();
  return d;
}

std::string BoardDouble::host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

void BoardDouble::write_record(const char* name, const std::string& text) const {
  write_file(dir_.path() / name, text, 0644);
}
void BoardDouble::set_proof(std::string text) { write_record("proof.json", text); }
void BoardDouble::set_check(std::string text) { write_record("check.json", text); }
void BoardDouble::set_state(std::string word) { write_record("state", word + "\n"); }

void BoardDouble::set_reply(const std::string& method, const std::string& path, std::optional<Reply> reply) {
  std::lock_guard lock(mu_);
  if (reply) {
    overrides_.insert_or_assign({method, path}, std::move(*reply));
  } else {
    overrides_.erase({method, path});
  }
}

std::expected<void, std::string> BoardDouble::set_certificate() {
  auto certificate = self_signed();
  if (!certificate) return std::unexpected(certificate.error());
  return server_->set_certificate(*certificate);
}

void BoardDouble::set_corrupt_payload(bool on) { set_locked(mu_, corrupt_, on); }

std::vector<std::string> BoardDouble::scripts() const { return copy_locked(mu_, names_); }

std::optional<Reply> BoardDouble::overridden(const Request& r) const {
  std::lock_guard lock(mu_);
  auto it = overrides_.find({r.method, r.path});
  if (it == overrides_.end()) return std::nullopt;
  return it->second;
}

bool BoardDouble::authorised(const Request& r) const { return r.bearer() == token(); }

std::string BoardDouble::token() const { return copy_locked(mu_, token_); }

void BoardDouble::expire_token() {
  std::lock_guard lock(mu_);
  token_ = options_.token + "-" + std::to_string(++expired_);
}

bool BoardDouble::mic() const { return copy_locked(mu_, mic_); }

std::vector<std::pair<std::string, std::string>> BoardDouble::posts() const {
  return copy_locked(mu_, posts_);
}

int BoardDouble::streams() const { return copy_locked(mu_, streams_); }

void BoardDouble::set_stream(std::vector<StreamMessage> messages, StreamEnd end) {
  std::lock_guard lock(mu_);
  messages_ = std::move(messages);
  end_ = end;
}

struct BoardDouble::Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

BoardDouble::~BoardDouble() {
  // A paused opening must end before the server joins its thread.
  release_stream();
}

void BoardDouble::pause_stream_after(std::size_t n) {
  std::lock_guard lock(mu_);
  pause_after_ = n;
  gate_ = std::make_shared<Gate>();
}

void BoardDouble::release_stream() {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mu_);
    gate = gate_;
  }
  if (gate) gate->release();
}

void BoardDouble::fail_upgrades(int n) { set_locked(mu_, fail_upgrades_, n); }

std::string stream_message(std::uint8_t type, std::uint64_t timestamp_us, std::string_view unit) {
  std::string m(1, static_cast<char>(type));
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<char>((timestamp_us >> (8 * i)) & 0xff));
  m.append(unit);
  return m;
}

void BoardDouble::install_service_routes() {
  auto setting = [this](const Request& r) {
    if (auto o = overridden(r)) return *o;
    if (!authorised(r)) return Reply::error(401, "unauthorized");
    std::lock_guard lock(mu_);
    posts_.emplace_back(r.path, r.body);
    return Reply::json({{"code", 0}, {"msg", "success"}});
  };
  for (const char* path : {"/api/stream/rate-control", "/api/stream/quality", "/api/stream/fps"})
    server_->route("POST", path, setting);
  server_->route("GET", "/api/vm/device/virtual", [this](const Request& r) {
    if (auto o = overridden(r)) return *o;
    if (!authorised(r)) return Reply::error(401, "unauthorized");
    return Reply::json({{"code", 0}, {"msg", "success"}, {"data", {{"isMicEnabled", mic()}}}});
  });
  server_->route("POST", "/api/vm/device/virtual", [this](const Request& r) {
    if (auto o = overridden(r)) return *o;
    if (!authorised(r)) return Reply::error(401, "unauthorized");
    auto body = r.json();
    std::lock_guard lock(mu_);
    posts_.emplace_back(r.path, r.body);
    if (!body || !body->is_object() || body->value("device", "") != "mic") return refusal("unknown device");
    mic_ = !mic_;
    if (mic_ && options_.gadget) add_audio_function(*options_.gadget);
    return Reply::json({{"code", 0}, {"msg", "success"}});
  });
  server_->route("GET", "/api/stream/h264/direct", [this](const Request& r) { return stream(r); });
}

Reply BoardDouble::stream(const Request& r) {
  if (auto o = overridden(r)) return *o;
  std::lock_guard lock(mu_);
  if (fail_upgrades_ > 0) {
    --fail_upgrades_;
    return Reply::error(500, "encoder busy");
  }
  const auto cookie = r.headers.find("cookie");
  if (cookie == r.headers.end() || cookie->second != "nano-kvm-token=" + token_) return Reply::error(401, "unauthorized");
  ++streams_;
  return Reply::upgrade([messages = messages_, end = end_, pause = pause_after_, gate = gate_](account::WsPeer& peer) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i == pause && gate) gate->wait();
      const auto& m = messages[i];
      if (!(m.text ? peer.send(m.data) : peer.send_binary(m.data))) return;
    }
    if (end == StreamEnd::Close) peer.close();
    if (end == StreamEnd::Silence) peer.hold();
  });
}

void BoardDouble::install_routes() {
  auto route = [this](const char* method, const char* path, Reply (BoardDouble::*handler)(const Request&)) {
    server_->route(method, path, [this, handler](const Request& r) {
      if (auto o = overridden(r)) return *o;
      return (this->*handler)(r);
    });
  };
  route("POST", "/api/auth/login", &BoardDouble::login);
  install_service_routes();
  server_->route("GET", "/api/vm/hardware", [this](const Request& r) {
    if (auto o = overridden(r)) return *o;
    if (!authorised(r)) return refusal("unauthorized");
    return Reply::json({{"code", 0}, {"msg", "success"}, {"data", {{"version", options_.version}}}});
  });
  server_->route("GET", "/api/vm/info", [this](const Request& r) {
    if (auto o = overridden(r)) return *o;
    if (!authorised(r)) return refusal("unauthorized");
    json::Value data = {{"arch", options_.arch}};
    if (options_.mdns) data["mdns"] = *options_.mdns;
    return Reply::json({{"code", 0}, {"msg", "success"}, {"data", data}});
  });
  route("POST", "/api/vm/script/upload", &BoardDouble::upload);
  route("POST", "/api/vm/script/run", &BoardDouble::run);
  route("DELETE", "/api/vm/script", &BoardDouble::remove);
}

Reply BoardDouble::login(const Request& r) {
  auto body = r.json();
  if (!body || !body->is_object()) return refusal("bad request");
  if (body->value("username", "") != options_.user || body->value("password", "") != options_.password)
    return refusal("invalid username or password");
  return Reply::json({{"code", 0}, {"msg", "success"}, {"data", {{"token", token()}}}});
}

Reply BoardDouble::upload(const Request& r) {
  if (!authorised(r)) return refusal("unauthorized");
  const auto type = r.headers.find("content-type");
  const std::string prefix = "multipart/form-data; boundary=";
  if (type == r.headers.end() || !type->second.starts_with(prefix)) return refusal("not a form");
  const std::string boundary = type->second.substr(prefix.size());
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  const std::string end = "\r\n--" + boundary + "--\r\n";
  if (!r.body.starts_with(head) || !r.body.ends_with(end)) return refusal("bad form");
  const auto name_end = r.body.find('"', head.size());
  const auto content = r.body.find("\r\n\r\n", head.size());
  if (name_end == std::string::npos || content == std::string::npos) return refusal("bad form");
  const std::string name = r.body.substr(head.size(), name_end - head.size());
  if (!safe_name(name)) return refusal("bad file name");
  const std::size_t from = content + 4;
  if (from > r.body.size() - end.size()) return refusal("bad form");
  std::string script = r.body.substr(from, r.body.size() - end.size() - from);
  std::lock_guard lock(mu_);
  if (corrupt_) {
    const std::string mark = "<<'QUILLORY_PAYLOAD'\n";
    if (auto at = script.find(mark); at != std::string::npos && at + mark.size() < script.size()) {
      char& c = script[at + mark.size()];
      c = c == 'A' ? 'B' : 'A';
    }
  }
  write_file(scripts_.path() / name, script, 0755);
  names_.push_back(name);
  return Reply::json({{"code", 0}, {"msg", "success"}});
}

Reply BoardDouble::run(const Request& r) {
  if (!authorised(r)) return refusal("unauthorized");
  auto body = r.json();
  const std::string name = body && body->is_object() ? body->value("name", "") : "";
  if (!safe_name(name) || !std::filesystem::exists(scripts_.path() / name)) return refusal("no such script");
  proc::Command cmd("unshare");
  cmd.args({"--mount", "--propagation", "private", "--", "bash", "-c", kSandbox, "board",
            (scripts_.path() / name).string(), (root_.path() / "opt").string(),
            (root_.path() / "systemd").string()});
  const auto path = quillory_base::sys::env("PATH");
  cmd.env("PATH", (dir_.path() / "bin").string() + ":" + std::string(path.value_or("/usr/bin:/bin")));
  cmd.env("QUILLORY_BOARD_RECORD", dir_.path().string());
  auto log = output_of(std::move(cmd));
  if (!log) return refusal(log.error().c_str());
  return Reply::json({{"code", 0}, {"msg", "success"}, {"data", {{"log", *log}}}});
}

Reply BoardDouble::remove(const Request& r) {
  if (!authorised(r)) return refusal("unauthorized");
  auto body = r.json();
  const std::string name = body && body->is_object() ? body->value("name", "") : "";
  if (!safe_name(name)) return refusal("bad file name");
  std::filesystem::remove(scripts_.path() / name);
  std::lock_guard lock(mu_);
  std::erase(names_, name);
  return Reply::json({{"code", 0}, {"msg", "success"}});
}

std::expected<std::vector<std::uint8_t>, std::string> stub_package() {
  TempDir tree;
  write_file(tree.path() / "quillory-service", kService, 0700);
  write_file(tree.path() / "lib" / "libquillory-stub.so", "stub", 0600);
  write_file(tree.path() / "quillory-kvm.service", kUnit, 0600);
  const auto out = tree.path() / "p.tgz";
  proc::Command tar("tar");
  tar.args({"-czf", out.string(), "-C", tree.path().string(), "quillory-service", "lib", "quillory-kvm.service"});
  if (auto made = output_of(std::move(tar)); !made) return std::unexpected("tar: " + made.error());
  const std::string bytes = slurp(out);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace quillory_testing::kvm
