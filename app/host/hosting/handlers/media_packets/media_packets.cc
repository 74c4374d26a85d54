#include "app/host/hosting/handlers/media_packets/media_packets.h"

#include <mutex>
#include <utility>

#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"

namespace quillory::host::handlers::media_packets {

bool PeerSlot::video(PacketBytes& packet) { return direct(*this, packet); }
bool PeerSlot::audio(PacketRef& packet) { return direct(*this, packet); }

bool request_retransmit(RetransmitSlot& slot, NackList seqs) {
  std::lock_guard lock(slot.mu);
  if (!slot.value) return false;
  return slot.value->try_send(std::move(seqs)).has_value();
}

bool direct(PeerSlot& slot, PacketBytes& packet) {
  std::lock_guard lock(slot.mu);
  if (!slot.value || !slot.value->live()) return false;
  slot.value->video_packet(packet.share());
  return true;
}

bool direct(PeerSlot& slot, PacketRef& packet) {
  std::lock_guard lock(slot.mu);
  if (!slot.value || !slot.value->live()) return false;
  slot.value->audio_packet(packet);
  return true;
}

boost::asio::awaitable<void> run_video_forwarder(rt::Receiver<std::vector<std::uint8_t>> packets,
                                                 rt::Receiver<NackList> requests, MediaSender sender,
                                                 std::shared_ptr<PeerSlot> peer, std::shared_ptr<Tap> tap,
                                                 FecMode fec, std::shared_ptr<const ParityValue> parity,
                                                 rt::Clock& clock) {
  return forward::run_video_forwarder(std::move(packets), std::move(requests), std::move(sender), std::move(peer),
                                      std::move(tap), fec, std::move(parity), clock, kLogTarget);
}

std::expected<ForwarderPorts, std::string> spawn_media_forwarders(rt::Runtime& runtime, ForwarderSetup setup) {
  // Without its slot the request channel would close at once (ending the
  // video forwarder); without the list nobody would own the tasks.
  if (!setup.retransmit_slot || !setup.tasks) return std::unexpected("media forwarders: no retransmit slot or task list");
  auto intakes = forward::open_intakes(runtime.executor(), forward::IntakeBuffers{}, kVideoIntakeThread);
  if (!intakes) return std::unexpected(std::move(intakes.error()));
  const ForwarderPorts ports{intakes->video_port, intakes->audio_port};

  auto [nack_tx, nack_rx] = rt::Channel<NackList>::bounded(kRetransmitQueueLists);
  (void)state::replace(setup.retransmit_slot->mu, setup.retransmit_slot->value,
                       std::optional<rt::Sender<NackList>>(std::move(nack_tx)));
  rt::Clock& clock = setup.clock ? *setup.clock : rt::system_clock();
  auto video_task = rt::spawn(runtime,
                              run_video_forwarder(std::move(intakes->video), std::move(nack_rx), setup.sender,
                                                  setup.webrtc_peer, setup.tap, setup.fec, setup.parity, clock),
                              "video forwarder");
  auto audio_task = rt::spawn(runtime,
                              forward::run_audio_forwarder(std::move(intakes->audio), setup.sender, setup.tap,
                                                           setup.webrtc_peer),
                              "audio forwarder");
  std::lock_guard lock(setup.tasks->mu);
  setup.tasks->value.push_back(std::move(video_task));
  setup.tasks->value.push_back(std::move(audio_task));
  return ports;
}

}  // namespace quillory::host::handlers::media_packets
