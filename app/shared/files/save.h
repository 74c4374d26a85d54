#pragma once

// Saving received files under a free name, and the limiter that bounds how
// many saves run at once.
//
//   auto permit = state.saves.slot();                 // on the session task, never waits
//   if (!permit) report_not_saved();
//   // on the blocking pool, holding the permit:
//   auto saved = spool.save(name, bytes);              // "report (2).pdf" beside the first two
//   auto clip = files::save_received_file("clip.png", png_bytes);
//
// A taken name is never replaced: "name.ext", then "name (1).ext",
// "name (2).ext", …; a name whose only dot is its first character has no
// extension (".bashrc (1)"). Every form fits a folder entry (255 bytes): where
// the number would not fit, the stem is shortened (never inside a character),
// and a longer name is shortened the same way. After kNameTries names the save
// fails with "no free file name". Files are made create-new with default
// permissions; a failed save removes what it made.
//
// Thread-safety: the save functions block (file I/O; call them on the
// blocking pool); a SaveLimiter may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "app/shared/files/spool.h"
#include "base/rt/sync.h"

namespace quillory::files {

// Names tried before a save gives up: a peer that fills a folder with
// "x (n)" files must not make every later save walk them all.
inline constexpr std::size_t kNameTries = 10'000;

// Saves and clipboard hand-overs of finished transfers that may run at once,
// across every session.
inline constexpr std::size_t kSaves = 64;

// The limiter of kSaves permits that every session of an app shares (the
// app's state holds it). A permit stays valid after its limiter has gone.
class SaveLimiter {
 public:
  // A permit, or none when all are taken. Never waits.
  std::optional<quillory_base::rt::Permit> slot() { return saves_.try_acquire(); }
  // Permits free now.
  std::size_t available() const { return saves_.available(); }

 private:
  quillory_base::rt::Semaphore saves_{kSaves};
};

// Finalises `chunks` and copies them in index order into a new file of
// `folder` under a free form of `name`: the final name is reserved empty
// first, the content goes to a temporary ".quillory-<n>.part" beside it (a
// short name of its own, whatever the final name's length), which is flushed
// to disk and renamed over the reservation. Returns the final path and
// `bytes` (the transfer's count). The spool's error, a file-system error or
// NoFreeName; nothing is left behind on failure.
SpoolResult<Saved> save_received_file_chunks_in(const std::filesystem::path& folder, std::string_view name,
                                                DiskChunks& chunks, std::uint64_t bytes);

// `bytes` held in memory as a new file of the received-files folder (or of
// `folder`) under a free form of `name`, written directly. A failed write
// removes the file.
SpoolResult<Saved> save_received_file(std::string_view name, std::span<const std::uint8_t> bytes);
SpoolResult<Saved> save_received_file_in(const std::filesystem::path& folder, std::string_view name,
                                         std::span<const std::uint8_t> bytes);

}  // namespace quillory::files
