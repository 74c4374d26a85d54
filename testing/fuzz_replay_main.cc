// Runs a fuzz target without libFuzzer, as a test of the ordinary build: every
// file of the seed folders named on the command line, then inputs derived from
// them (prefixes, and byte edits from a fixed seed, so a failure repeats), then
// a few inputs of random bytes. A crash or an abort in the target fails the
// test like any other; the input that did it is named on standard error first.
//
//   quillory_x_fuzzer_replay <seed folder or file>… [--mutations N]
//
// The clang build keeps the coverage-guided search (make fuzz, make fuzz-long);
// this one replays what that search and the developers found, in every run.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Edits of each seed; enough to reach the branches next to a seed's path.
constexpr int kDefaultMutations = 200;
// Inputs of random bytes, at lengths that cross the usual header sizes.
constexpr std::size_t kRandomLengths[] = {1, 2, 4, 7, 12, 16, 20, 28, 40, 64, 100, 256, 1024, 4096};
// Byte values that sit on the edges of length fields and tags.
constexpr std::uint8_t kEdgeBytes[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff, '{', '"', ':', '\n'};

// xorshift64*: a fixed stream of numbers, the same in every run.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

using Bytes = std::vector<std::uint8_t>;

// The input being run, for the crash handler to print.
const Bytes* g_current = nullptr;

void write_all(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A derived input exists nowhere else: print it before the process dies, in
// hex (only async-signal-safe calls here), then die of the same signal.
void on_crash(int sig) {
  static const char kHex[] = "0123456789abcdef";
  static const char kHead[] = "fuzz replay: the input that failed, in hex:\n";
  write_all(kHead, sizeof kHead - 1);
  if (g_current != nullptr) {
    char line[65];
    std::size_t k = 0;
    for (const std::uint8_t c : *g_current) {
      line[k++] = kHex[c >> 4];
      line[k++] = kHex[c & 15];
      if (k == 64) {
        line[k++] = '\n';
        write_all(line, k);
        k = 0;
      }
    }
    line[k++] = '\n';
    write_all(line, k);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// What is running, written where a crash leaves it for the reader.
void announce(const std::string& what) {
  const std::string line = "fuzz replay: " + what + "\n";
  // Straight to the descriptor: a crash must not lose it in a buffer.
  write_all(line.data(), line.size());
}

void run(const Bytes& input) {
  // A copy of exactly the input's size, as libFuzzer gives it, so a read past
  // the end touches memory that is not the input's.
  std::vector<std::uint8_t> exact(input);
  exact.shrink_to_fit();
  g_current = &exact;
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
}

Bytes mutate(const Bytes& seed, Rng& rng) {
  Bytes b = seed;
  const int edits = 1 + static_cast<int>(rng.below(4));
  for (int i = 0; i < edits; ++i) {
    switch (rng.below(5)) {
      case 0:  // flip a bit
        if (!b.empty()) b[rng.below(b.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        break;
      case 1:  // an edge value
        if (!b.empty()) b[rng.below(b.size())] = kEdgeBytes[rng.below(std::size(kEdgeBytes))];
        break;
      case 2:  // insert a byte
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size() + 1)),
                 static_cast<std::uint8_t>(rng.next()));
        break;
      case 3:  // erase a run
        if (!b.empty()) {
          const std::size_t at = rng.below(b.size());
          const std::size_t len = 1 + rng.below(std::min<std::size_t>(16, b.size() - at));
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
        break;
      default:  // repeat a run
        if (!b.empty()) {
          const std::size_t at = rng.below(b.size());
          const std::size_t len = 1 + rng.below(std::min<std::size_t>(16, b.size() - at));
          const Bytes run(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
        }
        break;
    }
  }
  return b;
}

bool read_file(const std::filesystem::path& p, Bytes& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

struct Seed {
  std::string name;
  Bytes bytes;
};

// The seeds in a stable order, so that the derived inputs are the same in every run.
bool collect(const std::filesystem::path& where, std::vector<Seed>& seeds) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(where, ec)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(where, ec)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  } else if (std::filesystem::is_regular_file(where, ec)) {
    files.push_back(where);
  } else {
    std::fprintf(stderr, "fuzz replay: no such seed folder or file: %s\n", where.c_str());
    return false;
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    Seed s{f.string(), {}};
    if (!read_file(f, s.bytes)) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", f.c_str());
      return false;
    }
    seeds.push_back(std::move(s));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (const int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_crash);
  std::vector<Seed> seeds;
  int mutations = kDefaultMutations;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--mutations" && i + 1 < argc) {
      mutations = std::atoi(argv[++i]);
    } else if (!collect(argv[i], seeds)) {
      return 2;
    }
  }

  announce("the empty input");
  run({});
  for (const auto& s : seeds) {
    announce(s.name);
    run(s.bytes);
  }
  Rng rng{0x9e3779b97f4a7c15ull};
  std::size_t derived = 0;
  for (const auto& s : seeds) {
    announce("prefixes and edits of " + s.name);
    for (std::size_t len = 0; len < s.bytes.size(); len += 1 + s.bytes.size() / 32) {
      run(Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(len)));
      ++derived;
    }
    // The edits are drawn from the stream here, so each seed's edits follow
    // from the seeds before it: name the seed and count to repeat one.
    for (int m = 0; m < mutations; ++m) {
      run(mutate(s.bytes, rng));
      ++derived;
    }
  }
  announce("random bytes");
  for (const std::size_t len : kRandomLengths) {
    for (int k = 0; k < 8; ++k) {
      Bytes b(len);
      for (auto& c : b) c = static_cast<std::uint8_t>(rng.next());
      run(b);
      ++derived;
    }
  }
  std::printf("fuzz replay: %zu seeds, %zu derived inputs, no finding\n", seeds.size(), derived);
  return 0;
}
