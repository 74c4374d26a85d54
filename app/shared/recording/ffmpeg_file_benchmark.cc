// What recording costs against what ffmpeg's remux costs: a 10-minute
// capture at about 50 Mbit/s (a noisy 720p H.264 clip of 30 frames, looped
// with running sequence numbers and time stamps, in RTP datagrams the way
// the host's forwarders send them; copying each datagram is counted with the
// recorder) driven through the recorder's thread
// state into MP4 files. The turns run on this thread with instants of their
// own, so nothing is dropped (`lost` 0). The CPU time of this thread over
// the turns and the final close is set against the CPU time of the ffmpeg
// children, read from the reaped children's usage.
//
//   ratio recorder_cpu_vs_ffmpeg <v>   ffmpeg child CPU / recorder thread CPU
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "app/shared/recording/ffmpeg_file.h"
#include "app/shared/recording/recorder.h"
#include "capture/rtp.h"
#include "testing/bench/ratio.h"
#include "testing/h264_clip.h"
#include "testing/temp_dir.h"

namespace {

namespace recorder = quillory::recording::recorder;
using Bytes = std::vector<std::uint8_t>;

constexpr int kFramesPerSecond = 30;
constexpr int kSeconds = 600;
constexpr int kClipFrames = 30;
// Noise keeps x264 near 50 Mbit/s at this quantizer.
constexpr char kSource[] = "testsrc2=size=1280x720:rate=30,noise=alls=16:allf=t";
constexpr char kEncoder[] = "-preset ultrafast -qp 30";

Bytes rtp_packet(std::uint16_t seq, std::uint32_t ts, bool marker, std::span<const std::uint8_t> header,
                 std::span<const std::uint8_t> payload) {
  Bytes p{0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | recorder::kVideoPayloadType)};
  for (int s = 8; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(seq >> s));
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(ts >> s));
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(0x1111u >> s));
  p.insert(p.end(), header.begin(), header.end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Costs {
  double recorder_s = 0, ffmpeg_s = 0;
};

// Records the capture once; both benchmarks report from it.
const Costs& costs() {
  static const Costs measured = [] {
    Costs c;
    quillory_testing::TempDir dir;
    const auto clip = quillory_testing::h264_access_units(dir.path() / "clip.h264", kSource, kClipFrames, kEncoder);
    if (clip.size() != static_cast<std::size_t>(kClipFrames)) return c;
    std::size_t clip_bytes = 0;
    for (const auto& au : clip) clip_bytes += au.size();
    std::printf("capture: %.1f Mbit/s over %d s\n", clip_bytes * 8.0 * kFramesPerSecond / kClipFrames / 1e6, kSeconds);

    recorder::Options options;
    options.folder = dir.path() / "rec";
    options.base_name = "bench";
    options.output = std::make_shared<recorder::FfmpegFiles>();
    std::filesystem::create_directories(options.folder);
    const recorder::Instant t0{std::chrono::hours(1)};
    recorder::Run run(options, t0);

    // The clip's datagrams, made once; each loop copies them with its own
    // sequence numbers and time stamps, as a sender would write them.
    std::vector<std::vector<Bytes>> datagrams;
    for (const auto& au : clip) {
      const auto units = quillory_capture::rtp::split_nals(au);
      quillory_capture::rtp::packetization::PacketCursor cursor(units);
      quillory_capture::rtp::packetization::Piece piece;
      auto& frame = datagrams.emplace_back();
      while (cursor.next(piece))
        frame.push_back(rtp_packet(0, 0, piece.marker, std::span(piece.header.data(), piece.header_size), piece.payload));
    }

    const double ffmpeg_before = children_cpu_seconds();
    const double before = thread_cpu_seconds();
    std::uint16_t seq = 0;
    recorder::Instant now = t0;
    for (int frame = 0; frame < kFramesPerSecond * kSeconds; ++frame) {
      const std::uint32_t ts = static_cast<std::uint32_t>(frame) * (90'000 / kFramesPerSecond);
      for (const Bytes& datagram : datagrams[static_cast<std::size_t>(frame % kClipFrames)]) {
        Bytes p = datagram;
        p[2] = static_cast<std::uint8_t>(seq >> 8);
        p[3] = static_cast<std::uint8_t>(seq++);
        for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
        run.turn(now, recorder::Packet{recorder::PacketBytes(std::move(p)), now, true});
      }
      now += std::chrono::microseconds(1'000'000 / kFramesPerSecond);
      run.turn(now, std::nullopt);
    }
    const recorder::Summary summary = run.finish(now, 0);
    c.recorder_s = thread_cpu_seconds() - before;
    c.ffmpeg_s = children_cpu_seconds() - ffmpeg_before;
    std::printf("capture: %zu file(s), %llu ms, error: %s\n", summary.files.size(),
                static_cast<unsigned long long>(summary.duration_ms), summary.error.value_or("none").c_str());
    return c;
  }();
  return measured;
}

void BM_FfmpegChildCpu(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(costs().ffmpeg_s);
}
void BM_RecorderThreadCpu(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(costs().recorder_s);
}

BENCHMARK(BM_FfmpegChildCpu)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecorderThreadCpu)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv, {{"recorder_cpu_vs_ffmpeg", "BM_FfmpegChildCpu", "BM_RecorderThreadCpu"}});
}
