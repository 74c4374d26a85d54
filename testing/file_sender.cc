#include "testing/file_sender.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <variant>

#include "app/file_send/flow.h"
#include "base/rt/time.h"

namespace quillory_testing {

namespace asio = boost::asio;
namespace rt = quillory_base::rt;
namespace wire = quillory_core::service::wire;
namespace data = wire::data;
namespace file_send = quillory::file_send;

namespace {

// A sender gives up after this long without an acknowledgement.
constexpr std::chrono::seconds kAckSilence{20};

}  // namespace

struct FileSender::State {
  State(rt::Sender<wire::DataMsg> o, rt::Clock& c) : out(std::move(o)), clock(c) {}

  rt::Sender<wire::DataMsg> out;  // the session's bounded channel
  rt::Clock& clock;
  mutable std::mutex mu;  // guards the maps and counters below
  std::map<std::uint32_t, std::vector<std::uint8_t>> files;  // what was sent, for resends
  std::map<std::uint32_t, rt::Sender<file_send::Ack>> acks;  // of the running transfers
  std::map<std::uint32_t, std::uint32_t> acked;
  std::size_t resends = 0;
  rt::Sender<wire::DataMsg> queue;  // unbounded, into the pump: resends and ends
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> forwarded{0};
  std::atomic<int> running{0};

  void push(wire::DataMsg m) {
    queued.fetch_add(1);
    if (!queue.try_send(std::move(m))) forwarded.fetch_add(1);  // closed: counted as gone
  }
  static wire::DataMsg chunk(std::uint32_t id, std::uint32_t index, const std::vector<std::uint8_t>& content) {
    const std::size_t from = std::min(content.size(), std::size_t{index} * kChunk);
    const std::size_t to = std::min(content.size(), from + kChunk);
    return data::FileBin{.id = id, .index = index, .data = {content.begin() + from, content.begin() + to}};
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

// The fast-mode loop of one transfer.
asio::awaitable<void> transfer(std::shared_ptr<FileSender::State> s, std::uint32_t id, std::string name,
                               std::vector<std::uint8_t> content, rt::Receiver<file_send::Ack> acks,
                               bool with_ends) {
  const std::uint32_t chunks = FileSender::chunks_of(content.size());
  wire::DataMsg begin = data::FileBegin{.id = id, .name = name, .size = content.size(), .chunks = chunks};
  auto begun = co_await s->out.send(std::move(begin));
  if (begun) {
    file_send::Flow flow(chunks, s->clock.now());
    for (;;) {
      while (auto a = acks.try_recv()) flow.on_ack(*a, s->clock.now());
      if (flow.got() >= chunks) break;
      if (s->clock.now() - flow.last_ack() > kAckSilence) break;
      const auto decision = flow.next(s->clock.now());
      if (auto* send = std::get_if<file_send::Send>(&decision)) {
        wire::DataMsg bin = FileSender::State::chunk(id, send->index, content);
        auto sent = co_await s->out.send(std::move(bin));
        if (!sent) break;
        flow.sent(send->index, send->resend, s->clock.now());
        continue;
      }
      const auto wait = std::get<file_send::Wait>(decision).duration;
      auto got = co_await rt::timeout(s->clock, wait, acks.recv());
      if (got && *got) flow.on_ack(**got, s->clock.now());
    }
    if (flow.got() >= chunks && with_ends) {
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
    for (std::uint32_t index : resend->missing) answer.push_back(State::chunk(resend->id, index, it->second));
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
