#include "testing/gateways/router_netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/short_names.h"
#include "base/sys/sys.h"
#include "testing/procfs.h"

namespace quillory_testing::gateways {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr const char* kSsdpGroup = "239.255.255.250";
constexpr std::uint16_t kSsdpPort = 1900;
constexpr std::uint16_t kPcpPort = 5351;  // NAT-PMP and PCP

std::string read_all(proc::Fd& fd) {
  return sys::read_to_end(fd.get(), std::numeric_limits<std::size_t>::max()).value_or("");
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f);
}

// Whether a TCP connection to ip:port is accepted now.
bool accepts(const char* ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether the network namespace `pid` is in has a UDP socket bound to `port`
// (/proc/<pid>/net/udp, any local address).
bool udp_bound(pid_t pid, std::uint16_t port) {
  const auto sockets = quillory_testing::udp_sockets(pid);
  return std::ranges::any_of(sockets, [&](const quillory_testing::UdpSocket& s) { return s.port == port; });
}

// Whether a socket in the network namespace `pid` is in has joined multicast
// `group` on `dev` (/proc/<pid>/net/igmp: a line per device, its groups
// below it as the kernel's 32-bit word in hex).
bool multicast_joined(pid_t pid, const std::string& dev, const char* group) {
  in_addr addr{};
  if (::inet_pton(AF_INET, group, &addr) != 1) return false;
  const std::string want = fmt::format("{:08X}", addr.s_addr);
  std::ifstream in(fmt::format("/proc/{}/net/igmp", pid));
  std::string line;
  std::getline(in, line);  // header
  bool on_dev = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
      std::string name;
      fields >> name;
      on_dev = name == dev;
    } else if (on_dev && first == want) {
      return true;
    }
  }
  return false;
}

std::string router_ruleset() {
  return R"(table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    jump miniupnpd
  }
  chain miniupnpd {
  }
}
table inet nat {
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
)";
}

std::string daemon_config(const std::string& dir) {
  return fmt::format(R"(ext_ifname=wan0
listening_ip=rlan0
http_port={}
enable_natpmp=yes
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=3b1c8a2e-0d7e-4a55-9a4f-6f3e2c1d0b9a
lease_file={}/upnp.leases
min_lifetime=120
max_lifetime=86400
upnp_table_name=filter
upnp_nat_table_name=nat
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)",
                     MiniupnpdRouter::kHttpPort, dir);
}

}  // namespace

std::expected<std::string, std::string> run_command(const std::vector<std::string>& argv) {
  proc::Command cmd(argv.at(0));
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()))
      .stdin_from(proc::Stdio::Null)
      .stdout_to(proc::Stdio::Pipe)
      .stderr_to(proc::Stdio::Pipe);
  auto child = proc::spawn(cmd);
  if (!child) return std::unexpected(fmt::format("{}: {}", joined(argv), child.error()));
  const auto out = read_all(child->stdout_pipe());
  const auto err = read_all(child->stderr_pipe());
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  if (!status->success()) return std::unexpected(fmt::format("{}: {} {}", joined(argv), status->to_string(), err));
  return out;
}

std::expected<void, std::string> add_veth_lan(const std::string& dev, const std::string& cidr,
                                              const std::string& gateway) {
  std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", dev, "type", "veth", "peer", "name", dev + "p"},
      {"ip", "link", "set", dev + "p", "up"},
      {"ip", "addr", "add", cidr, "dev", dev},
      {"ip", "link", "set", dev, "up"},
  };
  if (!gateway.empty()) steps.push_back({"ip", "route", "replace", "default", "via", gateway});
  for (const auto& step : steps) {
    if (auto s = run_command(step); !s) return std::unexpected(s.error());
  }
  return {};
}

std::expected<std::unique_ptr<MiniupnpdRouter>, std::string> MiniupnpdRouter::start(const std::string& dir) {
  static std::atomic<int> serial{0};
  if (::access("/usr/sbin/miniupnpd", X_OK) != 0) return std::unexpected(std::string(kNotInstalled));
  std::unique_ptr<MiniupnpdRouter> r(new MiniupnpdRouter());
  r->netns_ = fmt::format("qpm-{}-{}", ::getpid(), serial++);
  r->dir_ = dir;
  if (auto b = r->build(); !b) return std::unexpected(b.error());
  if (auto d = r->start_daemon(); !d) return std::unexpected(d.error() + "\n" + r->daemon_log());
  return r;
}

std::expected<void, std::string> MiniupnpdRouter::build() {
  auto added = run_command({"ip", "netns", "add", netns_});
  if (!added) {
    netns_.clear();  // nothing to delete
    return std::unexpected(added.error());
  }
  const std::string rules = dir_ + "/router.nft";
  if (!write_text(rules, router_ruleset())) return std::unexpected("cannot write " + rules);
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "rlan0", "netns", netns_},
      {"ip", "addr", "add", fmt::format("{}/24", kHostLan), "dev", "lan0"},
      {"ip", "link", "set", "lan0", "up"},
      {"ip", "route", "add", "default", "via", kRouterLan},
      {"ip", "-n", netns_, "link", "set", "lo", "up"},
      {"ip", "-n", netns_, "addr", "add", fmt::format("{}/24", kRouterLan), "dev", "rlan0"},
      {"ip", "-n", netns_, "link", "set", "rlan0", "up"},
      {"ip", "-n", netns_, "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"},
      {"ip", "-n", netns_, "link", "set", "wan1", "up"},
      {"ip", "-n", netns_, "addr", "add", fmt::format("{}/24", kWan), "dev", "wan0"},
      {"ip", "-n", netns_, "link", "set", "wan0", "up"},
      {"ip", "-n", netns_, "route", "add", "default", "via", "100.128.0.1", "dev", "wan0"},
      {"ip", "netns", "exec", netns_, "nft", "-f", rules},
  };
  for (const auto& step : steps) {
    if (auto s = run_command(step); !s) return std::unexpected(s.error());
  }
  return {};
}

std::expected<void, std::string> MiniupnpdRouter::start_daemon() {
  const std::string conf = dir_ + "/miniupnpd.conf";
  if (!write_text(conf, daemon_config(dir_))) return std::unexpected("cannot write " + conf);
  const int log_fd = ::open((dir_ + "/miniupnpd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return std::unexpected("cannot open the daemon log");
  proc::Command cmd("ip");
  cmd.args({"netns", "exec", netns_, "/usr/sbin/miniupnpd", "-d", "-f", conf, "-P", dir_ + "/miniupnpd.pid"})
      .stdin_from(proc::Stdio::Null)
      .pass_fd(log_fd, 1)
      .pass_fd(log_fd, 2)
      .die_with_parent();
  auto child = proc::spawn(cmd);
  ::close(log_fd);
  if (!child) return std::unexpected("miniupnpd: " + child.error());
  daemon_ = std::move(*child);
  const auto give_up = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (auto st = daemon_.try_wait(); st && *st) return std::unexpected("miniupnpd ended: " + (*st)->to_string());
    // miniupnpd listens for HTTP first and only then opens its SSDP and
    // NAT-PMP/PCP sockets: a search or request sent in between meets a closed
    // port, and a client does not search twice. Ready once every socket is
    // there; datagrams sent from then on wait in the socket until it reads
    // them. The `ip` child has become the daemon, so its /proc view is the
    // router's namespace once it has entered it (only that one has rlan0).
    if (multicast_joined(daemon_.pid(), "rlan0", kSsdpGroup) && udp_bound(daemon_.pid(), kSsdpPort) &&
        udp_bound(daemon_.pid(), kPcpPort) && accepts(kRouterLan, kHttpPort))
      return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected("miniupnpd did not open all of its sockets");
}

MiniupnpdRouter::~MiniupnpdRouter() {
  if (daemon_.running()) {
    ::kill(daemon_.pid(), SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < give_up) {
      auto st = daemon_.try_wait();
      if (!st || *st) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (daemon_.running()) {
      (void)daemon_.kill();
      (void)daemon_.wait();
    }
  }
  (void)run_command({"ip", "route", "del", "default", "via", kRouterLan});
  (void)run_command({"ip", "link", "del", "lan0"});
  if (!netns_.empty()) (void)run_command({"ip", "netns", "del", netns_});
}

std::expected<std::string, std::string> MiniupnpdRouter::run_in_router(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", netns_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full);
}

std::expected<std::string, std::string> MiniupnpdRouter::nat_rules() const {
  return run_in_router({"nft", "list", "chain", "inet", "nat", "prerouting_miniupnpd"});
}

std::string MiniupnpdRouter::daemon_log() const {
  std::ifstream f(dir_ + "/miniupnpd.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace quillory_testing::gateways
