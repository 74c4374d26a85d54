#pragma once

// Named network namespaces for tests that need several hosts: namespaces
// with loopback up, veth pairs between them (optionally enslaved to a
// bridge), addresses and routes, all removed again when the topology goes.
// Nothing routed there leaves the machine; call it from a test program that
// runs in a private namespace of its own (NETNS) and as root.
//
//   quillory_testing::Topology topo;
//   const auto a = topo.add_namespace("qva"), b = topo.add_namespace("qvb");
//   topo.veth({a, "eth0", "10.77.7.1/24"}, {b, "eth0", "10.77.7.2/24"});
//   {
//     quillory_testing::InNetns in(b);   // sockets opened here stay in b
//     server = start_server("10.77.7.2");
//   }
//   spawn(topo.exec_argv(a, {"prog", "--flag"}));
//
// Failures throw std::runtime_error with the failing command's reason.
// Thread: one owner; InNetns affects the calling thread only.

#include <string>
#include <vector>

namespace quillory_testing {

// Runs the calling thread inside namespace `name` until destroyed. Sockets
// opened meanwhile stay in that namespace for good; threads started
// meanwhile start in it.
class InNetns {
 public:
  explicit InNetns(const std::string& name);
  ~InNetns();
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;

 private:
  int home_;
};

// One end of a veth pair: the namespace, the device name and its address
// ("10.1.0.2/24"; empty: none). With `master` the end is enslaved to that
// bridge of its namespace instead of getting an address.
struct VethEnd {
  std::string netns;
  std::string dev;
  std::string cidr;
  std::string master;
};

class Topology {
 public:
  Topology() = default;
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // A new namespace named `prefix` + a suffix unique to this process and
  // topology, with loopback up; its name.
  std::string add_namespace(const std::string& prefix);
  // A veth pair between two namespaces, both ends up.
  void veth(const VethEnd& a, const VethEnd& b);
  // A bridge device `dev` in `netns` with address `cidr` (empty: none), up.
  void bridge(const std::string& netns, const std::string& dev, const std::string& cidr);
  // The default route of `netns` through `gateway`.
  void default_route(const std::string& netns, const std::string& gateway);
  // Runs argv inside `netns` to its end; its standard output.
  std::string exec(const std::string& netns, const std::vector<std::string>& argv) const;
  // argv wrapped to run inside `netns` (for a child the caller starts itself).
  static std::vector<std::string> exec_argv(const std::string& netns, const std::vector<std::string>& argv);
  // Removes every namespace made so far (also done on destruction).
  void remove();

 private:
  std::vector<std::string> made_;
};

}  // namespace quillory_testing
