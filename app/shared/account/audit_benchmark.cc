// Saving a full audit queue (5000 entries) to audit_queue.json, against one
// write() of the same bytes to an open file: what the JSON form and the
// owner-only atomic replacement cost on top of the bytes themselves.
//
//   quillory_app_account_audit_benchmark   # ends with "ratio audit_save_5000 <value>"
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "app/shared/account/account.h"
#include "app/shared/account/audit.h"
#include "testing/bench/ratio.h"
#include "testing/temp_dir.h"

namespace {

namespace account = quillory::account;
namespace audit = quillory::account::audit;

struct World {
  quillory_testing::TempDir dir;
  quillory::account::Account account;
  audit::Queue queue{account};
  World() {
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    account.with_inner([](account::Inner& in) {
      in.file.token = account::Secret("bench-token");
      in.file.user = account::User{.id = "u-bench", .email = "bench@example.test", .name = std::nullopt};
    });
    for (std::size_t i = 0; i < audit::kMaxEntries; ++i) {
      queue.record(audit::Event{.kind = "fs_access", .peer_name = "Desk", .peer_id = "123456789",
                                .direction = audit::Direction::In}
                       .detail({{"op", "get"}, {"path", "/home/user/Documents/report-" + std::to_string(i) + ".pdf"}}));
    }
    queue.save_if_dirty();
  }
  std::string bytes() const {
    std::ifstream in(dir.path() / "dev.quillory.app" / "audit_queue.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

World& world() {
  static World w;
  return w;
}

void BM_WriteSameBytes(benchmark::State& state) {
  const std::string bytes = world().bytes();
  const auto path = world().dir.path() / "plain.json";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (auto _ : state) {
    if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("write");
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_SaveQueue(benchmark::State& state) {
  audit::Queue& queue = world().queue;
  for (auto _ : state) {
    // One more record keeps the queue at its bound and makes it dirty.
    queue.record(audit::Event{.kind = "restart", .peer_id = "123456789"});
    queue.save_if_dirty();
  }
}

BENCHMARK(BM_WriteSameBytes)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_SaveQueue)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv, {{"audit_save_5000", "BM_WriteSameBytes", "BM_SaveQueue"}});
}
