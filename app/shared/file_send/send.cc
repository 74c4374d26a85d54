#include "app/shared/file_send/send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>

#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::file_send {

namespace {

namespace data = wire::data;
using quillory_base::proc::Fd;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::file_send");
  return log;
}

std::uint32_t block_chunks_for(std::uint64_t chunk) {
  if (chunk == 0 || chunk > kBlockBytes) return 1;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kBlockBytes / chunk));
}

// ---- reading ---------------------------------------------------------------------

// The chunk, read on the blocking pool when it needs the disk.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_chunk(Reader& reader, std::uint32_t index) {
  if (reader.ready(index)) co_return reader.chunk(index);
  auto read = [&reader, index] { return reader.chunk(index); };
  auto bytes = co_await rt::spawn_blocking(std::move(read));
  co_return bytes;
}

// ---- the fast loop -----------------------------------------------------------------

struct Transfer {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  DataSender tx;
  Progress progress;
  rt::Clock* clock = nullptr;
  std::shared_ptr<SendProbe> probe;
  rt::Receiver<Ack>* acks = nullptr;
  OnProgress on_progress;
  std::optional<std::uint64_t> reported;  // the bytes last told to on_progress
  rt::Clock::time_point reported_at{};
};

void report_progress(Transfer& t, std::uint64_t bytes) {
  if (!t.on_progress) return;
  const auto now = t.clock->now();
  if (t.reported) {
    if (bytes <= *t.reported) return;
    if (bytes < t.size && now - t.reported_at < kReportEvery) return;
  }
  t.reported = bytes;
  t.reported_at = now;
  t.on_progress(Delivered{.id = t.id, .bytes = bytes, .size = t.size});
}

void store_progress(Transfer& t, std::uint64_t bytes) {
  const std::uint64_t delivered = std::min(t.size, bytes);
  if (t.progress) t.progress->store(delivered);
  report_progress(t, delivered);
}

// Waits at most `d` for an acknowledgement; nullopt on time-out, an empty
// optional<Ack> inside when the queue closed.
asio::awaitable<std::optional<std::optional<Ack>>> wait_ack(Transfer& t, rt::Clock::duration d) {
  std::array<rt::Ready, 1> sources{rt::Ready(*t.acks)};
  auto which = co_await rt::first_ready(sources, *t.clock, t.clock->now() + d);
  if (!which) co_return std::nullopt;
  auto got = t.acks->try_recv();
  if (!got) co_return std::optional<Ack>{};
  co_return std::optional<Ack>{std::move(*got)};
}

asio::awaitable<bool> send_fast(Transfer& t, Reader& reader, std::uint32_t chunks) {
  Flow flow(chunks, t.clock->now());
  for (;;) {
    while (auto a = t.acks->try_recv()) flow.on_ack(*a, t.clock->now());
    store_progress(t, static_cast<std::uint64_t>(flow.got()) * kFastChunk);
    if (flow.got() >= chunks) co_return true;
    if (t.clock->now() - flow.last_ack() > kNoAckLimit) {
      logger()->warn("file send: no ack from the receiver, stop (id: {}, got: {}, total: {})", t.id, flow.got(),
                     chunks);
      co_return false;
    }
    auto decision = flow.next(t.clock->now());
    if (auto* wait = std::get_if<Wait>(&decision)) {
      auto got = co_await wait_ack(t, std::min<rt::Clock::duration>(wait->duration, kNoAckLimit));
      if (!got) continue;
      if (!*got) co_return false;  // the queue closed
      flow.on_ack(**got, t.clock->now());
      continue;
    }
    const Send s = std::get<Send>(decision);
    auto bytes = co_await read_chunk(reader, s.index);
    if (!bytes) co_return false;
    wire::DataMsg msg(data::FileBin{.id = t.id, .index = s.index, .data = std::move(*bytes)});
    const auto msg_sent = co_await t.tx.send(std::move(msg));
    if (!msg_sent) co_return false;
    flow.sent(s.index, s.resend, t.clock->now());
    if (s.resend && t.probe) t.probe->resent.fetch_add(1);
  }
}

// What an unacknowledged transfer has heard from the receiver: its
// announcement unanswered does not mean the receiver cannot acknowledge, only
// that those answers were lost. A FileAck comes only from a receiver that has
// the transfer's FileBegin.
struct Heard {
  bool any = false;
  std::uint32_t got = 0;  // the most chunks the receiver has said it holds
  rt::Clock::time_point last{};

  void take(const Ack& ack, rt::Clock::time_point now) {
    any = true;
    got = std::max(got, ack.got);
    last = now;
  }
  // The receiver said it holds every chunk.
  bool whole(std::uint32_t chunks) const { return any && got >= chunks; }
};

void take_queued(Transfer& t, Heard& heard) {
  while (auto a = t.acks->try_recv()) heard.take(*a, t.clock->now());
}

asio::awaitable<bool> announce_legacy(Transfer& t, std::uint32_t chunks) {
  wire::DataMsg msg(data::FileBegin{.id = t.id, .name = t.name, .size = t.size, .chunks = chunks});
  const auto msg_sent = co_await t.tx.send(std::move(msg));
  co_return msg_sent.has_value();
}

asio::awaitable<bool> send_legacy(Transfer& t, Reader& reader, std::uint32_t chunks, Heard& heard) {
  if (!co_await announce_legacy(t, chunks)) co_return false;
  for (std::uint32_t i = 0; i < chunks; ++i) {
    auto bytes = co_await read_chunk(reader, i);
    if (!bytes) co_return false;
    wire::DataMsg msg(data::FileChunk{.id = t.id, .index = i, .data = std::move(*bytes)});
    const auto msg_sent = co_await t.tx.send(std::move(msg));
    if (!msg_sent) co_return false;
    store_progress(t, (static_cast<std::uint64_t>(i) + 1) * kLegacyChunk);
    take_queued(t, heard);
    co_await pace(i + 1, *t.clock);
  }
  co_return true;
}

// After the stream and its two ends: the transfer succeeds once the receiver
// says it holds every chunk. Its resend requests are answered by resend()
// beside this; the acknowledgements of those chunks come here. After
// kConfirmRepeat without a word the end goes again (announced again while
// nothing at all was heard): the receiver answers it with a resend request,
// or with its final FileAck when it holds the file. kNoAckLimit without any
// acknowledgement fails the transfer, also against a receiver that never
// acknowledges: it cannot say whether the file arrived.
asio::awaitable<bool> confirm_legacy(Transfer& t, std::uint32_t chunks, Heard& heard) {
  auto heard_at = t.clock->now();  // the silence counts from the ends
  for (;;) {
    take_queued(t, heard);
    if (heard.whole(chunks)) co_return true;
    if (heard.any) heard_at = std::max(heard_at, heard.last);
    const auto silent = t.clock->now() - heard_at;
    if (silent > kNoAckLimit) {
      logger()->warn("file send: no ack from the receiver, stop (id: {}, got: {}, total: {})", t.id, heard.got,
                     chunks);
      co_return false;
    }
    const auto until_limit = kNoAckLimit - silent + std::chrono::milliseconds(1);
    const auto wait = std::min<rt::Clock::duration>(kConfirmRepeat, until_limit);
    auto got = co_await wait_ack(t, wait);
    if (got) {
      if (!*got) co_return false;  // the queue closed
      heard.take(**got, t.clock->now());
      continue;
    }
    if (t.clock->now() - heard_at > kNoAckLimit) continue;
    if (!heard.any && !co_await announce_legacy(t, chunks)) co_return false;
    wire::DataMsg end(data::FileEnd{.id = t.id});
    if (!co_await t.tx.send(std::move(end))) co_return false;
  }
}

// The announcement until the first acknowledgement: true for fast mode.
// nullopt: the session's queue is closed.
asio::awaitable<std::optional<bool>> probe(Transfer& t, std::uint32_t chunks) {
  for (const auto wait : kProbeWaits) {
    wire::DataMsg msg(data::FileBegin{.id = t.id, .name = t.name, .size = t.size, .chunks = chunks});
    const auto msg_sent = co_await t.tx.send(std::move(msg));
    if (!msg_sent) co_return std::nullopt;
    auto got = co_await wait_ack(t, wait);
    if (got && *got) co_return true;
    if (got && !*got) co_await rt::sleep_for(*t.clock, wait);  // closed queue: the wait still counts
  }
  co_return false;
}

}  // namespace

// ---- the tables ------------------------------------------------------------------------

namespace {

struct AckEntry {
  WeakDataSender session;
  rt::Sender<Ack> queue;
};

struct Outgoing {
  Source source;
  rt::Clock::time_point at;
  WeakDataSender session;
  std::uint64_t chunk = 0;
  bool fast = false;
};

}  // namespace

struct Service::Tables {
  std::mutex acks_mu;  // a leaf lock, held for one lookup or change
  std::unordered_map<std::uint32_t, AckEntry> acks;
  std::mutex outgoing_mu;  // a leaf lock, held for one lookup or one prune and store
  std::unordered_map<std::uint32_t, Outgoing> outgoing;
};

Service::Service() : tables_(std::make_unique<Tables>()) {}
Service::~Service() = default;

// ---- OpenFile ------------------------------------------------------------------------

std::shared_ptr<OpenFile> OpenFile::adopt(Fd fd) {
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return std::shared_ptr<OpenFile>(new OpenFile(std::move(fd), static_cast<std::uint64_t>(st.st_size)));
}

std::shared_ptr<OpenFile> OpenFile::open(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return nullptr;
  return adopt(std::move(fd));
}

std::optional<std::vector<std::uint8_t>> OpenFile::read_at(std::uint64_t offset, std::uint64_t length) const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size_) return std::nullopt;
  std::vector<std::uint8_t> out(length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd_.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(done);
  return out;
}

// ---- Reader ----------------------------------------------------------------------------

Reader::Reader(Source source, std::uint64_t chunk, std::uint64_t size)
    : source_(std::move(source)), chunk_(chunk), size_(size), block_chunks_(block_chunks_for(chunk)) {}

bool Reader::ready(std::uint32_t index) const {
  if (std::holds_alternative<SharedBytes>(source_)) return true;
  if (static_cast<std::uint64_t>(index) * chunk_ >= size_) return true;
  return block_valid_ && index / block_chunks_ == block_number_;
}

std::vector<std::uint8_t> Reader::slice(std::span<const std::uint8_t> from, std::uint64_t start) const {
  const std::uint64_t b = std::min<std::uint64_t>(from.size(), start);
  const std::uint64_t e = std::min<std::uint64_t>(from.size(), start + chunk_);
  return {from.begin() + static_cast<std::ptrdiff_t>(b), from.begin() + static_cast<std::ptrdiff_t>(e)};
}

std::optional<std::vector<std::uint8_t>> Reader::chunk(std::uint32_t index) {
  const std::uint64_t start = static_cast<std::uint64_t>(index) * chunk_;
  if (start >= size_) return std::vector<std::uint8_t>{};
  const std::uint64_t want = std::min(chunk_, size_ - start);
  if (auto* bytes = std::get_if<SharedBytes>(&source_)) {
    const auto& all = **bytes;
    std::vector<std::uint8_t> out = slice(std::span(all.data(), std::min<std::uint64_t>(all.size(), size_)), start);
    if (out.size() != want) return std::nullopt;
    return out;
  }
  const auto& file = *std::get<std::shared_ptr<const OpenFile>>(source_);
  const std::uint32_t b = index / block_chunks_;
  std::vector<std::uint8_t> out;
  if (block_valid_ && b < block_number_) {
    auto one = file.read_at(start, chunk_);
    if (!one) return std::nullopt;
    out = std::move(*one);
    out.resize(std::min<std::uint64_t>(out.size(), want));
  } else {
    if (!block_valid_ || b != block_number_) {
      const std::uint64_t block_bytes = static_cast<std::uint64_t>(block_chunks_) * chunk_;
      auto read = file.read_at(static_cast<std::uint64_t>(b) * block_bytes, block_bytes);
      if (!read) {
        block_valid_ = false;
        return std::nullopt;
      }
      block_ = std::move(*read);
      block_valid_ = true;
      block_number_ = b;
    }
    out = slice(block_, static_cast<std::uint64_t>(index % block_chunks_) * chunk_);
  }
  if (out.size() != want) return std::nullopt;  // the file shrank under the send
  return out;
}

// ---- AckSlot ------------------------------------------------------------------------------

std::optional<AckSlot> AckSlot::new_unique(Service& sends, std::uint32_t id, rt::Sender<Ack> queue,
                                           const DataSender& tx) {
  auto& t = *sends.tables_;
  std::lock_guard lock(t.acks_mu);
  if (t.acks.contains(id)) return std::nullopt;
  t.acks.emplace(id, AckEntry{.session = tx.downgrade(), .queue = std::move(queue)});
  return AckSlot(sends, id);
}

AckSlot::~AckSlot() {
  if (!id_) return;
  std::optional<AckEntry> gone;  // its queue end is dropped outside the lock
  auto& t = *sends_->tables_;
  std::lock_guard lock(t.acks_mu);
  if (auto it = t.acks.find(*id_); it != t.acks.end()) {
    gone.emplace(std::move(it->second));
    t.acks.erase(it);
  }
}

// ---- the operations ---------------------------------------------------------------------

std::uint32_t next_transfer_id() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> any;
  for (;;) {
    if (const std::uint32_t id = any(rng); id != 0) return id;
  }
}

std::optional<std::uint32_t> chunk_count(std::uint64_t size, std::uint64_t chunk) {
  const std::uint64_t n = size / chunk + (size % chunk != 0 ? 1 : 0);
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

bool same_session(const WeakDataSender& weak, const DataSender& tx) {
  auto strong = weak.upgrade();
  return strong && *strong == tx;
}

asio::awaitable<void> pace(std::uint32_t n, rt::Clock& clock) {
  if (n % kLegacyBurst == 0) co_await rt::sleep_for(clock, kLegacyPause);
}

asio::awaitable<bool> send_end(DataSender tx, std::uint32_t id, rt::Clock& clock) {
  wire::DataMsg msg(data::FileEnd{.id = id});
  const auto msg_sent = co_await tx.send(std::move(msg));
  if (!msg_sent) co_return false;
  co_await rt::sleep_for(clock, kEndGap);
  wire::DataMsg again(data::FileEnd{.id = id});
  const auto sent = co_await tx.send(std::move(again));
  co_return sent.has_value();
}

void Service::remember_outgoing(std::uint32_t id, Source source, std::uint64_t chunk, bool fast,
                                const DataSender& tx, rt::Clock& clock) {
  std::vector<Outgoing> pruned;  // dropped outside the lock (they may close files)
  auto& t = *tables_;
  const auto now = clock.now();
  std::lock_guard lock(t.outgoing_mu);
  for (auto it = t.outgoing.begin(); it != t.outgoing.end();) {
    if (now - it->second.at >= kRemember || !it->second.session.upgrade()) {
      pruned.push_back(std::move(it->second));
      it = t.outgoing.erase(it);
    } else {
      ++it;
    }
  }
  t.outgoing.insert_or_assign(
      id,
      Outgoing{
          .source = std::move(source), .at = now, .session = tx.downgrade(), .chunk = chunk, .fast = fast});
}

void Service::on_ack(const DataSender& tx, std::uint32_t id, std::uint32_t got, std::uint32_t high,
                     std::vector<std::uint32_t> missing) {
  auto& t = *tables_;
  std::lock_guard lock(t.acks_mu);
  auto it = t.acks.find(id);
  if (it == t.acks.end()) return;
  if (!same_session(it->second.session, tx)) {
    logger()->warn("file send: an ack from another session, ignored (id: {})", id);
    return;
  }
  (void)it->second.queue.try_send(Ack{.missing = std::move(missing), .got = got, .high = high});
}

asio::awaitable<bool> Service::send_as(std::string name, Source source, DataSender tx, std::uint64_t size,
                                       Progress progress, std::uint32_t id, rt::Clock& clock,
                                       std::shared_ptr<SendProbe> probe_out, OnProgress on_progress) {
  auto queue = rt::Channel<Ack>::unbounded();
  rt::Receiver<Ack> queue_rx = std::move(queue.second);
  auto slot = AckSlot::new_unique(*this, id, std::move(queue.first), tx);
  if (!slot) co_return false;
  const auto fast_chunks = chunk_count(size, kFastChunk);
  if (!fast_chunks) co_return false;
  logger()->info("file send: start (id: {}, name: {}, size: {})", id, name, size);
  Transfer t{.id = id, .name = std::move(name), .size = size, .tx = tx, .progress = std::move(progress),
             .clock = &clock, .probe = std::move(probe_out), .acks = &queue_rx,
             .on_progress = std::move(on_progress), .reported = std::nullopt, .reported_at = {}};
  // On every exit the slot goes first (no more acks are routed here), then
  // the queue is closed and emptied.
  struct CloseQueue {
    std::optional<AckSlot>& slot;
    rt::Receiver<Ack>& rx;
    ~CloseQueue() {
      slot.reset();
      rx.close();
      while (rx.try_recv()) {
      }
    }
  } close_queue{slot, queue_rx};

  // Probing: fast mode once the receiver acknowledges.
  const auto fast = co_await probe(t, *fast_chunks);
  if (!fast) co_return false;
  if (t.probe) t.probe->fast = *fast;
  const std::uint64_t chunk = *fast ? kFastChunk : kLegacyChunk;
  remember_outgoing(id, source, chunk, *fast, tx, clock);

  // Streaming, then the two ends; without acknowledgements on the way, the
  // receiver's word that it holds the file after them.
  Reader reader(std::move(source), chunk, size);
  const auto started = clock.now();
  report_progress(t, 0);
  if (*fast) {
    if (!co_await send_fast(t, reader, *fast_chunks)) co_return false;
    if (!co_await send_end(tx, id, clock)) co_return false;
  } else {
    const auto legacy_chunks = chunk_count(size, kLegacyChunk);
    if (!legacy_chunks) co_return false;
    Heard heard;
    if (!co_await send_legacy(t, reader, *legacy_chunks, heard)) co_return false;
    if (!co_await send_end(tx, id, clock)) co_return false;
    if (!co_await confirm_legacy(t, *legacy_chunks, heard)) co_return false;
  }
  const double secs = std::chrono::duration<double>(clock.now() - started).count();
  logger()->info("file send: done (id: {}, fast: {}, secs: {:.3f}, mb_per_s: {:.2f})", id, *fast, secs,
                 static_cast<double>(size) / 1'000'000.0 / std::max(secs, 0.001));
  co_return true;
}

asio::awaitable<bool> Service::send(std::string name, Source source, DataSender tx, std::uint64_t size,
                                    rt::Clock& clock, OnProgress on_progress) {
  const std::uint32_t id = next_transfer_id();
  const bool ok = co_await send_as(std::move(name), std::move(source), std::move(tx), size, nullptr, id, clock,
                                   nullptr, std::move(on_progress));
  co_return ok;
}

asio::awaitable<bool> Service::send_bytes(std::string name, std::vector<std::uint8_t> data, DataSender tx) {
  const std::uint64_t size = data.size();
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  Source source(std::move(shared));
  const bool ok = co_await send(std::move(name), std::move(source), std::move(tx), size);
  co_return ok;
}

asio::awaitable<bool> Service::send_open(std::string name, std::shared_ptr<const OpenFile> file,
                                         DataSender tx, OnProgress on_progress) {
  if (!file) co_return false;
  const std::uint64_t size = file->size();
  Source source(std::move(file));
  const bool ok = co_await send(std::move(name), std::move(source), std::move(tx), size, rt::system_clock(),
                                std::move(on_progress));
  co_return ok;
}

asio::awaitable<bool> Service::send_path(std::filesystem::path path, DataSender tx) {
  const auto last = path.filename();
  if (last.empty()) co_return false;
  auto open = [path] { return OpenFile::open(path); };
  auto file = co_await rt::spawn_blocking(std::move(open));
  if (!file) co_return false;
  std::string name = quillory_base::text::from_utf8_lossy(last.native());
  const bool ok = co_await send_open(std::move(name), std::move(file), std::move(tx));
  co_return ok;
}

asio::awaitable<bool> Service::resend(DataSender tx, std::uint32_t id, std::vector<std::uint32_t> missing,
                                      rt::Clock& clock) {
  std::optional<Outgoing> entry;
  {
    auto& t = *tables_;
    std::lock_guard lock(t.outgoing_mu);
    auto it = t.outgoing.find(id);
    if (it == t.outgoing.end()) co_return false;
    if (!same_session(it->second.session, tx)) {
      logger()->warn("file send: a resend request from another session, ignored (id: {})", id);
      co_return false;
    }
    entry = it->second;
  }
  logger()->info("file send: resend asked (id: {}, n: {})", id, missing.size());
  const std::uint64_t size = std::visit(
      [](const auto& s) -> std::uint64_t { return s ? static_cast<std::uint64_t>(s->size()) : 0; }, entry->source);
  Reader reader(entry->source, entry->chunk, size);
  for (std::uint32_t k = 0; k < missing.size(); ++k) {
    const std::uint32_t index = missing[k];
    auto bytes = co_await read_chunk(reader, index);
    if (!bytes) co_return false;
    if (bytes->empty()) continue;
    if (entry->fast) {
      wire::DataMsg msg(data::FileBin{.id = id, .index = index, .data = std::move(*bytes)});
      const auto msg_sent = co_await tx.send(std::move(msg));
      if (!msg_sent) co_return false;
      if (k % kResendBurst == kResendBurst - 1) co_await rt::sleep_for(clock, kResendPause);
    } else {
      wire::DataMsg msg(data::FileChunk{.id = id, .index = index, .data = std::move(*bytes)});
      const auto msg_sent = co_await tx.send(std::move(msg));
      if (!msg_sent) co_return false;
      co_await pace(k + 1, clock);
    }
  }
  const bool ended = co_await send_end(tx, id, clock);
  co_return ended;
}

}  // namespace quillory::file_send
