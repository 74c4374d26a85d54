#include "app/viewer/native_view/spawn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "app/shared/process/children.h"
#include "app/shared/process/process.h"
#include "app/shared/util/xrandr.h"
#include "base/log/log.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory::native_view::spawn {
namespace {

// A UDP socket bound to `port` (0: any) on every address; an empty Fd when
// that port cannot be bound.
proc::Fd bind_udp(std::uint16_t port) {
  proc::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return proc::Fd();
  return fd;
}

std::optional<std::uint16_t> bound_port(const proc::Fd& fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return ntohs(addr.sin_port);
}

// One try: the port the system assigns and its pair partner. With both bound
// at once, both were free.
std::optional<std::uint16_t> try_pair() {
  proc::Fd first = bind_udp(0);
  if (!first) return std::nullopt;
  const auto port = bound_port(first);
  if (!port || *port == 0) return std::nullopt;
  // An odd port is the RTCP half of the pair that starts one below it.
  const std::uint16_t even = *port % 2 == 0 ? *port : static_cast<std::uint16_t>(*port - 1);
  if (even == 0) return std::nullopt;
  const std::uint16_t other = even == *port ? static_cast<std::uint16_t>(even + 1) : even;
  if (proc::Fd second = bind_udp(other); !second) return std::nullopt;
  return even;
}

std::string wid_text(std::uint64_t wid) { return fmt::format("0x{:x}", wid); }

void child_env(Command& cmd) {
  process::apply_render_lib_env(cmd);
  process::apply_nvidia_prime_env(cmd);
  cmd.die_with_parent();
}

std::optional<Child> start(const Command& cmd) {
  auto child = proc::spawn(cmd);
  if (!child) return std::nullopt;
  return std::move(*child);
}

}  // namespace

std::optional<std::uint16_t> free_udp_port() {
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    if (auto port = try_pair()) return port;
  }
  return std::nullopt;
}

std::string video_sdp(std::uint16_t port, std::string_view codec) {
  std::string_view encoding = "H264/90000";
  if (codec == "av1") {
    encoding = "AV1/90000";
  } else if (codec == "h265" || codec == "hevc") {
    encoding = "H265/90000";
  }
  std::string text = fmt::format(
      "v=0\r\n"
      "o=- 0 0 IN IP4 127.0.0.1\r\n"
      "s=Quillory\r\n"
      "c=IN IP4 127.0.0.1\r\n"
      "t=0 0\r\n"
      "m=video {} RTP/AVP 96\r\n"
      "a=rtpmap:96 {}\r\n",
      port, encoding);
  if (encoding == "H264/90000") text += "a=fmtp:96 packetization-mode=1\r\n";
  return text;
}

private_tmp::Result<std::filesystem::path> write_sdp(private_tmp::PrivateTmp& tmp, std::uint16_t port,
                                                     std::string_view codec) {
  return tmp.write_new("video", "sdp", std::string_view(video_sdp(port, codec)));
}

Command render_command(const std::string& program, const std::filesystem::path& sdp, std::optional<std::uint64_t> wid,
                       bool game, bool pace) {
  Command cmd(program);
  cmd.arg(sdp.string());
  if (wid) cmd.arg("--wid").arg(wid_text(*wid));
  cmd.arg("--mode").arg(game ? "game" : "remote");
  cmd.arg("--pace").arg(pace ? "on" : "off");
  cmd.stdin_from(proc::Stdio::Pipe).stdout_to(proc::Stdio::Pipe).stderr_to(proc::Stdio::Pipe);
  child_env(cmd);
  return cmd;
}

Command vidsink_command(const std::string& program, const std::filesystem::path& sdp,
                        std::optional<std::uint64_t> wid, std::uint32_t rotation) {
  Command cmd(program);
  cmd.arg(sdp.string());
  if (wid) cmd.arg("--wid").arg(wid_text(*wid));
  if (rotation % 360 != 0) cmd.arg("--rotate").arg(std::to_string(rotation));
  cmd.arg("--stats");
  cmd.stdout_to(proc::Stdio::Pipe);
  child_env(cmd);
  return cmd;
}

std::optional<Child> spawn_render(const std::string& program, const std::filesystem::path& sdp,
                                  std::optional<std::uint64_t> wid, bool game, bool pace,
                                  quillory_base::rt::ThreadSet& readers) {
  auto owned = process::OwnedChild::spawn(render_command(program, sdp, wid, game, pace));
  if (!owned) return std::nullopt;
  // Held as an OwnedChild until its diagnostics are taken care of, so that a
  // failure in between cannot leave a renderer nobody owns.
  return owned->handoff([&readers](Child& c) { pipe_stderr_to_tracing(c, readers); });
}

std::optional<Child> spawn_vidsink(const std::string& program, const std::filesystem::path& sdp,
                                   std::optional<std::uint64_t> wid, std::uint32_t rotation) {
  return start(vidsink_command(program, sdp, wid, rotation));
}

std::uint32_t mpv_buffer_size(std::optional<std::string_view> value) {
  if (!value) return kMpvDefaultBufSize;
  return util::parse_u32(*value).value_or(kMpvDefaultBufSize);
}

private_tmp::Result<std::filesystem::path> mpv_socket_path(private_tmp::PrivateTmp& tmp, std::uint64_t id) {
  auto dir = tmp.dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / fmt::format("quillory-mpv-{}.sock", id);
}

Command mpv_command(const std::filesystem::path& sdp, std::optional<std::uint64_t> wid,
                    const std::filesystem::path& socket, std::optional<std::string_view> bufsz, bool osd) {
  Command cmd("mpv");
  cmd.args({"--hwdec=auto", "--vo=gpu", "--profile=low-latency", "--cache=no", "--demuxer-readahead-secs=0",
            "--vd-lavc-threads=1", "--framedrop=decoder", "--untimed", "--no-correct-pts", "--video-sync=desync",
            "--demuxer-lavf-probe-info=no", "--audio=no", "--no-osc", "--no-config", "--input-vo-keyboard=no",
            "--no-input-default-bindings", "--input-cursor=no", "--cursor-autohide=always"});
  // "%29%" is mpv's length prefix: the protocol list holds commas itself.
  // localaddr keeps the RTP sockets on loopback, where the play's media come from.
  cmd.arg(fmt::format("--demuxer-lavf-o=protocol_whitelist=%29%file,udp,rtp,rtcp,crypto,data,buffer_size={},"
                      "fifo_size=1000000,overrun_nonfatal=1,fflags=+nobuffer+discardcorrupt,probesize=32,"
                      "analyzeduration=0,max_delay=0,localaddr=127.0.0.1",
                      mpv_buffer_size(bufsz)));
  cmd.arg("--input-ipc-server=" + socket.string());
  if (osd) {
    cmd.args({"--osd-level=3", "--osd-align-x=right", "--osd-align-y=top", "--osd-font-size=22",
              "--osd-back-color=#80000000",
              "--osd-status-msg=Quillory   FPS ${estimated-vf-fps}   drops ${decoder-frame-drop-count}   "
              "${video-bitrate}"});
  }
  if (wid) {
    cmd.arg("--wid=" + wid_text(*wid)).arg("--gpu-context=x11egl");
  } else {
    cmd.arg("--geometry=1280x720").arg("--title=Quillory");
  }
  cmd.arg(sdp.string());
  process::apply_nvidia_prime_env(cmd);
  cmd.die_with_parent();
  return cmd;
}

std::optional<Child> spawn_mpv(const std::filesystem::path& sdp, std::optional<std::uint64_t> wid,
                               const std::filesystem::path& socket) {
  const auto bufsz = quillory_base::sys::env(kBufSizeEnv);
  const bool osd = quillory_base::sys::env(kOsdEnv).has_value();
  return start(mpv_command(sdp, wid, socket, bufsz, osd));
}

void pipe_stderr_to_tracing(Child& child, quillory_base::rt::ThreadSet& readers) {
  proc::Fd err = child.take_stderr();
  if (!err) return;
  // It ends by itself at the end of the renderer's standard error. The set
  // keeps a copy of the function: the pipe is shared with it.
  const bool frame_times = quillory_base::sys::env(kFrameTimesEnv) == std::optional<std::string_view>("1");
  readers.start("render-stderr", [err = std::make_shared<proc::Fd>(std::move(err)), frame_times] {
    auto log = quillory_base::log::get("quillory_render");
    proc::LineReader lines(std::move(*err), kStderrLineBytes);
    std::size_t count = 0, bytes = 0;
    bool full = false;
    for (;;) {
      auto line = lines.next_line();
      if (!line || !*line) return;
      if (frame_times && (*line)->starts_with(kFrameTimesLine)) {
        log->info("{}", **line);
        continue;
      }
      // Past the bound the pipe is still drained, so that the child never blocks on it.
      if (full) continue;
      if (count == kStderrLines || bytes + (*line)->size() > kStderrBytes) {
        log->debug("render: further standard error of this child not logged (lines={} bytes={})", count, bytes);
        full = true;
        continue;
      }
      ++count;
      bytes += (*line)->size();
      log->debug("{}", **line);
    }
  });
}

}  // namespace quillory::native_view::spawn
