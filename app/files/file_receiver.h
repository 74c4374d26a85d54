#pragma once

// The incoming file transfers of one session, kept by transfer id, the
// process-wide save slots that bound concurrent saves, and the save of a
// finished transfer. Used by the viewer's play loop and the host's data
// handlers alike. A small stand-in for the file-transfer module: chunks are
// held in memory, progress is due every kProgressStep bytes and at the last
// byte, and a transfer whose chunks are still missing after kMaxRounds
// requests is handed over as incomplete.
//
//   files::FileReceiver rx;
//   auto b = rx.begin(msg);                    // reply to send, announce or not
//   auto c = rx.chunk(std::move(chunk));       // failed, or a reply
//   auto e = rx.end(id);                       // Unknown / Missing / ReceivedTransfer
//   if (auto slot = files::save_slot()) files::save_received(dir, transfer);
//
// FileReceiver is not thread-safe (owned by the session's receive loop);
// save_slot and save_received may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/service/data_msg.h"

namespace quillory::files {

namespace wire = quillory_core::service::wire;

// A finished transfer: its name, announced size and the chunks by index.
struct ReceivedTransfer {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t chunks_announced = 0;
  std::map<std::uint32_t, std::vector<std::uint8_t>> chunks;

  // All announced bytes arrived and the chunks are exactly 0, 1, 2, … with no gap.
  bool complete() const;
  // The chunks in index order, one buffer.
  std::vector<std::uint8_t> bytes() const;
};

class FileReceiver {
 public:
  // Bytes between two progress reports of one transfer.
  static constexpr std::uint64_t kProgressStep = 1 << 20;
  // Requests for missing chunks before a transfer is handed over as it is.
  static constexpr std::uint32_t kMaxRounds = 3;
  // Upper bound of the bytes one transfer may announce (held in memory).
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 30;

  struct Began {
    std::optional<wire::DataMsg> reply;
    bool announce = false;
  };
  struct Chunked {
    std::optional<std::string> failed;  // the transfer's name when it failed
    std::optional<wire::DataMsg> reply;
  };
  struct Unknown {};
  struct Missing {
    std::vector<std::uint32_t> chunks;
    std::uint32_t round = 0;
  };
  using Ended = std::variant<Unknown, Missing, ReceivedTransfer>;

  // A new transfer (a repeated id starts over). Announce: the size is within
  // kMaxBytes; an oversized one is refused and not kept.
  Began begin(const wire::data::FileBegin& m);
  // Keeps a chunk of a known transfer; a chunk index outside the announced
  // count or bytes beyond the announced size fail the transfer (it is dropped).
  Chunked chunk(wire::data::FileChunk m);
  // Announced bytes of a transfer, if known and not 0.
  std::optional<std::uint64_t> announced_bytes(std::uint32_t id) const;
  // (received, total) when a progress report is due since the last one.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> progress_due(std::uint32_t id);
  Ended end(std::uint32_t id);
  std::string name_of(std::uint32_t id) const;
  std::size_t open() const { return open_.size(); }

 private:
  struct Open {
    ReceivedTransfer t;
    std::uint64_t received = 0;
    std::uint64_t reported = 0;
    std::uint32_t round = 0;
  };
  std::map<std::uint32_t, Open> open_;
};

// Concurrent saves of received files (process-wide).
inline constexpr std::size_t kSaveSlots = 4;

// One taken save slot; released when dropped.
class SaveSlot {
 public:
  explicit SaveSlot(std::shared_ptr<void> token) : token_(std::move(token)) {}

 private:
  std::shared_ptr<void> token_;
};

// Takes a save slot without waiting; none when all kSaveSlots are taken.
std::optional<SaveSlot> save_slot();

// The final component of a name from the peer when it is a usable file name
// (not empty, not "." or "..", no NUL); none otherwise.
std::optional<std::string> safe_file_name(std::string_view name);

// Writes a finished transfer as a new file under `dir` (made if missing),
// named by the final component of its name and never replacing a file:
// "name", then "name (1)", "name (2)", …; the path written, or none for an
// empty `dir`, an unusable name or a failed write (a partly written file is
// removed). Blocking.
std::optional<std::string> save_received(const std::filesystem::path& dir, const ReceivedTransfer& t);

}  // namespace quillory::files
