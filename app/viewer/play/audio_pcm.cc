#include "app/viewer/play/audio_pcm.h"

#include <opus/opus.h>

#include <bit>
#include <utility>

#include "base/log/log.h"
#include "core/service/media/rtp.h"
#include "proto/wire.h"

namespace quillory::play::audio_pcm {

namespace rtp = quillory_core::service::media::rtp;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::play::audio_pcm");
  return log;
}

}  // namespace

void Decoder::Free::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

std::expected<Decoder, std::string> Decoder::create() {
  int error = OPUS_OK;
  OpusDecoder* d = opus_decoder_create(kRate, kChannels, &error);
  if (!d || error != OPUS_OK) {
    if (d) opus_decoder_destroy(d);
    return std::unexpected(std::string(opus_strerror(error)));
  }
  return Decoder(d);
}

std::optional<std::vector<std::uint8_t>> Decoder::message(std::span<const std::uint8_t> datagram) {
  const auto header = rtp::read_header(datagram);
  if (!header || header->payload_end <= header->payload_begin) return std::nullopt;
  const auto payload = datagram.subspan(header->payload_begin, header->payload_end - header->payload_begin);
  const int frames = opus_decode_float(decoder_.get(), payload.data(), static_cast<opus_int32>(payload.size()),
                                       interleaved_.data(), kMaxFrames, 0);
  if (frames <= 0) return std::nullopt;

  const auto count = static_cast<std::size_t>(frames);
  std::vector<std::uint8_t> out(rtp::kHeaderSize + count * kChannels * kSampleBytes);
  rtp::write_header(out, header->fields);
  std::uint8_t* at = out.data() + rtp::kHeaderSize;
  for (std::size_t c = 0; c < kChannels; ++c) {
    for (std::size_t i = 0; i < count; ++i, at += kSampleBytes) {
      quillory_proto::wire::put_le32(at, std::bit_cast<std::uint32_t>(interleaved_[i * kChannels + c]));
    }
  }
  return out;
}

viewer::PageFilter page_filter() {
  return [] -> viewer::PageMessage {
    auto made = Decoder::create();
    if (!made) {
      logger()->warn("audio_pcm: no Opus decoder for a page, it gets no sound error={}", made.error());
      return [](std::span<const std::uint8_t>) -> std::optional<std::vector<std::uint8_t>> { return std::nullopt; };
    }
    return [decoder = std::make_shared<Decoder>(std::move(*made))](std::span<const std::uint8_t> datagram) {
      return decoder->message(datagram);
    };
  };
}

}  // namespace quillory::play::audio_pcm
