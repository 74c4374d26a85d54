#include "app/viewer/play/codec_plan.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "testing/log_capture.h"

namespace quillory::play::codec_plan {
namespace {

using quillory_core::service::wire::StreamCaps;
using Src = ClientDecoderSource;
using List = std::vector<std::string>;

// This module's log messages; what came before is forgotten.
std::shared_ptr<quillory_testing::LogCapture> capture_logs() {
  auto logs = quillory_testing::capture_logs("quillory::play::codec_plan");
  logs->take();
  return logs;
}

DecoderEntry ok(std::string codec, List bad = {}) { return {std::move(codec), true, std::move(bad)}; }
DecoderEntry broken(std::string codec) { return {std::move(codec), false, {}}; }

struct Case {
  const char* name;
  std::string requested;
  bool force;
  Src source;
  std::vector<DecoderEntry> decoders;
  StreamCaps host;
  CodecPlan want;
  List logs;
};

TEST(Negotiate, EveryRuleOfThePlan) {
  const List all{"h264", "h265", "av1"};
  const std::vector<DecoderEntry> all_ok{ok("h264"), ok("h265"), ok("av1")};
  const std::vector<Case> cases{
      {"all three offered and decodable: av1", "auto", false, Src::LocalDecoders, all_ok,
       {.codecs = all, .encoders = {"software"}}, {"av1", all, all}, {}},
      {"av1 decoder incompatible with a vaapi host: h265", "auto", false, Src::LocalDecoders,
       {ok("h264"), ok("h265"), ok("av1", {"vaapi"})}, {.codecs = all, .encoders = {"nvenc", "vaapi"}},
       {"h265", {"h264", "h265"}, all},
       {"codec dropped: client decoder incompatible with host encoder family codec=av1 bad=[\"vaapi\"]"}},
      {"incompatibility with a family the host lacks keeps the codec", "auto", false, Src::LocalDecoders,
       {ok("h264"), ok("av1", {"vaapi"})}, {.codecs = all, .encoders = {"software"}}, {"av1", {"h264", "av1"}, {"h264", "av1"}},
       {}},
      {"no host encoder families: nothing is incompatible", "auto", false, Src::LocalDecoders,
       {ok("av1", {"vaapi"})}, {.codecs = all}, {"av1", {"av1"}, {"av1"}}, {}},
      {"H264Only with a requested h265 is degraded", "h265", false, Src::H264Only, all_ok,
       {.codecs = {"h265", "h264"}}, {"h264", {"h264"}, {"h264"}},
       {"requested codec not in negotiated set — degraded requested=h265 allowed=[\"h264\"] picked=h264"}},
      {"H264H265 takes h265", "auto", false, Src::H264H265, {}, {.codecs = all}, {"h265", {"h264", "h265"}, {"h264", "h265"}}, {}},
      {"forced av1 against an h264-only host", "av1", true, Src::LocalDecoders, all_ok, {.codecs = {"h264"}},
       {"av1", {"h264"}, all}, {}},
      {"requested and negotiated", "h264", false, Src::LocalDecoders, all_ok, {.codecs = all}, {"h264", all, all}, {}},
      {"empty host offer keeps the request", "h265", false, Src::LocalDecoders, all_ok, {},
       {"h265", {}, all}, {}},
      {"empty host offer with auto gives h264", "auto", false, Src::LocalDecoders, all_ok, {}, {"h264", {}, all}, {}},
      {"empty request counts as auto", "", false, Src::LocalDecoders, all_ok, {.codecs = all}, {"av1", all, all}, {}},
      {"names compare exactly", "AV1", false, Src::LocalDecoders, all_ok, {.codecs = {"h264", "AV1"}},
       {"h264", {"h264"}, all},
       {"requested codec not in negotiated set — degraded requested=AV1 allowed=[\"h264\"] picked=h264"}},
      {"empty decoder table gives h264 and h265", "auto", false, Src::LocalDecoders, {}, {.codecs = all},
       {"h265", {"h264", "h265"}, {"h264", "h265"}}, {}},
      {"a table without a working entry decodes nothing", "auto", false, Src::LocalDecoders, {broken("h264")},
       {.codecs = all}, {"h264", {}, {}}, {}},
      {"an ok false entry is ignored, the later working one is tested", "auto", false, Src::LocalDecoders,
       {ok("h264"), broken("av1"), ok("av1", {"vaapi"}), ok("av1")}, {.codecs = all, .encoders = {"vaapi"}},
       {"h264", {"h264"}, {"h264", "av1", "av1"}},
       {"codec dropped: client decoder incompatible with host encoder family codec=av1 bad=[\"vaapi\"]"}},
      {"a broken incompatible entry does not drop the codec", "auto", false, Src::LocalDecoders,
       {ok("h264"), {"av1", false, {"vaapi"}}, ok("av1")}, {.codecs = all, .encoders = {"vaapi"}},
       {"av1", {"h264", "av1"}, {"h264", "av1"}}, {}},
  };
  for (const auto& c : cases) {
    auto logs = capture_logs();
    EXPECT_EQ(negotiate(c.requested, c.force, c.source, c.decoders, c.host), c.want) << c.name;
    EXPECT_EQ(logs->take(), c.logs) << c.name;
  }
}

}  // namespace
}  // namespace quillory::play::codec_plan
