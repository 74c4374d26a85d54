#pragma once

// Crash-recovery marker files of the host audio silencing: small owner-only
// files that say what to undo when the process ended without undoing it.
//
//   fsutil::write_private_atomic(path, "alsa_output.pci");   // while armed
//   if (auto saved = audio::marker::take(path)) restore(*saved);
//
// Only a regular file owned by this process's real user counts as a marker:
// one of another user, a link or a directory at the place is left alone.
// Blocking file access; any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace quillory_core::audio::marker {

// True when `path` is a regular file (not followed when a link) owned by the
// real user id.
bool is_own_marker(const std::filesystem::path& path);

// The trimmed text of the marker at `path`, which is then deleted (a failed
// delete is ignored). Nothing, and nothing deleted, when there is no own
// marker there or it cannot be read; nothing (the file deleted) when its text
// is not UTF-8 or blank.
std::optional<std::string> take(const std::filesystem::path& path);

// Deletes the marker at `path`; a missing file or a failure is ignored.
void remove(const std::filesystem::path& path);

// The directory named by `name` in the environment when set and not empty,
// else "/tmp".
std::filesystem::path dir_from_env(const char* name);

}  // namespace quillory_core::audio::marker
