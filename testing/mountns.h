#pragma once

// File-system isolation for tests: a private mount namespace in which a test
// puts empty file systems and files of its own over system paths (/run,
// /var/lib/…, /etc/group) without writing anything outside it.
//
//   if (auto r = quillory_testing::enter_private_mountns(); !r) FAIL() << r.error();
//   ASSERT_TRUE(quillory_testing::mount_tmpfs("/run"));
//   ASSERT_TRUE(quillory_testing::place_file("/etc/quillory/service.conf", "allow_exe=/x\n"));
//
// Only the calling thread enters the namespace, with the threads and child
// processes it starts afterwards (fork from that thread, never from a pool
// thread started before). Must run as root (tests here do). A fresh tmpfs
// over /tmp comes with it, so temporary files of the test stay inside too;
// the source and build trees and the test program's own folder stay visible
// through it when they lie under /tmp (a clone there is common).
//
// A path that does not exist yet is made in a "shadow" of its nearest
// existing ancestor: a tmpfs over that directory holding symbolic links to
// the real entries (reachable through a bind mount under /tmp), so the rest
// of the directory still reads as before and nothing real is changed.
// Not thread-safe: call from the test's main thread.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory_testing {

// The folders a test program runs from: its own, and the source and build
// trees it was built from.
std::vector<std::filesystem::path> program_trees();

// unshare(CLONE_NEWNS) for the calling thread, all mounts made private (none
// propagates back), and a fresh tmpfs over /tmp through which each folder of
// `keep` that lies under /tmp is the real one (bind-mounted at its own path,
// the folders above it made with their real modes and owners).
std::expected<void, std::string> enter_private_mountns(const std::vector<std::filesystem::path>& keep = program_trees());

// An empty tmpfs of mode `mode` over `dir` (made first when missing),
// holding at most `size` bytes when given (a full disk for a test). As over
// /tmp, each folder of `keep` that lies under `dir` stays the real one, so
// a tmpfs over a parent of a clone (/var/lib, /run, …) still lets the test
// run its programs.
std::expected<void, std::string> mount_tmpfs(const std::filesystem::path& dir, mode_t mode = 0755,
                                             std::optional<std::uint64_t> size = std::nullopt,
                                             const std::vector<std::filesystem::path>& keep = program_trees());

// A file holding `contents` with mode `mode` (owner: the caller) at `path`:
// over an existing file a bind-mounted copy, elsewhere a new file (missing
// directories made as above). Placing the same path again rewrites the
// placed file.
std::expected<void, std::string> place_file(const std::filesystem::path& path, std::string_view contents,
                                            mode_t mode = 0644);

}  // namespace quillory_testing
