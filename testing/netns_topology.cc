#include "testing/netns_topology.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

#include "testing/gateways/router_netns.h"

namespace quillory_testing {
namespace {

std::string run(const std::vector<std::string>& argv) {
  auto r = gateways::run_command(argv);
  if (!r) throw std::runtime_error(r.error());
  return *r;
}

}  // namespace

InNetns::InNetns(const std::string& name) : home_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
  const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    if (home_ >= 0) ::close(home_);
    throw std::runtime_error("setns " + name);
  }
}

InNetns::~InNetns() {
  (void)::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

Topology::~Topology() { remove(); }

std::string Topology::add_namespace(const std::string& prefix) {
  static std::atomic<int> serial{0};
  const std::string name = fmt::format("{}{}x{}", prefix, ::getpid() % 100000, serial++);
  run({"ip", "netns", "add", name});
  made_.push_back(name);
  run({"ip", "-n", name, "link", "set", "lo", "up"});
  return name;
}

void Topology::veth(const VethEnd& a, const VethEnd& b) {
  run({"ip", "-n", a.netns, "link", "add", a.dev, "type", "veth", "peer", "name", b.dev, "netns", b.netns});
  for (const VethEnd* end : {&a, &b}) {
    if (!end->master.empty()) {
      run({"ip", "-n", end->netns, "link", "set", end->dev, "master", end->master});
    } else if (!end->cidr.empty()) {
      run({"ip", "-n", end->netns, "addr", "add", end->cidr, "dev", end->dev});
    }
    run({"ip", "-n", end->netns, "link", "set", end->dev, "up"});
  }
}

void Topology::bridge(const std::string& netns, const std::string& dev, const std::string& cidr) {
  run({"ip", "-n", netns, "link", "add", dev, "type", "bridge"});
  if (!cidr.empty()) run({"ip", "-n", netns, "addr", "add", cidr, "dev", dev});
  run({"ip", "-n", netns, "link", "set", dev, "up"});
}

void Topology::default_route(const std::string& netns, const std::string& gateway) {
  run({"ip", "-n", netns, "route", "add", "default", "via", gateway});
}

std::string Topology::exec(const std::string& netns, const std::vector<std::string>& argv) const {
  return run(exec_argv(netns, argv));
}

std::vector<std::string> Topology::exec_argv(const std::string& netns, const std::vector<std::string>& argv) {
  std::vector<std::string> out{"ip", "netns", "exec", netns};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void Topology::remove() {
  for (const auto& ns : made_) (void)gateways::run_command({"ip", "netns", "del", ns});
  made_.clear();
}

}  // namespace quillory_testing
