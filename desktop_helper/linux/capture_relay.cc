// The relay between the capture's ffmpeg children and the client.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/log/log.h"
#include "base/proc/wake.h"
#include "core/service/media/intake.h"
#include "core/service/media/rtp.h"
#include "desktop_helper/linux/capture.h"

namespace quillory_desktop_helper::linux::capture {

namespace rtp = quillory_core::service::media::rtp;
using quillory_core::service::media::intake::SourceLatch;

namespace {

constexpr std::uint32_t kTicksPerSecond = 90000;
// How long arm() waits for the relay thread at most; it answers within one wake.
constexpr std::chrono::seconds kRearmLimit{2};

socklen_t address_size(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

bool RelayStream::rewrite(std::span<std::uint8_t> d, std::chrono::steady_clock::time_point now) {
  const auto fields = rtp::read_fixed(d);
  if (!fields) return false;
  const std::uint16_t seq = fields->sequence;
  const std::uint32_t ts = fields->timestamp;
  const std::uint32_t ssrc = fields->ssrc;
  if (!relayed_ || ssrc != last_ssrc_) {
    if (relayed_) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - last_at_).count();
      const std::uint64_t elapsed = us > 0 ? static_cast<std::uint64_t>(us) : 0;
      const auto gap = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, elapsed * (kTicksPerSecond / 1000) / 1000));
      ts_offset_ = last_ts_ - ts + gap;
      seq_offset_ = static_cast<std::uint16_t>(last_seq_ - seq + 1);
    } else {
      ts_offset_ = 0;
      seq_offset_ = 0;
    }
    last_ssrc_ = ssrc;
  }
  const auto out_seq = static_cast<std::uint16_t>(seq + seq_offset_);
  const std::uint32_t out_ts = ts + ts_offset_;
  rtp::rewrite(d, out_seq, out_ts, kRelaySsrc);
  last_seq_ = out_seq;
  last_ts_ = out_ts;
  last_at_ = now;
  relayed_ = true;
  return true;
}

bool udp_port_owned_by(pid_t pid, std::uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec && inodes.contains(target.string())) return true;
  }
  return false;
}

struct Relay::Shared {
  proc::WakeFd wake;  // a stop or an arm request
  std::mutex mu;  // guards requested, done and child
  std::condition_variable cv;
  std::uint64_t requested = 0, done = 0;
  pid_t child = -1;
  std::atomic<std::uint64_t> relayed{0};
};

std::unique_ptr<Relay> Relay::start(proc::Fd socket, const sockaddr_storage& dest) {
  std::unique_ptr<Relay> relay(new Relay());
  relay->shared_ = std::make_shared<Shared>();
  sockaddr_in own{};
  socklen_t len = sizeof own;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&own), &len) == 0) relay->port_ = ntohs(own.sin_port);
  try {
    relay->thread_ = quillory_base::rt::Thread(
        "kms-rtp", [socket = std::make_shared<proc::Fd>(std::move(socket)), dest,
                    shared = relay->shared_](std::stop_token stop) mutable {
          run(std::move(*socket), dest, std::move(shared), std::move(stop));
        });
  } catch (const std::system_error&) {
    quillory_base::log::get("quillory_desktop_helper::linux::capture")->critical("kms: failed to spawn thread");
    std::abort();
  }
  return relay;
}

std::uint64_t Relay::relayed() const { return shared_->relayed.load(); }

Relay::~Relay() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  shared_->wake.wake();
  thread_.join();
}

void Relay::arm(pid_t child) {
  std::unique_lock lock(shared_->mu);
  shared_->child = child;
  const std::uint64_t ticket = ++shared_->requested;
  shared_->wake.wake();
  shared_->cv.wait_for(lock, kRearmLimit, [&] { return shared_->done >= ticket; });
}

void Relay::run(proc::Fd socket, sockaddr_storage dest, std::shared_ptr<Shared> shared, std::stop_token stop) {
  SourceLatch latch;
  RelayStream stream;
  pid_t child = -1;  // the armed child; none: nothing is heard
  std::uint8_t buf[kRelayBuffer];
  const socklen_t dest_len = address_size(dest);
  auto heard = [&](const sockaddr_in& from) {
    if (latch.pinned()) return latch.accept(socket.get(), from);
    if (child <= 0 || (ntohl(from.sin_addr.s_addr) >> 24) != 127) return false;
    return udp_port_owned_by(child, ntohs(from.sin_port)) && latch.accept(socket.get(), from);
  };
  while (!stop.stop_requested()) {
    const auto woke = shared->wake.wait(socket.get(), static_cast<int>(kRelayReadTimeout.count()));
    {
      // Looked at after every wait: an arm request that came along with a
      // datagram is taken before the datagram is judged.
      std::lock_guard lock(shared->mu);
      if (shared->done < shared->requested) {
        child = shared->child;
        latch.rearm(socket.get());
        shared->done = shared->requested;
        shared->cv.notify_all();
      }
    }
    if (woke != proc::WakeFd::Woke::Ready) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(socket.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 || from_len != sizeof from || from.sin_family != AF_INET || !heard(from)) continue;
    (void)stream.rewrite(std::span(buf, static_cast<std::size_t>(n)), std::chrono::steady_clock::now());
    (void)::sendto(socket.get(), buf, static_cast<std::size_t>(n), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&dest), dest_len);
    shared->relayed.fetch_add(1);
  }
}

}  // namespace quillory_desktop_helper::linux::capture
