// quillory-relay-double: the relay double as a program, for manual runs inside
// a network namespace (`unshare --net`).
//
//   quillory-relay-double --listen 127.0.0.1:4900 --auth password --password secret
//
// Prints "listening <address>:<port>" once bound, then serves until SIGINT or
// SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/relay/relay_double.h"

namespace relay = quillory_testing::relay;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quillory-relay-double [--listen ADDR:PORT] [--auth open|key|password|key-proof|totp]\n"
               "       [--relay-key K] [--password P] [--totp CODE] [--first-id N] [--refuse-v6]\n"
               "       [--silent] [--always-challenge] [--duplicate] [--relay-drop-every N]\n");
  return 2;
}

std::optional<relay::Endpoint> parse_endpoint(std::string_view s) {
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(s.substr(0, colon));
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return relay::Endpoint(addr, static_cast<std::uint16_t>(std::strtoul(std::string(s.substr(colon + 1)).c_str(), nullptr, 10)));
}

std::optional<relay::AuthMode> parse_auth(std::string_view s) {
  if (s == "open") return relay::AuthMode::Open;
  if (s == "key") return relay::AuthMode::KeyOnly;
  if (s == "password") return relay::AuthMode::Password;
  if (s == "key-proof") return relay::AuthMode::KeyProof;
  if (s == "totp") return relay::AuthMode::Totp;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  relay::RelayOptions options;
  bool refuse_v6 = false, silent = false, always_challenge = false, duplicate = false;
  std::uint32_t drop_every = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto take = [&]() -> const char* { return value ? (++i, value) : nullptr; };
    if (arg == "--listen") {
      const char* v = take();
      auto e = v ? parse_endpoint(v) : std::nullopt;
      if (!e) return usage();
      options.listen = *e;
    } else if (arg == "--auth") {
      const char* v = take();
      auto m = v ? parse_auth(v) : std::nullopt;
      if (!m) return usage();
      options.auth = *m;
    } else if (arg == "--relay-key" || arg == "--password" || arg == "--totp" || arg == "--first-id" ||
               arg == "--relay-drop-every") {
      const char* v = take();
      if (!v) return usage();
      if (arg == "--relay-key") options.relay_key = v;
      if (arg == "--password") options.password = v;
      if (arg == "--totp") options.totp = v;
      if (arg == "--first-id") options.first_id = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
      if (arg == "--relay-drop-every") drop_every = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (arg == "--refuse-v6") {
      refuse_v6 = true;
    } else if (arg == "--silent") {
      silent = true;
    } else if (arg == "--always-challenge") {
      always_challenge = true;
    } else if (arg == "--duplicate") {
      duplicate = true;
    } else {
      return usage();
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the serving thread starts

  auto started = relay::RelayDouble::start(options);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  auto& r = **started;
  r.set_refuse_v6(refuse_v6);
  r.set_silent(silent);
  r.set_always_challenge(always_challenge);
  r.set_duplicate_rendezvous(duplicate);
  r.set_relay_drop_every(drop_every);
  std::printf("listening %s:%u\n", r.addr().address().to_string().c_str(), r.addr().port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
