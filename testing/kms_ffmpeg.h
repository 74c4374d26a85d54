#pragma once

// A stand-in for an ffmpeg with the KMS grab, for the service's capture
// tests: a shell script that answers the device listing, the screen probe and
// the test encode as told by files in its control folder, and runs the real
// /usr/bin/ffmpeg for a capture with the test pattern (lavfi testsrc2) in
// place of the grab.
//
//   quillory_testing::KmsFfmpeg fake(dir.path());
//   fake.set("screen", "2560x1440");     // the probe's "Video:" line
//   setenv("QUILLORY_SERVICE_FFMPEG", fake.program().c_str(), 1);
//   fake.calls();                        // "<pid> <args>" of every run
//
// Control files (absent: the default):
//   no-kmsgrab   present: the device listing lacks kmsgrab
//   screen       "WxH" a size line; "tiny" a 32x32 line; "hang" never ends;
//                "planes" the grab finds no usable plane;
//                absent: the grab fails without a "Video:" line
//   encoder      "ok" the test encode succeeds; "hang" never ends; absent: fails
//   grab         "planes" prints "No usable planes found" and exits 1; "exit"
//                exits 1 at once; "encoder" the encoder refuses to open and
//                it exits 1; absent: the test pattern to the RTP output
// A hanging run execs sleep, so killing the script's pid ends it.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillory_testing {

class KmsFfmpeg {
 public:
  explicit KmsFfmpeg(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    std::ofstream(program()) << script();
    ::chmod(program().c_str(), 0755);
  }
  std::filesystem::path program() const { return dir_ / "ffmpeg"; }
  const std::filesystem::path& dir() const { return dir_; }

  void set(const std::string& name, const std::string& value) {
    std::ofstream(dir_ / (name + ".tmp")) << value;
    std::filesystem::rename(dir_ / (name + ".tmp"), dir_ / name);
  }
  void clear(const std::string& name) { std::filesystem::remove(dir_ / name); }

  // Every run so far: "<pid> <arguments>", one a line.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The pids of the capture runs (neither probes nor listings), in order.
  std::vector<int> capture_pids() const {
    std::vector<int> out;
    for (const auto& c : calls())
      if (c.find(" -c:v ") != std::string::npos && c.find(" -f rtp ") != std::string::npos) out.push_back(std::stoi(c));
    return out;
  }

 private:
  std::string script() const {
    const std::string d = dir_.string();
    return "#!/bin/bash\n"
           "D='" + d + "'\n"
           R"SH(echo "$$ $*" >> "$D/calls"
mode() { [ -f "$D/$1" ] && cat "$D/$1"; }
case " $* " in
  *" -devices "*)
    echo "Devices:"
    echo " D  fbdev           Linux framebuffer"
    [ -f "$D/no-kmsgrab" ] || echo " D  kmsgrab         KMS screen capture"
    echo " D  lavfi           Libavfilter virtual input device"
    exit 0 ;;
esac
case " $* " in
  *" -f null "*)
    case " $* " in
      *" -c:v "*)
        m=$(mode encoder)
        [ "$m" = hang ] && exec sleep 600
        [ "$m" = ok ] && exit 0
        echo "Failed to initialise VAAPI connection" >&2; exit 1 ;;
    esac
    m=$(mode screen)
    [ "$m" = hang ] && exec sleep 600
    if [ "$m" = planes ]; then echo "[kmsgrab @ 0x55] No usable planes found." >&2; exit 1; fi
    if [ "$m" = tiny ]; then
      echo "  Stream #0:0: Video: wrapped_avframe, drm_prime, 32x32, q=2-31, 30 fps" >&2; exit 0
    fi
    if [ -n "$m" ]; then
      echo "Input #0, kmsgrab, from '-':" >&2
      echo "  Stream #0:0: Video: wrapped_avframe, drm_prime, $m, 30 fps, 30 tbr" >&2
      echo "  Stream #0:0: Video: wrapped_avframe, drm_prime, 4000x3000" >&2
      exit 0
    fi
    echo "[kmsgrab @ 0x1] Failed to open DRM device." >&2; exit 1 ;;
esac
m=$(mode grab)
if [ "$m" = planes ]; then echo "[kmsgrab @ 0x55] No usable planes found." >&2; exit 1; fi
[ "$m" = exit ] && exit 1
if [ "$m" = encoder ]; then
  echo "[libx264 @ 0x56] Specified pixel format bgr0 is invalid or not supported" >&2
  echo "Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0" >&2
  exit 1
fi
args=()
rate=30
while [ $# -gt 0 ]; do
  case "$1" in
    -device) shift 2 ;;
    -framerate) rate="$2"; shift 2 ;;
    -f) if [ "$2" = kmsgrab ]; then shift 2; else args+=("$1" "$2"); shift 2; fi ;;
    -i) if [ "$2" = - ]; then args+=(-re -f lavfi -i "testsrc2=size=640x360:rate=$rate"); else args+=("$1" "$2"); fi; shift 2 ;;
    -vf) args+=(-vf "${2#hwdownload,format=bgr0,}"); shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
exec /usr/bin/ffmpeg -nostdin "${args[@]}"
)SH";
  }
  std::filesystem::path dir_;
};

}  // namespace quillory_testing
