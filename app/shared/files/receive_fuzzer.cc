// Random FileBegin, FileChunk and FileEnd sequences against one receiver
// with small budgets: the budgets are never passed and are all given back,
// every list sent back is sorted, below its bound and capped, a closed
// transfer is complete exactly when it holds the indices 0 to chunks − 1, an
// open transfer is acknowledged only once announced, and a dropped one is
// handed over only when announced or ended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/shared/files/receive.h"
#include "base/rt/clock.h"
#include "testing/fuzz_input.h"

namespace {

namespace files = quillory::files;
namespace receive = quillory::files::receive;

using Input = quillory_testing::FuzzInput;
using quillory_testing::fuzz_check;

const std::filesystem::path& spool_folder() {
  static const std::filesystem::path dir = [] {
    char name[] = "/tmp/receive-fuzz-XXXXXX";
    const char* made = ::mkdtemp(name);
    if (made == nullptr) std::abort();
    return std::filesystem::path(made);
  }();
  return dir;
}

void check_sorted_below(const std::vector<std::uint32_t>& list, std::uint64_t bound, std::size_t cap) {
  fuzz_check(list.size() <= cap);
  for (std::size_t i = 0; i < list.size(); ++i) {
    fuzz_check(list[i] < bound);
    if (i > 0) fuzz_check(list[i - 1] < list[i]);
  }
}

void check_closed(const receive::ReceivedTransfer& t) {
  const auto& held = t.chunks.chunks();
  bool exact = t.begun && held.size() == t.chunks_count;
  std::uint32_t expect = 0;
  for (auto it = held.begin(); exact && it != held.end(); ++it) exact = it->first == expect++;
  fuzz_check(t.complete() == exact);
}

void check_budgets(const files::SpoolBudgets& b) {
  fuzz_check(b.SPOOL_TRANSFERS.now() <= b.SPOOL_TRANSFERS.limit);
  fuzz_check(b.SPOOL_CHUNKS.now() <= b.SPOOL_CHUNKS.limit);
  fuzz_check(b.SPOOL_BYTES.now() <= b.SPOOL_BYTES.limit);
  fuzz_check(b.QUEUED_SPOOL_BYTES.now() <= b.QUEUED_SPOOL_BYTES.limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  quillory_base::rt::ManualClock clock;
  files::SpoolBudgets budgets;
  budgets.SPOOL_TRANSFERS.limit = 4;
  budgets.SPOOL_CHUNKS.limit = 300;
  budgets.SPOOL_BYTES.limit = 20'000;
  budgets.QUEUED_SPOOL_BYTES.limit = 64'000;
  {
    receive::FileReceiver rx(clock, files::SpoolPlace{.budgets = &budgets, .dir = spool_folder()},
                             receive::Limits{.max_bytes = 10'000});
    while (!in.empty()) {
      const std::uint8_t op = in.byte();
      const std::uint32_t id = op >> 4;  // 16 ids: eviction is reached
      switch (op % 5) {
        case 0: {
          const std::uint32_t chunks = in.byte() % 8 == 0 ? in.u32() : in.byte();
          std::string name(in.byte() % 6, static_cast<char>(in.byte()));
          if (auto began = rx.begin(id, name, in.u32(), chunks)) {
            fuzz_check(!began->name.empty());
            check_sorted_below(began->ack.missing, began->ack.high, files::kAckMissing);
          }
          break;
        }
        case 1: {
          const std::uint32_t index = in.byte() % 4 == 0 ? in.u32() : in.byte();
          auto got = rx.chunk(id, index, std::vector<std::uint8_t>(in.byte() * 4u, 0x5a));
          if (auto* ack = std::get_if<quillory_core::service::wire::data::FileAck>(&got)) {
            check_sorted_below(ack->missing, ack->high, files::kAckMissing);
            const auto* t = rx.find(id);
            fuzz_check(t == nullptr || t->begun);  // none: the final one of a transfer closed whole
          }
          break;
        }
        case 2: {
          auto ended = rx.end(id);
          if (auto* r = std::get_if<receive::Resend>(&ended)) {
            const auto* t = rx.find(id);
            fuzz_check(t != nullptr && t->fruitless <= receive::kMaxRounds && r->round >= t->fruitless);
            check_sorted_below(r->missing, t->chunks_count, receive::kResendMissing);
          } else if (auto* c = std::get_if<receive::Closed>(&ended)) {
            check_closed(c->transfer);
          } else if (auto* c = std::get_if<receive::Confirm>(&ended)) {
            fuzz_check(c->ack.missing.empty() && c->ack.id == id);
          }
          break;
        }
        case 3:
          clock.advance(std::chrono::milliseconds(in.byte() * 400));
          if (in.byte() % 2 == 0) rx.sweep();
          break;
        case 4:
          for (auto& c : rx.take_finished()) fuzz_check(c.transfer.complete());
          for (auto& [held, ended] : rx.take_held_ends()) {
            if (auto* r = std::get_if<receive::Resend>(&ended)) {
              const auto* t = rx.find(held);
              fuzz_check(t != nullptr && t->fruitless <= receive::kMaxRounds && r->round >= t->fruitless &&
                         !t->end_held);
            } else if (auto* c = std::get_if<receive::Closed>(&ended)) {
              check_closed(c->transfer);
            }
          }
          break;
      }
      for (auto& c : rx.take_dropped()) {
        fuzz_check(rx.find(c.id) == nullptr && (c.transfer.begun || c.transfer.ended));
        check_closed(c.transfer);
      }
      fuzz_check(rx.open() <= receive::kMaxTransfers);
      check_budgets(budgets);
    }
  }
  fuzz_check(budgets.idle());
  return 0;
}
