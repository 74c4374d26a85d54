#pragma once

// The disk spool of incoming file transfers: every accepted chunk is queued
// to a "file-spool" writer thread of its transfer, which appends it to an
// owner-only spool file; the transfer's DiskChunks remembers where each chunk
// index lies. The app's budgets (state::AppState::spool_budgets) bound how
// many transfers, chunks and bytes all sessions together may spool, and how
// many bytes may wait in the writers' queues.
//
//   files::DiskChunks spool({.budgets = &state.spool_budgets});   // spool_dir()
//   auto put = spool.insert(index, std::move(data));   // never blocks
//   if (!put && put.error().retryable()) …            // queue full: drop the chunk, keep the transfer
//   auto saved = spool.save("report.pdf", bytes);     // on the blocking pool: finalises, then saves
//
// Spool files live in spool_dir(), the owner-only "spool" folder of the
// app's cache directory (a disk, not the RAM-backed runtime directory: the
// budgets allow 8 GiB); what a run leaves there is removed by the first
// spool_dir() of the next run.
//
// Thread-safety: a DiskChunks belongs to one transfer and is used by one
// task at a time (inserts from the receiving session's task; finalising and
// saving, which block on disk I/O and on the writer, from the blocking pool).
// The budgets are atomics changed by compare-and-swap; any thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/proc/proc.h"

namespace quillory::files {

// ---- errors -------------------------------------------------------------------

enum class SpoolErrc : std::uint8_t {
  ChangedLength,     // "retransmitted chunk changed length"
  Finalized,         // "transfer spool is already finalized"
  TooManyTransfers,  // "too many inbound file transfers"
  BudgetExceeded,    // "inbound transfer storage budget exceeded"
  QueueFull,         // "inbound file writer queue is full; resend chunk" (the one retryable error)
  WriterFailed,      // "inbound file writer failed"
  Canceled,          // "transfer canceled"
  MissingSpool,      // "missing transfer spool"
  WriterPanicked,    // "inbound file writer panicked"
  NoFreeName,        // "no free file name"
  Os,                // an error of the operating system: its own text
};

// The fixed text of a kind (empty for Os).
std::string_view spool_errc_text(SpoolErrc kind);

struct SpoolError {
  SpoolErrc kind = SpoolErrc::Os;
  std::error_code os;  // set for Os

  static SpoolError of(SpoolErrc kind) { return {kind, {}}; }
  static SpoolError system(std::error_code ec) { return {SpoolErrc::Os, ec}; }
  // The fixed text, or the operating system's for Os.
  std::string text() const;
  // Only a full writer queue: the chunk is dropped, the transfer goes on.
  bool retryable() const { return kind == SpoolErrc::QueueFull; }
  bool operator==(const SpoolError&) const = default;
};

template <class T>
using SpoolResult = std::expected<T, SpoolError>;

// All of `bytes` to `fd` (core/fsutil's write), its error as an Os one.
SpoolResult<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// ---- budgets ------------------------------------------------------------------

// One counter with its limit. Raised only by a compare-and-swap that checks
// the limit first, so it never passes it; lowered by plain subtraction.
struct Budget {
  explicit Budget(std::uint64_t limit_) : limit(limit_) {}
  // Raises the counter by `n` when it stays at most `limit` (and does not
  // overflow); false, and nothing changed, otherwise.
  bool take(std::uint64_t n);
  void give(std::uint64_t n) { used.fetch_sub(n, std::memory_order_acq_rel); }
  std::uint64_t now() const { return used.load(std::memory_order_acquire); }

  std::atomic<std::uint64_t> used{0};
  std::uint64_t limit;
};

// Transfers that own a spool at once, across every session and both sides.
inline constexpr std::uint64_t kSpoolTransfers = 64;
// Chunks held in spool files at once: their index entries are the memory a
// spool costs besides its queue.
inline constexpr std::uint64_t kSpoolChunks = 2'000'000;
// Bytes held in spool files at once (8 GiB): a disk, not memory.
inline constexpr std::uint64_t kSpoolBytes = std::uint64_t{8} << 30;
// Chunk buffers waiting in the writers' queues (8 MiB): the only content of
// a transfer kept in memory.
inline constexpr std::uint64_t kQueuedSpoolBytes = std::uint64_t{8} << 20;
// Entries of one writer's queue.
inline constexpr std::size_t kSpoolQueue = 256;

// The four budgets. The app has one, its state's, which outlives every
// spool; tests make their own with lower limits.
struct SpoolBudgets {
  Budget SPOOL_TRANSFERS{kSpoolTransfers};
  Budget SPOOL_CHUNKS{kSpoolChunks};
  Budget SPOOL_BYTES{kSpoolBytes};
  Budget QUEUED_SPOOL_BYTES{kQueuedSpoolBytes};

  // Nothing held: every counter at 0.
  bool idle() const;
};

// Where one spool goes: its budgets, which outlive it (none: budgets of its
// own, shared with no other spool), and its folder (empty: spool_dir()).
struct SpoolPlace {
  SpoolBudgets* budgets = nullptr;
  std::filesystem::path dir;
};

// The app's cache directory: dev.quillory.app under XDG_CACHE_HOME, else
// $HOME/.cache, else the system temporary folder. Not made here.
std::filesystem::path cache_dir();

// The owner-only folder "spool" under the app's cache directory
// (dev.quillory.app under XDG_CACHE_HOME, else $HOME/.cache, else the system
// temporary folder), made when missing. The first call of a run removes
// every file left in it by earlier runs. An error when it cannot be made
// private. Blocking; any thread.
std::expected<std::filesystem::path, std::error_code> spool_dir();

// ---- the spool's parts --------------------------------------------------------

// The budget share of one spool: its bytes and chunks, and one transfer slot.
// Shared by the producer and the spool file; the last holder gives it all back.
class SpoolReservation {
 public:
  // Holds a transfer slot the caller has taken from `budgets`.
  explicit SpoolReservation(SpoolBudgets& budgets) : budgets_(budgets) {}
  ~SpoolReservation();
  SpoolReservation(const SpoolReservation&) = delete;
  SpoolReservation& operator=(const SpoolReservation&) = delete;

  void add(std::uint64_t bytes, std::uint64_t chunks);
  void undo(std::uint64_t bytes, std::uint64_t chunks);

 private:
  SpoolBudgets& budgets_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> chunks_{0};
};

// The bytes of one chunk on their way to the writer, holding their share of
// QUEUED_SPOOL_BYTES until they are written or dropped.
class QueuedChunk {
 public:
  QueuedChunk(std::vector<std::uint8_t> data, Budget& queued, std::uint64_t share)
      : data_(std::move(data)), queued_(&queued), share_(share) {}
  QueuedChunk(QueuedChunk&& o) noexcept
      : data_(std::move(o.data_)), queued_(std::exchange(o.queued_, nullptr)), share_(o.share_) {}
  QueuedChunk& operator=(QueuedChunk&&) = delete;
  ~QueuedChunk() {
    if (queued_ != nullptr) queued_->give(share_);
  }
  std::span<const std::uint8_t> bytes() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
  Budget* queued_;
  std::uint64_t share_;
};

// A spool file: owner-only, written through an 8 KiB buffer, read back by
// offset. Dropping it closes and deletes the file and lets its reservation go.
class Spool {
 public:
  // Writes smaller than this are gathered before they reach the file.
  static constexpr std::size_t kBufferSize = 8192;

  // A new file "receive-<16 hex>.part" in `dir`.
  static SpoolResult<Spool> create(const std::filesystem::path& dir, std::shared_ptr<SpoolReservation> reservation);
  Spool(Spool&&) noexcept = default;
  Spool& operator=(Spool&&) noexcept;
  ~Spool();

  SpoolResult<void> append(std::span<const std::uint8_t> bytes);
  SpoolResult<void> flush();
  // Exactly `out.size()` bytes from `offset`; a short file is an error.
  SpoolResult<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  Spool() = default;
  void remove();
  std::filesystem::path path_;
  quillory_base::proc::Fd fd_;
  std::vector<std::uint8_t> buffer_;
  std::shared_ptr<SpoolReservation> reservation_;
};

class SpoolWriter;

// Where one chunk lies in the spool file.
struct DiskChunk {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const DiskChunk&) const = default;
};

// Where a save put its file, and the byte count it was given.
struct Saved {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// ---- the spool of one transfer --------------------------------------------------

class DiskChunks {
 public:
  explicit DiskChunks(SpoolPlace place = {});
  DiskChunks(DiskChunks&&) noexcept;
  DiskChunks& operator=(DiskChunks&&) noexcept;
  // A running writer is cancelled (it deletes its file) and joined: that
  // waits at most for the chunk it is writing. A finalised spool file is
  // deleted.
  ~DiskChunks();

  // Takes chunk `index` without blocking. A repeat with the same length is
  // accepted and changes nothing; with another length ChangedLength. After
  // finalising Finalized. The first chunk starts the writer (TooManyTransfers
  // when 64 spools exist, or the thread's start error). BudgetExceeded past
  // the chunk or byte budget; QueueFull (retryable) past the queue budget or
  // with the writer's queue full; WriterFailed once the writer has ended.
  // On any error nothing of `data` is kept and no budget is held for it.
  SpoolResult<void> insert(std::uint32_t index, std::vector<std::uint8_t> data);

  // Finalises (closes the writer's queue and waits for it to write the rest)
  // and gives the chunks in index order. The writer's error, WriterPanicked,
  // or MissingSpool when a started writer got no chunk. Blocking.
  SpoolResult<std::vector<DiskChunk>> read_chunks();
  // One chunk of the finalised spool into `out` (resized to its length).
  // MissingSpool without a spool file.
  SpoolResult<void> read_chunk(const DiskChunk& chunk, std::vector<std::uint8_t>& out) const;

  // Finalises and saves the chunks in index order as a new file in the
  // received-files folder (save_in with received_dir()). Blocking.
  SpoolResult<Saved> save(std::string_view name, std::uint64_t bytes);
  // The same into `folder`; see save_received_file_chunks_in (save.h).
  SpoolResult<Saved> save_in(const std::filesystem::path& folder, std::string_view name, std::uint64_t bytes);

  // Index → place, in index order.
  const std::map<std::uint32_t, DiskChunk>& chunks() const { return chunks_; }
  // Forgets every index ≥ `first` and returns their total length. Their
  // bytes stay in the file and in the budgets until the spool goes.
  std::uint64_t forget_from(std::uint32_t first);

 private:
  SpoolResult<void> start_writer();
  SpoolBudgets& budgets() const;

  std::unique_ptr<SpoolBudgets> own_budgets_;  // without a place's budgets; outlives the writer and the file
  SpoolPlace place_;
  std::unique_ptr<SpoolWriter> writer_;  // absent before the first chunk and after finalising
  std::optional<Spool> spool_;           // present once the writer has been joined successfully
  bool finalized_ = false;
  std::map<std::uint32_t, DiskChunk> chunks_;
  std::uint64_t next_offset_ = 0;  // bytes handed to the writer so far
};

}  // namespace quillory::files
