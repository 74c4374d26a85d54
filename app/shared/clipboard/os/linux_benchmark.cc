// A 10 MB PNG through the local clipboard on a private X server: written by
// this process's owner thread (set_png) and read by xclip, against xclip
// writing and xclip reading the same bytes.
//
// Ends with: ratio png_10mb_owner <xclip-to-xclip time / set_png-to-xclip time>.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/shared/clipboard/os/linux.h"
#include "testing/bench/ratio.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/ffprobe.h"
#include "testing/temp_dir.h"
#include "testing/xclip.h"
#include "testing/xvfb.h"

namespace {

namespace qt = quillory_testing;
namespace linux = quillory::clipboard::os::linux;

constexpr std::size_t kPngBytes = 10'000'000;

// main's helper threads, made once the private server runs.
linux::Helpers* helpers = nullptr;

const std::string& png_bytes() {
  static const std::string bytes = [] {
    std::string b(kPngBytes, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 31 + i / 977);
    return b;
  }();
  return bytes;
}

std::string xclip_read() { return qt::xclip_out("image/png"); }

void BM_XclipToXclip10MB(benchmark::State& state) {
  qt::TempDir dir;
  const auto file = dir.path() / "image.png";
  std::ofstream(file, std::ios::binary) << png_bytes();
  for (auto _ : state) {
    const auto before = helpers->change_count();
    auto writer = qt::Child::spawn(
        {"xclip", "-selection", "clipboard", "-t", "image/png", "-quiet", "-l", "1", "-i", file.string()});
    if (!writer) state.SkipWithError("xclip does not start");
    qt::eventually([&] { return helpers->change_count() != before; });
    if (xclip_read().size() != kPngBytes) state.SkipWithError("xclip read a short image");
    writer->wait_for(std::chrono::seconds(10));
  }
}
BENCHMARK(BM_XclipToXclip10MB)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_SetPngToXclip10MB(benchmark::State& state) {
  for (auto _ : state) {
    if (!helpers->set_png(png_bytes())) state.SkipWithError("the owner does not start");
    if (xclip_read().size() != kPngBytes) state.SkipWithError("xclip read a short image");
  }
}
BENCHMARK(BM_SetPngToXclip10MB)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  auto x = qt::Xvfb::start();
  if (!x) return 1;
  setenv("DISPLAY", x->display().c_str(), 1);
  linux::Helpers own;
  helpers = &own;
  qt::eventually([] { return helpers->change_count().has_value(); });
  return qt::bench::run_and_report(argc, argv, {{"png_10mb_owner", "BM_XclipToXclip10MB", "BM_SetPngToXclip10MB"}});
}
