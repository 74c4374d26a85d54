// The receive side's disk work against plain file I/O in the same folder:
//
// - spool: 8 MiB of 1,191-byte chunks through DiskChunks::insert (a chunk
//   the full writer queue refuses is offered again, as the sender's
//   retransmission would bring it) until the writer has written them all,
//   against writing the same bytes sequentially with write() in 64 KiB blocks;
// - save: DiskChunks::save_in of an 8 MiB spool (name reservation, copy in
//   index order, fsync, rename), against copying an 8 MiB file to a new one
//   with read() and write() and an fsync.
//
// Ends with: ratio spool_mb_s <plain time / spool time> and
// ratio save <plain copy time / save time>.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "app/shared/files/save.h"
#include "app/shared/files/spool.h"
#include "testing/bench/ratio.h"
#include "testing/temp_dir.h"

namespace {

namespace files = quillory::files;

constexpr std::size_t kTotal = 8 << 20;
constexpr std::size_t kChunk = 1191;
constexpr std::size_t kBlock = 64 << 10;

quillory_testing::TempDir& folder() {
  static quillory_testing::TempDir dir;
  return dir;
}

void write_file(const std::filesystem::path& path, std::size_t total, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::uint8_t> block(kBlock, 0x42);
  for (std::size_t at = 0; at < total; at += kBlock) {
    if (::write(fd, block.data(), std::min(kBlock, total - at)) < 0) break;
  }
  if (sync) ::fsync(fd);
  ::close(fd);
}

// The chunks of kTotal bytes in a finalised-ready spool.
files::DiskChunks spooled() {
  files::DiskChunks spool(files::SpoolPlace{.budgets = nullptr, .dir = folder().path()});
  const std::size_t n = (kTotal + kChunk - 1) / kChunk;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t len = std::min(kChunk, kTotal - i * kChunk);
    for (;;) {
      auto put = spool.insert(i, std::vector<std::uint8_t>(len, 0x42));
      if (put) break;
      if (!put.error().retryable()) return spool;  // the benchmark then reads as broken
      std::this_thread::yield();
    }
  }
  return spool;
}

void BM_PlainSequentialWrites(benchmark::State& state) {
  const auto path = folder().path() / "plain.bin";
  for (auto _ : state) {
    write_file(path, kTotal, false);
    std::filesystem::remove(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_Spool(benchmark::State& state) {
  for (auto _ : state) {
    auto spool = spooled();
    auto order = spool.read_chunks();  // waits until the writer has written everything
    benchmark::DoNotOptimize(order);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_PlainCopy(benchmark::State& state) {
  const auto from = folder().path() / "source.bin";
  const auto to = folder().path() / "copy.bin";
  write_file(from, kTotal, false);
  std::vector<std::uint8_t> buf(kBlock);
  for (auto _ : state) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
      if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) break;
    }
    ::fsync(out);
    ::close(out);
    ::close(in);
    state.PauseTiming();
    std::filesystem::remove(to);
    state.ResumeTiming();
  }
  std::filesystem::remove(from);
}

void BM_Save(benchmark::State& state) {
  const auto out = folder().path() / "saved";
  std::filesystem::create_directories(out);
  for (auto _ : state) {
    state.PauseTiming();
    auto spool = spooled();
    (void)spool.read_chunks();  // the writer's part is the other benchmark's
    state.ResumeTiming();
    auto saved = spool.save_in(out, "bench.bin", kTotal);
    benchmark::DoNotOptimize(saved);
    state.PauseTiming();
    if (saved) std::filesystem::remove(saved->path);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_PlainSequentialWrites)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Spool)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"spool_mb_s", "BM_PlainSequentialWrites", "BM_Spool"},
                                                  {"save", "BM_PlainCopy", "BM_Save"}});
}
