#pragma once

// Owner-only files that are written atomically: settings, caches and keys that
// no other user may read at any moment, that a reader never sees half written,
// and that a crash leaves either old or complete.
//
//   namespace fsutil = quillory_core::fsutil;
//   if (auto r = fsutil::write_private_atomic(dir / "config.json", text); !r)
//     log->warn("save: {}", r.error().message());
//
//   auto made = fsutil::create_private_new(dir / "identity.key", key_bytes);
//   if (!made && made.error() == std::errc::file_exists) { /* someone else made it: read theirs */ }
//
// Every write goes first to a fresh temporary file beside the target, named
// "." + base + "." + pid + "." + 16 lower-case hex digits + ".tmp", created
// exclusively with mode 0600 (the umask can only remove bits), fully written
// and fsync'd; the final rename or hard link therefore never crosses file
// systems. Missing parent directories are made with 0777 less the umask.
//
// Errors are the operating system's, passed through unchanged as
// std::error_code in the system category; nothing here adds texts. A failed
// call leaves the target as it was and no temporary file behind.
//
// No state, no locks: every function is blocking file-system work and may be
// called from any thread, concurrently, also on one target.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace quillory_core::fsutil {

using Bytes = std::span<const std::uint8_t>;

// 64 bits from the kernel's CSPRNG, for names others cannot guess; any thread.
std::uint64_t random_u64();

// The temporary name used for `target` by this process with the random
// number `random`, without the directory: ".config.json.4242.00c0ffee12345678.tmp".
// Bytes of the final component that are not UTF-8 become U+FFFD; a path
// without a final component uses "file".
std::string temp_name(const std::filesystem::path& target, std::uint64_t random);

// Writes `bytes` to a new owner-only temporary file in the target's directory
// (making missing parents first), flushes it to disk and returns its path.
// On failure nothing is left behind, apart from parent directories already made.
std::expected<std::filesystem::path, std::error_code> write_temp(const std::filesystem::path& target,
                                                                 Bytes bytes);

// Replaces or creates `target` in one step with an owner-only file holding
// `bytes`, then flushes the directory. Whatever was at the target (any mode,
// any owner, a symbolic link — the link itself is replaced, never followed) is
// replaced. Refuses with the OS error when the target is a directory, the
// directory is read-only, the disk is full, …; the target then stays as it was.
std::expected<void, std::error_code> write_private_atomic(const std::filesystem::path& target, Bytes bytes);
std::expected<void, std::error_code> write_private_atomic(const std::filesystem::path& target,
                                                          std::string_view bytes);

// write_private_atomic through the temporary file `temp` (in the target's
// directory; whatever is at that name is removed first) instead of a fresh
// random name, for files whose temporary name is part of their format. A
// failure before the rename leaves `temp` removed and the target as it was.
std::expected<void, std::error_code> write_private_atomic_via(const std::filesystem::path& target,
                                                              const std::filesystem::path& temp,
                                                              std::string_view bytes);

// Creates `target` holding `bytes`, owner-only, only if nothing exists at that
// name yet (a dangling symbolic link counts as existing). An existing target is
// never touched: the result is then an error equal to std::errc::file_exists.
// Of several processes racing on one target exactly one succeeds.
std::expected<void, std::error_code> create_private_new(const std::filesystem::path& target, Bytes bytes);
std::expected<void, std::error_code> create_private_new(const std::filesystem::path& target,
                                                        std::string_view bytes);

// Clears the group and other permission bits of an existing file (following
// symbolic links), keeping the owner's bits and setuid/setgid/sticky: 0644
// becomes 0600, 0755 becomes 0700. Every failure is silent.
void restrict_to_owner(const std::filesystem::path& path);

// Makes `dir` an owner-only directory: missing parents with 0777 less the
// umask, `dir` itself with 0700; a directory already there (or a symbolic link
// to one) keeps its content and loses its group and other bits, as
// restrict_to_owner. Errors: the OS error of making a parent or `dir`, and
// std::errc::not_a_directory when something else holds the name.
std::expected<void, std::error_code> make_private_dir(const std::filesystem::path& dir);

// restrict_to_owner for `dir` and everything below it; symbolic links inside
// are neither followed nor changed. Every failure is silent.
void restrict_tree_to_owner(const std::filesystem::path& dir);

// Where move_aside keeps a file: `target` with this appended.
inline constexpr std::string_view kAsideSuffix = ".bad";

// Keeps a file that a save is about to replace because it no longer reads:
// renames `target` in one step to `target` + ".bad" beside it (replacing an
// earlier one of that name; a symbolic link is moved itself, never followed),
// then clears the group and other bits of what is there now (as
// restrict_to_owner). Returns the new path. On failure (nothing at `target`, a
// non-empty directory at the ".bad" name, a read-only directory, …) the result
// is the rename's OS error and `target` stays as it was. Logs nothing: the
// caller says what it moved, with its own texts.
std::expected<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& target);

// Writes all of `bytes` to `fd`, going on after short writes and EINTR.
std::expected<void, std::error_code> write_all(int fd, Bytes bytes);

// Flushes the directory holding `target` ("." for a bare file name) to disk.
// Every failure is silent.
void sync_dir(const std::filesystem::path& target);

}  // namespace quillory_core::fsutil
