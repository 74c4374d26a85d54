#include "testing/file_sender.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include "app/shared/file_send/flow.h"
#include "base/rt/recv_within.h"
#include "base/rt/time.h"
#include "base/short_names.h"

namespace quillory_testing {

namespace wire = quillory_core::service::wire;
namespace data = wire::data;
namespace file_send = quillory::file_send;

namespace {

// A sender gives up after this long without an acknowledgement.
constexpr std::chrono::seconds kAckSilence{20};
// How long each FileBegin of the probe waits for the receiver's first
// acknowledgement; without one after both the transfer runs unacknowledged.
constexpr std::chrono::milliseconds kProbeWaits[] = {std::chrono::milliseconds{400}, std::chrono::milliseconds{600}};
// Chunks of a transfer to a receiver that never acknowledged, sent as JSON
// FileChunk messages with a pause after every few.
constexpr std::size_t kLegacyChunk = 2048;
constexpr std::uint32_t kLegacyBurst = 4;
constexpr std::chrono::milliseconds kLegacyPause{8};

}  // namespace

struct FileSender::State {
  State(rt::Sender<wire::DataMsg> o, rt::Clock& c) : out(std::move(o)), clock(c) {}

  rt::Sender<wire::DataMsg> out;  // the session's bounded channel
  rt::Clock& clock;
  mutable std::mutex mu;  // guards the maps and counters below
  std::map<std::uint32_t, std::vector<std::uint8_t>> files;  // what was sent, for resends
  std::map<std::uint32_t, rt::Sender<file_send::Ack>> acks;  // of the running transfers
  std::map<std::uint32_t, std::uint32_t> acked;
  std::map<std::uint32_t, bool> fast;  // the mode each transfer's probe chose; fast until then
  std::size_t resends = 0;
  rt::Sender<wire::DataMsg> queue;  // unbounded, into the pump: resends and ends
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> forwarded{0};
  std::atomic<int> running{0};

  void push(wire::DataMsg m) {
    queued.fetch_add(1);
    if (!queue.try_send(std::move(m))) forwarded.fetch_add(1);  // closed: counted as gone
  }
  // Chunk `index` of `content`: a binary frame of kChunk bytes in fast
  // mode, a JSON message of kLegacyChunk bytes otherwise.
  static wire::DataMsg chunk(std::uint32_t id, std::uint32_t index, const std::vector<std::uint8_t>& content,
                             bool fast = true) {
    const std::size_t size = fast ? kChunk : kLegacyChunk;
    const std::size_t from = std::min(content.size(), std::size_t{index} * size);
    const std::size_t to = std::min(content.size(), from + size);
    std::vector<std::uint8_t> part(content.begin() + from, content.begin() + to);
    if (fast) return data::FileBin{.id = id, .index = index, .data = std::move(part)};
    return data::FileChunk{.id = id, .index = index, .data = std::move(part)};
  }
};

namespace {

// Moves the queued messages into the session's channel, waiting for room.
asio::awaitable<void> pump(std::shared_ptr<FileSender::State> s, rt::Receiver<wire::DataMsg> in) {
  while (auto m = co_await in.recv()) {
    auto sent = co_await s->out.send(std::move(*m));
    s->forwarded.fetch_add(1);
    if (!sent) co_return;
  }
}

wire::DataMsg begin_of(std::uint32_t id, const std::string& name, std::size_t size, std::size_t chunk) {
  return data::FileBegin{
      .id = id, .name = name, .size = size, .chunks = static_cast<std::uint32_t>((size + chunk - 1) / chunk)};
}

// Announces the transfer until the receiver acknowledges it: FileBegin, then
// a wait for the first acknowledgement, twice. Answers whether one came
// (fast mode; the acknowledgement itself is discarded); nothing when the
// session's channel is closed.
asio::awaitable<std::optional<bool>> probe(std::shared_ptr<FileSender::State> s, std::uint32_t id,
                                           const std::string& name, std::size_t size,
                                           rt::Receiver<file_send::Ack>& acks) {
  for (const auto wait : kProbeWaits) {
    if (!co_await s->out.send(begin_of(id, name, size, FileSender::kChunk))) co_return std::nullopt;
    auto got = co_await rt::recv_within(s->clock, wait, acks);
    if (got && *got) co_return true;
  }
  co_return false;
}

// Streams every chunk paced and windowed by the flow on the receiver's
// acknowledgements. Answers whether the receiver holds them all.
asio::awaitable<bool> send_fast(std::shared_ptr<FileSender::State> s, std::uint32_t id,
                                const std::vector<std::uint8_t>& content, rt::Receiver<file_send::Ack>& acks) {
  const std::uint32_t chunks = FileSender::chunks_of(content.size());
  file_send::Flow flow(chunks, s->clock.now());
  for (;;) {
    while (auto a = acks.try_recv()) flow.on_ack(*a, s->clock.now());
    if (flow.got() >= chunks) co_return true;
    if (s->clock.now() - flow.last_ack() > kAckSilence) co_return false;
    const auto decision = flow.next(s->clock.now());
    if (auto* send = std::get_if<file_send::Send>(&decision)) {
      if (!co_await s->out.send(FileSender::State::chunk(id, send->index, content))) co_return false;
      flow.sent(send->index, send->resend, s->clock.now());
      continue;
    }
    const auto wait = std::get<file_send::Wait>(decision).duration;
    auto got = co_await rt::recv_within(s->clock, wait, acks);
    if (got && *got) flow.on_ack(**got, s->clock.now());
  }
}

// Streams every chunk once, unacknowledged, after announcing the legacy
// chunk count. Answers whether the session took them all.
asio::awaitable<bool> send_legacy(std::shared_ptr<FileSender::State> s, std::uint32_t id, const std::string& name,
                                  const std::vector<std::uint8_t>& content) {
  if (!co_await s->out.send(begin_of(id, name, content.size(), kLegacyChunk))) co_return false;
  const auto chunks = static_cast<std::uint32_t>((content.size() + kLegacyChunk - 1) / kLegacyChunk);
  for (std::uint32_t index = 0; index < chunks; ++index) {
    if (!co_await s->out.send(FileSender::State::chunk(id, index, content, false))) co_return false;
    if ((index + 1) % kLegacyBurst == 0) co_await rt::sleep_for(s->clock, kLegacyPause);
  }
  co_return true;
}

// One transfer: the probe, the stream in the mode it chose, then the ends.
asio::awaitable<void> transfer(std::shared_ptr<FileSender::State> s, std::uint32_t id, std::string name,
                               std::vector<std::uint8_t> content, rt::Receiver<file_send::Ack> acks,
                               bool with_ends) {
  if (auto fast = co_await probe(s, id, name, content.size(), acks)) {
    {
      std::lock_guard lock(s->mu);
      s->fast[id] = *fast;
    }
    const bool streamed = *fast ? co_await send_fast(s, id, content, acks) : co_await send_legacy(s, id, name, content);
    if (streamed && with_ends) {
      s->push(data::FileEnd{.id = id});
      s->push(data::FileEnd{.id = id});
    }
  }
  {
    std::lock_guard lock(s->mu);
    s->acks.erase(id);
  }
  s->running.fetch_sub(1);
}

}  // namespace

FileSender::FileSender(asio::any_io_executor ex, rt::Sender<wire::DataMsg> out, rt::Clock& clock)
    : state_(std::make_shared<State>(std::move(out), clock)), tasks_(ex) {
  auto [tx, rx] = rt::Channel<wire::DataMsg>::unbounded();
  state_->queue = std::move(tx);
  tasks_.spawn(pump(state_, std::move(rx)), "test-file-pump");
}

FileSender::~FileSender() = default;

void FileSender::send_file(std::uint32_t id, std::string name, std::vector<std::uint8_t> content, bool with_ends) {
  auto [tx, rx] = rt::Channel<file_send::Ack>::unbounded();
  {
    std::lock_guard lock(state_->mu);
    state_->files[id] = content;
    state_->acks[id] = std::move(tx);
  }
  state_->running.fetch_add(1);
  tasks_.spawn(transfer(state_, id, std::move(name), std::move(content), std::move(rx), with_ends), "test-file-send");
}

void FileSender::send_ends(std::uint32_t id) {
  state_->push(data::FileEnd{.id = id});
  state_->push(data::FileEnd{.id = id});
}

void FileSender::on_msg(wire::DataMsg m) {
  if (auto* ack = std::get_if<data::FileAck>(&m)) {
    std::lock_guard lock(state_->mu);
    auto& got = state_->acked[ack->id];
    got = std::max(got, ack->got);
    if (auto it = state_->acks.find(ack->id); it != state_->acks.end())
      (void)it->second.try_send(file_send::Ack{.missing = ack->missing, .got = ack->got, .high = ack->high});
    return;
  }
  auto* resend = std::get_if<data::FileResend>(&m);
  if (resend == nullptr) return;
  std::vector<wire::DataMsg> answer;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->files.find(resend->id);
    if (it == state_->files.end()) return;
    ++state_->resends;
    auto mode = state_->fast.find(resend->id);
    const bool fast = mode == state_->fast.end() || mode->second;
    const std::size_t size = fast ? kChunk : kLegacyChunk;
    for (std::uint32_t index : resend->missing) {
      if (std::size_t{index} * size >= it->second.size()) continue;  // past the end: nothing to send
      answer.push_back(State::chunk(resend->id, index, it->second, fast));
    }
  }
  for (auto& c : answer) state_->push(std::move(c));
  send_ends(resend->id);
}

std::uint32_t FileSender::acked(std::uint32_t id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->acked.find(id);
  return it == state_->acked.end() ? 0 : it->second;
}

std::size_t FileSender::resends() const {
  std::lock_guard lock(state_->mu);
  return state_->resends;
}

bool FileSender::idle() const {
  return state_->running.load() == 0 && state_->forwarded.load() == state_->queued.load();
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace quillory_testing
