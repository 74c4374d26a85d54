#pragma once

// Sending one file, or one byte buffer, to the peer of a session, in either
// direction. A transfer announces itself with FileBegin, streams numbered
// chunks and closes with FileEnd sent twice. A receiver that acknowledges
// the announcement (FileAck) within kProbeWaits gets fast mode: 1,191-byte
// chunks as binary frames, paced and windowed by Flow, with selective
// retransmission; one that never acknowledges gets legacy mode: 2,048-byte
// JSON FileChunk messages, kLegacyBurst at a time with kLegacyPause between,
// no retransmission of its own (the receiver's FileResend asks for what it
// lacks). Every sent file is remembered for kRemember so that a FileResend
// after FileEnd can be answered.
//
//   file_send::Service sends;                            // the app's one, or a test's own
//   auto [tx, …] = …;                                    // the session's data sender
//   bool ok = co_await sends.send_bytes("notes.txt", bytes, tx);
//   bool ok = co_await sends.send_path(path, tx);        // opened once, that descriptor serves resends
//   bool ok = co_await sends.send_open(name, file, tx, [](const file_send::Delivered& d) { … });
//   sends.on_ack(tx, ack.id, ack.got, ack.high, ack.missing);    // from the session's handler
//   rt::spawn(ex, sends.resend(tx, r.id, r.missing), "file-resend");
//
// A Service holds the routes of the running transfers' acknowledgements and
// the files remembered for resends: acknowledgements and resend requests
// reach only the transfers of the same Service, so every side that sends
// and the session handlers that hear the answers share one (the app's is
// AppState::file_sends). Its coroutines use it until they end: it must
// outlive the runtime they run on.
//
// Every answer is true only when the receiver said it holds every chunk (a
// FileAck whose `got` is the chunk count) and the transfer ran to its FileEnd,
// false otherwise. In legacy mode that word comes after the ends: the
// transfer waits for it, sending FileEnd again after each kConfirmRepeat
// without an acknowledgement (FileBegin too while it heard none at all), and
// fails after kNoAckLimit without one, also against a receiver that never
// acknowledges. A transfer that fails while streaming sends nothing more (no
// FileEnd), so the receiver reports it failed after its idle limit.
// Refusals: an id the same Service is sending already (nothing sent, nothing
// logged); a chunk count beyond u32; a closed session queue; a source
// that cannot be opened or read, or that changed size during the send (a
// short read of a chunk, or fstat giving another size: the receiver must
// never save a truncated file as complete); in fast mode kNoAckLimit without
// an acknowledgement, in legacy mode kNoAckLimit after the ends without one
// ("file send: no ack from the receiver, stop").
// Acknowledgements and resend requests are honoured only from the session
// that feeds the transfer's data sender; another session's are logged
// ("file send: an ack from another session, ignored", "file send: a resend
// request from another session, ignored") and ignored.
//
// Thread-safety: the coroutines run on the runtime, each transfer and each
// resend a task of its own; on_ack is synchronous and never waits (it only
// pushes onto the transfer's unbounded queue). A Service's two tables each
// have one leaf mutex, held for short steps only. Log target
// quillory_app::file_send.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shared/file_send/flow.h"
#include "base/proc/proc.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "core/service/data_msg.h"

namespace quillory::file_send {

namespace wire = quillory_core::service::wire;
using DataSender = quillory_base::rt::Sender<wire::DataMsg>;
using WeakDataSender = quillory_base::rt::WeakSender<wire::DataMsg>;

inline constexpr std::uint64_t kFastChunk = Flow::kChunkBytes;
inline constexpr std::uint64_t kLegacyChunk = wire::data::kSlowChunkBytes;
// Files are read in blocks of about this size: one read per block in order.
inline constexpr std::uint64_t kBlockBytes = 1'048'576;
// The announcement is repeated after each wait until the first FileAck.
inline constexpr std::array<std::chrono::milliseconds, 2> kProbeWaits{std::chrono::milliseconds(400),
                                                                       std::chrono::milliseconds(600)};
// Legacy mode: a pause after every kLegacyBurst chunks keeps an old receiver's
// queue from overflowing.
inline constexpr std::uint32_t kLegacyBurst = 4;
inline constexpr std::chrono::milliseconds kLegacyPause{8};
// Answering a FileResend in fast mode: a short pause after every 16 chunks.
inline constexpr std::uint32_t kResendBurst = 16;
inline constexpr std::chrono::milliseconds kResendPause{1};
// The two FileEnd messages are this far apart, so one loss does not lose both.
inline constexpr std::chrono::milliseconds kEndGap{30};
// A fast transfer stops after this long without any acknowledgement, a
// legacy one after its ends.
inline constexpr std::chrono::seconds kNoAckLimit{20};
// Legacy mode after the ends: the end goes again after this long without an
// acknowledgement (the receiver's resend request or final FileAck was lost).
inline constexpr std::chrono::seconds kConfirmRepeat{1};
// Sent files are remembered this long for resend requests after FileEnd.
inline constexpr std::chrono::seconds kRemember{600};

// An open regular file, read by offset. Its size was taken with fstat when it
// was opened; reads check that it still has that size.
class OpenFile {
 public:
  // Takes the descriptor; refuses one that is not a regular file.
  static std::shared_ptr<OpenFile> adopt(quillory_base::proc::Fd fd);
  // Opens `path` for reading, following links; none when that fails or it is
  // not a regular file.
  static std::shared_ptr<OpenFile> open(const std::filesystem::path& path);

  std::uint64_t size() const { return size_; }
  int fd() const { return fd_.get(); }
  // Up to `length` bytes at `offset` (fewer at the end of the file); none on a
  // read error or when the file's size is no longer size().
  std::optional<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::uint64_t length) const;

 private:
  OpenFile(quillory_base::proc::Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  quillory_base::proc::Fd fd_;
  std::uint64_t size_;
};

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// What is sent: an open file or a shared byte buffer. The transfer, its
// remembered entry and every resend share it; neither is ever copied whole.
using Source = std::variant<std::shared_ptr<const OpenFile>, SharedBytes>;

// The chunks of a source. A file source is read in blocks of kBlockBytes; a
// chunk of an earlier block (a retransmission) is read alone and does not
// evict the current block. Not thread-safe: one transfer's.
class Reader {
 public:
  // `size` is the size announced to the receiver.
  Reader(Source source, std::uint64_t chunk, std::uint64_t size);

  // Chunk `index`: empty at or past the end of `size`; none on a read error
  // or when a file source no longer holds every byte of it (a file that
  // shrank).
  std::optional<std::vector<std::uint8_t>> chunk(std::uint32_t index);
  // True when chunk(index) reads nothing from disk.
  bool ready(std::uint32_t index) const;

  std::uint32_t block_chunks() const { return block_chunks_; }

 private:
  std::vector<std::uint8_t> slice(std::span<const std::uint8_t> from, std::uint64_t start) const;

  Source source_;
  std::uint64_t chunk_;
  std::uint64_t size_;
  std::uint32_t block_chunks_;
  std::vector<std::uint8_t> block_;
  bool block_valid_ = false;
  std::uint32_t block_number_ = 0;
};

class Service;

// The registration of a running transfer in a Service's acknowledgement
// routes; dropping it removes the id. The Service outlives it.
class AckSlot {
 public:
  // None when `sends` already routes the id; otherwise the id is entered
  // with the weak form of `tx` and the queue's sending end.
  static std::optional<AckSlot> new_unique(Service& sends, std::uint32_t id,
                                           quillory_base::rt::Sender<Ack> queue, const DataSender& tx);
  AckSlot(AckSlot&& o) noexcept : sends_(o.sends_), id_(std::exchange(o.id_, std::nullopt)) {}
  AckSlot& operator=(AckSlot&&) = delete;
  AckSlot(const AckSlot&) = delete;
  ~AckSlot();

 private:
  AckSlot(Service& sends, std::uint32_t id) : sends_(&sends), id_(id) {}
  Service* sends_;
  std::optional<std::uint32_t> id_;
};

// What a test watches of one transfer.
struct SendProbe {
  std::atomic<std::uint64_t> resent{0};  // chunks sent again by the flow
  std::atomic<bool> fast{false};
};

using Progress = std::shared_ptr<std::atomic<std::uint64_t>>;

// One progress report of a running transfer.
struct Delivered {
  std::uint32_t id = 0;
  std::uint64_t bytes = 0;  // delivered so far, never more than `size`
  std::uint64_t size = 0;
};
// Told the transfer's progress on its task: once when streaming starts (after
// the announcement), then while the bytes grow at most once per kReportEvery,
// and always when they reach the size. Nothing for a transfer that ends before
// it streams, nothing after the size was told, and nothing from a resend.
// Must not block.
using OnProgress = std::function<void(const Delivered&)>;
// As often as a receiver reports the progress of a file it receives.
inline constexpr std::chrono::milliseconds kReportEvery{150};

// The acknowledgement routes of the running transfers (id → the weak data
// sender of the transfer's session and its queue's sending end) and the
// files sent within kRemember (id → Outgoing), with the transfers that use
// them. See above for who shares one.
class Service {
 public:
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A fresh id (next_transfer_id) and send_as without a progress counter.
  boost::asio::awaitable<bool> send(std::string name, Source source, DataSender tx, std::uint64_t size,
                                    quillory_base::rt::Clock& clock = quillory_base::rt::system_clock(),
                                    OnProgress on_progress = {});

  // One whole transfer under `id`. The progress counter, when given, holds the
  // bytes delivered so far (never more than `size`; `size` at the end of a fast
  // transfer); `on_progress`, when given, is told them (see OnProgress).
  boost::asio::awaitable<bool> send_as(std::string name, Source source, DataSender tx, std::uint64_t size,
                                       Progress progress, std::uint32_t id,
                                       quillory_base::rt::Clock& clock = quillory_base::rt::system_clock(),
                                       std::shared_ptr<SendProbe> probe = nullptr,
                                       OnProgress on_progress = {});

  // `send` of the bytes, shared.
  boost::asio::awaitable<bool> send_bytes(std::string name, std::vector<std::uint8_t> data, DataSender tx);

  // `send` of the regular file at `path` (links followed), named by its final
  // component (invalid UTF-8 replaced). False when it cannot be opened, is not a
  // regular file or has no final component. The descriptor opened here is the
  // source of the transfer and of every resend.
  boost::asio::awaitable<bool> send_path(std::filesystem::path path, DataSender tx);

  // `send` of an open file (see OpenFile), named `name`, its progress told to
  // `on_progress` when given.
  boost::asio::awaitable<bool> send_open(std::string name, std::shared_ptr<const OpenFile> file,
                                         DataSender tx, OnProgress on_progress = {});

  // Hands one acknowledgement to its running transfer; `tx` is the data sender
  // of the session it came from. Never waits.
  void on_ack(const DataSender& tx, std::uint32_t id, std::uint32_t got, std::uint32_t high,
              std::vector<std::uint32_t> missing);

  // Answers one FileResend from the session of `tx`: the listed chunks again,
  // then FileEnd twice. False for an unknown id, another session, a read
  // failure or a closed queue.
  boost::asio::awaitable<bool> resend(DataSender tx, std::uint32_t id, std::vector<std::uint32_t> missing,
                                      quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

  // Remembers a sent file for resends; prunes entries older than kRemember and
  // those whose session has ended.
  void remember_outgoing(std::uint32_t id, Source source, std::uint64_t chunk, bool fast,
                         const DataSender& tx,
                         quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

 private:
  friend class AckSlot;
  struct Tables;
  std::unique_ptr<Tables> tables_;
};

// True when `weak` still leads to a live channel and it is the one `tx` feeds.
bool same_session(const WeakDataSender& weak, const DataSender& tx);

// Pauses kLegacyPause when `n` is a multiple of kLegacyBurst.
boost::asio::awaitable<void> pace(std::uint32_t n, quillory_base::rt::Clock& clock);

// FileEnd, kEndGap, FileEnd; false when either cannot be sent.
boost::asio::awaitable<bool> send_end(DataSender tx, std::uint32_t id, quillory_base::rt::Clock& clock);

// A uniformly random u32 that is never 0 (transfer ids).
std::uint32_t next_transfer_id();

// Chunks of `size` bytes in `chunk`-byte pieces, or none beyond u32.
std::optional<std::uint32_t> chunk_count(std::uint64_t size, std::uint64_t chunk);

}  // namespace quillory::file_send
