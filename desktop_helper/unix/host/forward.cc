#include "desktop_helper/unix/host/forward.h"

#include <boost/asio/this_coro.hpp>

#include "base/rt/select.h"
#include "base/short_names.h"
#include "desktop_helper/unix/host/backend.h"

namespace quillory_desktop_helper::unix::host::forward {
namespace {

namespace media_forward = quillory_core::service::media::forward;

static_assert(kVideoPayloadType == media_forward::kVideoPayloadType &&
                  kAudioPayloadType == media_forward::kAudioPayloadType,
              "the back-end sends the payload types the forwarders take");

// The intake thread's name (the OS keeps 15 bytes of it).
constexpr char kVideoIntakeThread[] = "service-video-intake";

// Both forwarders of the stream as one task: the first to end (a failed
// send, a closed intake or NACK channel) ends the other.
boost::asio::awaitable<void> run(media_forward::MediaSender sender, media_forward::Intakes intakes,
                                 rt::Receiver<NackList> nacks) {
  std::vector<boost::asio::awaitable<void>> forwarders;
  forwarders.push_back(media_forward::run_video_forwarder(std::move(intakes.video), std::move(nacks), sender, nullptr,
                                                          nullptr, media_forward::FecMode::None, nullptr,
                                                          rt::system_clock(), ""));
  forwarders.push_back(media_forward::run_audio_forwarder(std::move(intakes.audio), sender, nullptr, nullptr));
  (void)co_await rt::first_of(std::move(forwarders));
}

boost::asio::awaitable<std::optional<Forwarder>> start_sending(media_forward::MediaSender sender,
                                                               rt::Receiver<NackList> nacks) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto intakes = media_forward::open_intakes(
      executor,
      {.video_receive = kVideoReceiveBuffer, .video_send = {}, .audio_receive = kAudioReceiveBuffer, .audio_send = {}},
      kVideoIntakeThread);
  if (!intakes) co_return std::nullopt;
  Forwarder out;
  out.video_port = intakes->video_port;
  out.audio_port = intakes->audio_port;
  out.task = rt::spawn(executor, run(std::move(sender), std::move(*intakes), std::move(nacks)), "host-forward");
  co_return out;
}

}  // namespace

std::pair<rt::Sender<NackList>, rt::Receiver<NackList>> nack_channel() {
  return rt::Channel<NackList>::bounded(kNackQueueLists);
}

bool request_resend(rt::Sender<NackList>& nacks, NackList seqs) { return nacks.try_send(std::move(seqs)).has_value(); }

boost::asio::awaitable<std::optional<Forwarder>> start_with(Send send, rt::Receiver<NackList> nacks) {
  auto fwd = co_await start_sending(media_forward::MediaSender(std::move(send)), std::move(nacks));
  co_return fwd;
}

boost::asio::awaitable<std::optional<Forwarder>> start(quillory_core::connection::session::SessionSender sender,
                                                       rt::Receiver<NackList> nacks) {
  auto fwd = co_await start_sending(media_forward::MediaSender(std::move(sender)), std::move(nacks));
  co_return fwd;
}

}  // namespace quillory_desktop_helper::unix::host::forward
