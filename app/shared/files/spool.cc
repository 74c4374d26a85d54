#include "app/shared/files/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "app/shared/files/received_dir.h"
#include "app/shared/files/save.h"
#include "base/log/log.h"
#include "base/rt/thread.h"
#include "base/rt/thread_queue.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "core/fsutil.h"

namespace quillory::files {
namespace {

namespace fsutil = quillory_core::fsutil;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::files");
  return log;
}

// A random spool name already taken is drawn again; this many draws failing
// means something else is wrong with the folder.
constexpr int kNameDraws = 16;

SpoolError last_os_error() { return SpoolError::system(sys::last_error()); }

}  // namespace

std::filesystem::path cache_dir() {
  std::filesystem::path base;
  if (auto xdg = sys::env("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (auto home = sys::env("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".cache";
  } else {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    base = ec ? std::filesystem::path("/tmp") : tmp;
  }
  return base / "dev.quillory.app";
}

namespace {

// Spool files of an earlier run belong to transfers that ended with it.
void remove_leftovers(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code one;
    if (std::filesystem::remove_all(entry.path(), one) > 0) ++removed;
  }
  if (removed > 0) logger()->info("file spool: removed {} files left by an earlier run", removed);
}

}  // namespace

// ---- errors -------------------------------------------------------------------

std::string_view spool_errc_text(SpoolErrc kind) {
  switch (kind) {
    case SpoolErrc::ChangedLength: return "retransmitted chunk changed length";
    case SpoolErrc::Finalized: return "transfer spool is already finalized";
    case SpoolErrc::TooManyTransfers: return "too many inbound file transfers";
    case SpoolErrc::BudgetExceeded: return "inbound transfer storage budget exceeded";
    case SpoolErrc::QueueFull: return "inbound file writer queue is full; resend chunk";
    case SpoolErrc::WriterFailed: return "inbound file writer failed";
    case SpoolErrc::Canceled: return "transfer canceled";
    case SpoolErrc::MissingSpool: return "missing transfer spool";
    case SpoolErrc::WriterPanicked: return "inbound file writer panicked";
    case SpoolErrc::NoFreeName: return "no free file name";
    case SpoolErrc::Os: return "";
  }
  return "";
}

std::string SpoolError::text() const {
  if (kind == SpoolErrc::Os) return os.message();
  return std::string(spool_errc_text(kind));
}

// ---- budgets ------------------------------------------------------------------

bool Budget::take(std::uint64_t n) {
  std::uint64_t now = used.load(std::memory_order_acquire);
  do {
    if (n > limit || now > limit - n) return false;
  } while (!used.compare_exchange_weak(now, now + n, std::memory_order_acq_rel, std::memory_order_acquire));
  return true;
}

bool SpoolBudgets::idle() const {
  return SPOOL_TRANSFERS.now() == 0 && SPOOL_CHUNKS.now() == 0 && SPOOL_BYTES.now() == 0 &&
         QUEUED_SPOOL_BYTES.now() == 0;
}

std::expected<std::filesystem::path, std::error_code> spool_dir() {
  const auto dir = cache_dir() / "spool";
  if (auto made = fsutil::make_private_dir(dir); !made) return std::unexpected(made.error());
  static std::once_flag swept;
  std::call_once(swept, [&] { remove_leftovers(dir); });
  return dir;
}

// ---- the spool's parts --------------------------------------------------------

SpoolReservation::~SpoolReservation() {
  budgets_.SPOOL_BYTES.give(bytes_.load());
  budgets_.SPOOL_CHUNKS.give(chunks_.load());
  budgets_.SPOOL_TRANSFERS.give(1);
}

void SpoolReservation::add(std::uint64_t bytes, std::uint64_t chunks) {
  bytes_.fetch_add(bytes);
  chunks_.fetch_add(chunks);
}

void SpoolReservation::undo(std::uint64_t bytes, std::uint64_t chunks) {
  bytes_.fetch_sub(bytes);
  chunks_.fetch_sub(chunks);
}

SpoolResult<Spool> Spool::create(const std::filesystem::path& dir, std::shared_ptr<SpoolReservation> reservation) {
  for (int draw = 0; draw < kNameDraws; ++draw) {
    auto path = dir / fmt::format("receive-{:016x}.part", fsutil::random_u64());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_os_error());
    }
    Spool s;
    s.path_ = std::move(path);
    s.fd_ = quillory_base::proc::Fd(fd);
    s.buffer_.reserve(kBufferSize);
    s.reservation_ = std::move(reservation);
    return s;
  }
  return std::unexpected(SpoolError::system(std::make_error_code(std::errc::file_exists)));
}

Spool& Spool::operator=(Spool&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
    buffer_ = std::move(o.buffer_);
    reservation_ = std::move(o.reservation_);
  }
  return *this;
}

Spool::~Spool() { remove(); }

void Spool::remove() {
  if (!fd_) return;
  fd_.reset();
  std::error_code ec;
  std::filesystem::remove(path_, ec);  // errors ignored: the next run sweeps the folder
  reservation_.reset();
}

SpoolResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  if (auto wrote = fsutil::write_all(fd, bytes); !wrote) return std::unexpected(SpoolError::system(wrote.error()));
  return {};
}

SpoolResult<void> Spool::append(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= kBufferSize) return write_all(fd_.get(), bytes);  // straight through
  buffer_.assign(bytes.begin(), bytes.end());
  return {};
}

SpoolResult<void> Spool::flush() {
  auto wrote = write_all(fd_.get(), buffer_);
  buffer_.clear();
  return wrote;
}

SpoolResult<void> Spool::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  while (!out.empty()) {
    const ssize_t n = ::pread(fd_.get(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(SpoolError::system(std::make_error_code(std::errc::io_error)));
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// ---- the writer -----------------------------------------------------------------

// What the writer thread hands back when it ends.
struct WriterOutcome {
  std::mutex mu;                          // guards result
  std::optional<SpoolResult<Spool>> result;
  std::atomic<bool> ended{false};         // set before the queue is closed behind it
};

// The producer's handle of a running "file-spool" thread. Dropping it
// cancels the thread and joins it. `dir` empty: spool_dir().
class SpoolWriter {
 public:
  SpoolWriter(std::filesystem::path dir, std::shared_ptr<SpoolReservation> reservation)
      : queue_(std::make_shared<rt::ThreadQueue<QueuedChunk>>(kSpoolQueue)),
        cancel_(std::make_shared<std::atomic<bool>>(false)),
        outcome_(std::make_shared<WriterOutcome>()),
        reservation_(reservation) {
    thread_ = rt::Thread("file-spool", [queue = queue_, cancel = cancel_, outcome = outcome_, dir = std::move(dir),
                                        reservation = std::move(reservation)](std::stop_token stop) mutable {
      run(*queue, *cancel, *outcome, dir, std::move(reservation), stop);
    });
  }
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;
  ~SpoolWriter() {
    if (!thread_.joinable()) return;
    cancel_->store(true);
    queue_->close_sending();
    // ~Thread asks the thread to stop and joins: it notices between chunks.
  }

  SpoolReservation& reservation() { return *reservation_; }
  // Never waits: false when the queue is full or the thread has ended; `gone`
  // tells which.
  bool offer(QueuedChunk chunk, bool& gone) {
    if (queue_->try_send(std::move(chunk))) return true;
    gone = outcome_->ended.load();
    return false;
  }
  // Closes the queue, waits for the rest to be written and takes the result.
  SpoolResult<Spool> finish() {
    queue_->close_sending();
    thread_.join();
    std::lock_guard lock(outcome_->mu);
    if (!outcome_->result) return std::unexpected(SpoolError::of(SpoolErrc::WriterPanicked));
    return std::move(*outcome_->result);
  }

 private:
  static void run(rt::ThreadQueue<QueuedChunk>& queue, std::atomic<bool>& cancel, WriterOutcome& outcome,
                  const std::filesystem::path& dir, std::shared_ptr<SpoolReservation> reservation,
                  std::stop_token stop) {
    SpoolResult<Spool> result = std::unexpected(SpoolError::of(SpoolErrc::WriterPanicked));
    try {
      result = write(queue, cancel, dir, std::move(reservation), stop);
    } catch (const std::exception& e) {
      logger()->error("file spool: the writer failed: {}", e.what());
    }
    {
      std::lock_guard lock(outcome.mu);
      outcome.result = std::move(result);
    }
    outcome.ended.store(true);
    queue.close_receiving();  // chunks still queued go, with their queue budget
  }

  static SpoolResult<Spool> write(rt::ThreadQueue<QueuedChunk>& queue, std::atomic<bool>& cancel,
                                  const std::filesystem::path& dir, std::shared_ptr<SpoolReservation> reservation,
                                  std::stop_token stop) {
    std::optional<Spool> spool;
    while (auto chunk = queue.recv_wait(stop)) {
      if (cancel.load()) return std::unexpected(SpoolError::of(SpoolErrc::Canceled));
      if (!spool) {
        // The folder is found here, not on the session's task: the first
        // call of a run sweeps it.
        std::filesystem::path folder = dir;
        if (folder.empty()) {
          auto found = spool_dir();
          if (!found) return std::unexpected(SpoolError::system(found.error()));
          folder = std::move(*found);
        }
        auto made = Spool::create(folder, reservation);
        if (!made) return std::unexpected(made.error());
        spool.emplace(std::move(*made));
      }
      if (auto put = spool->append(chunk->bytes()); !put) return std::unexpected(put.error());
    }  // each chunk gives its queue budget back as it goes
    if (cancel.load()) return std::unexpected(SpoolError::of(SpoolErrc::Canceled));
    if (!spool) return std::unexpected(SpoolError::of(SpoolErrc::MissingSpool));
    if (auto flushed = spool->flush(); !flushed) return std::unexpected(flushed.error());
    return std::move(*spool);
  }

  std::shared_ptr<rt::ThreadQueue<QueuedChunk>> queue_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::shared_ptr<WriterOutcome> outcome_;
  std::shared_ptr<SpoolReservation> reservation_;
  rt::Thread thread_;  // last: joined before the rest goes
};

// ---- the spool of one transfer --------------------------------------------------

DiskChunks::DiskChunks(SpoolPlace place) : place_(std::move(place)) {
  if (place_.budgets == nullptr) {
    own_budgets_ = std::make_unique<SpoolBudgets>();
    place_.budgets = own_budgets_.get();
  }
}
DiskChunks::DiskChunks(DiskChunks&&) noexcept = default;
DiskChunks& DiskChunks::operator=(DiskChunks&& o) noexcept {
  if (this != &o) {
    { DiskChunks old(std::move(*this)); }  // its writer and file go before the budgets they hold
    own_budgets_ = std::move(o.own_budgets_);
    place_ = std::move(o.place_);
    writer_ = std::move(o.writer_);
    spool_ = std::move(o.spool_);
    finalized_ = o.finalized_;
    chunks_ = std::move(o.chunks_);
    next_offset_ = o.next_offset_;
  }
  return *this;
}
DiskChunks::~DiskChunks() = default;

SpoolBudgets& DiskChunks::budgets() const { return *place_.budgets; }

SpoolResult<void> DiskChunks::start_writer() {
  SpoolBudgets& b = budgets();
  if (!b.SPOOL_TRANSFERS.take(1)) return std::unexpected(SpoolError::of(SpoolErrc::TooManyTransfers));
  auto reservation = std::make_shared<SpoolReservation>(b);  // gives the slot back if the start fails
  try {
    writer_ = std::make_unique<SpoolWriter>(place_.dir, std::move(reservation));
  } catch (const std::system_error& e) {
    return std::unexpected(SpoolError::system(e.code()));
  }
  return {};
}

SpoolResult<void> DiskChunks::insert(std::uint32_t index, std::vector<std::uint8_t> data) {
  // A repeat of a chunk already held.
  if (auto it = chunks_.find(index); it != chunks_.end()) {
    if (it->second.length == data.size()) return {};
    return std::unexpected(SpoolError::of(SpoolErrc::ChangedLength));
  }
  // The writer, started by the first chunk.
  if (!writer_) {
    if (finalized_) return std::unexpected(SpoolError::of(SpoolErrc::Finalized));
    if (auto started = start_writer(); !started) return started;
  }
  // The chunk, byte and queue budgets.
  SpoolBudgets& b = budgets();
  const std::uint64_t length = data.size();
  const std::uint64_t share = data.capacity();
  if (!b.SPOOL_CHUNKS.take(1)) return std::unexpected(SpoolError::of(SpoolErrc::BudgetExceeded));
  if (!b.SPOOL_BYTES.take(length)) {
    b.SPOOL_CHUNKS.give(1);
    return std::unexpected(SpoolError::of(SpoolErrc::BudgetExceeded));
  }
  if (!b.QUEUED_SPOOL_BYTES.take(share)) {
    b.SPOOL_BYTES.give(length);
    b.SPOOL_CHUNKS.give(1);
    return std::unexpected(SpoolError::of(SpoolErrc::QueueFull));
  }
  // The offer to the writer's queue.
  writer_->reservation().add(length, 1);
  bool gone = false;
  if (!writer_->offer(QueuedChunk(std::move(data), b.QUEUED_SPOOL_BYTES, share), gone)) {
    // The refused chunk has given its queue share back already.
    writer_->reservation().undo(length, 1);
    b.SPOOL_BYTES.give(length);
    b.SPOOL_CHUNKS.give(1);
    return std::unexpected(SpoolError::of(gone ? SpoolErrc::WriterFailed : SpoolErrc::QueueFull));
  }
  chunks_.emplace(index, DiskChunk{.offset = next_offset_, .length = length});
  next_offset_ += length;
  return {};
}

SpoolResult<std::vector<DiskChunk>> DiskChunks::read_chunks() {
  if (writer_) {
    auto finished = writer_->finish();
    writer_.reset();
    finalized_ = true;
    if (!finished) return std::unexpected(finished.error());
    spool_.emplace(std::move(*finished));
  }
  finalized_ = true;
  std::vector<DiskChunk> out;
  out.reserve(chunks_.size());
  for (const auto& [index, chunk] : chunks_) out.push_back(chunk);
  return out;
}

SpoolResult<void> DiskChunks::read_chunk(const DiskChunk& chunk, std::vector<std::uint8_t>& out) const {
  if (!spool_) return std::unexpected(SpoolError::of(SpoolErrc::MissingSpool));
  out.resize(chunk.length);
  return spool_->read_at(chunk.offset, out);
}

SpoolResult<Saved> DiskChunks::save(std::string_view name, std::uint64_t bytes) {
  return save_in(received_dir(), name, bytes);
}

SpoolResult<Saved> DiskChunks::save_in(const std::filesystem::path& folder, std::string_view name,
                                       std::uint64_t bytes) {
  return save_received_file_chunks_in(folder, name, *this, bytes);
}

std::uint64_t DiskChunks::forget_from(std::uint32_t first) {
  std::uint64_t removed = 0;
  for (auto it = chunks_.lower_bound(first); it != chunks_.end();) {
    removed += it->second.length;
    it = chunks_.erase(it);
  }
  return removed;
}

}  // namespace quillory::files
