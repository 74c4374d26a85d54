#include "app/viewer/play/codec_plan.h"

#include <algorithm>

#include <fmt/ranges.h>

#include "base/log/log.h"

namespace quillory::play::codec_plan {
namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::play::codec_plan");
  return log;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::vector<std::string> client_codecs(ClientDecoderSource source, std::span<const DecoderEntry> decoders) {
  switch (source) {
    case ClientDecoderSource::H264Only:
      return {"h264"};
    case ClientDecoderSource::H264H265:
      return {"h264", "h265"};
    case ClientDecoderSource::LocalDecoders:
      break;
  }
  if (decoders.empty()) return {"h264", "h265"};
  std::vector<std::string> out;
  for (const auto& d : decoders) {
    if (d.ok) out.push_back(d.codec);
  }
  return out;
}

// The first working decoder of `codec`, or none.
const DecoderEntry* working_decoder(std::span<const DecoderEntry> decoders, const std::string& codec) {
  for (const auto& d : decoders) {
    if (d.ok && d.codec == codec) return &d;
  }
  return nullptr;
}

bool incompatible(const DecoderEntry* d, const std::vector<std::string>& families) {
  if (d == nullptr) return false;
  return std::any_of(d->incompatible_with.begin(), d->incompatible_with.end(),
                     [&](const std::string& bad) { return contains(families, bad); });
}

std::string preferred(const std::vector<std::string>& list) {
  for (const char* c : {"av1", "h265"}) {
    if (contains(list, c)) return c;
  }
  return "h264";
}

}  // namespace

CodecPlan negotiate(std::string requested, bool force, ClientDecoderSource source,
                    std::span<const DecoderEntry> local_decoders, const quillory_core::service::wire::StreamCaps& host) {
  CodecPlan plan;
  plan.client_codecs = client_codecs(source, local_decoders);
  for (const auto& c : host.codecs) {
    if (!contains(plan.client_codecs, c)) continue;
    const DecoderEntry* d = working_decoder(local_decoders, c);
    if (incompatible(d, host.encoders)) {
      logger()->info("codec dropped: client decoder incompatible with host encoder family codec={} bad={}", c,
                     d->incompatible_with);
      continue;
    }
    plan.negotiated.push_back(c);
  }
  if (requested.empty() || requested == "auto") {
    plan.codec = preferred(plan.negotiated);
  } else if (force || plan.negotiated.empty() || contains(plan.negotiated, requested)) {
    plan.codec = std::move(requested);
  } else {
    plan.codec = preferred(plan.negotiated);
    logger()->warn("requested codec not in negotiated set — degraded requested={} allowed={} picked={}", requested,
                   plan.negotiated, plan.codec);
  }
  return plan;
}

}  // namespace quillory::play::codec_plan
