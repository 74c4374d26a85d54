#pragma once

// Network isolation for tests: no packet of a test leaves the machine.
//
// Test programs declared with NETNS in quillory_test() start in main() by
// calling enter_private_netns(), so every socket they open lives in a fresh
// network namespace that has only loopback, and it is up.
//
//   if (auto r = quillory_testing::enter_private_netns(); !r) die(r.error());
//
// For a child program, isolated_command() wraps an argument vector so it runs
// in a namespace of its own.

#include <expected>
#include <string>
#include <vector>

namespace quillory_testing {

// Moves the calling thread (and every thread it starts later) into a new
// network namespace and brings `lo` up. Call before any other thread exists.
// As an unprivileged user it first enters a new user namespace mapped to
// itself. Returns the reason on failure.
std::expected<void, std::string> enter_private_netns();

// Brings the loopback interface of the current namespace up.
std::expected<void, std::string> loopback_up();

// Flags loopback for multicast and routes 224.0.0.0/4 to it, so multicast
// groups can be joined and heard in a namespace that has only loopback.
std::expected<void, std::string> route_multicast_on_loopback();

// `argv` run through `unshare --net` with loopback brought up first.
std::vector<std::string> isolated_command(const std::vector<std::string>& argv);

}  // namespace quillory_testing
