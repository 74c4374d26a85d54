#include "app/shared/process/gst_encoders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/short_names.h"
#include "core/pipeline/gst.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace quillory::process {
namespace {

using namespace std::chrono_literals;
namespace pipeline = quillory_core::pipeline;

constexpr auto kFakeLimit = 1000ms;  // a shell script ends well within this even on a loaded machine

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Stand-ins for the GStreamer programs. Each call is logged to <dir>/calls
// with its arguments separated by '|'.
class FakeGst {
 public:
  // `inspect_body` and `launch_body` are shell fragments run after logging.
  FakeGst(std::string_view inspect_body, std::string_view launch_body) {
    write("inspect", "inspect", inspect_body);
    write("launch", "launch", launch_body);
  }

  GstTools tools() const {
    GstTools t;
    t.version_program = path("launch");
    t.inspect_program = path("inspect");
    t.launch_program = path("launch");
    t.limit = kFakeLimit;
    return t;
  }
  std::string path(std::string_view name) const { return (dir_.path() / name).string(); }
  std::vector<std::string> calls() const { return lines_of(dir_.path() / "calls"); }
  std::optional<pid_t> hung_pid() const {
    const std::string text = read_text(dir_.path() / "hung");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }

 private:
  void write(std::string_view name, std::string_view tag, std::string_view body) {
    const fs::path p = dir_.path() / name;
    {
      std::ofstream out(p);
      out << "#!/bin/sh\n"
          << "printf '" << tag << "' >> '" << (dir_.path() / "calls").string() << "'\n"
          << "printf '|%s' \"$@\" >> '" << (dir_.path() / "calls").string() << "'\n"
          << "echo >> '" << (dir_.path() / "calls").string() << "'\n"
          << "HUNG='" << (dir_.path() / "hung").string() << "'\n"
          << body << "\n";
    }
    ::chmod(p.c_str(), 0755);
  }
  quillory_testing::TempDir dir_;
};

// Writes its pid and sleeps in place, so the pid is the probed child itself.
constexpr std::string_view kHang = "echo $$ > \"$HUNG\"; exec sleep 30";

TEST(GstEncoderProbe, RealGStreamerListsTheSoftwareEncoder) {
  const auto found = validated_gst_encoders();
  const ValidatedGstEncoder software{pipeline::GstEncoder::X264, {pipeline::VCodec::H264}};
  ASSERT_FALSE(found.empty()) << "gst-launch-1.0 with x264enc is expected on this machine";
  EXPECT_EQ(found.back(), software);

  for (GstEncoder family : pipeline::kGstPreference) {
    if (family == GstEncoder::X264) continue;
    const bool listed = std::any_of(found.begin(), found.end(), [&](const auto& v) { return v.family == family; });
    std::vector<std::string> missing;
    for (VCodec c : pipeline::codecs(family)) {
      Command inspect("gst-inspect-1.0");
      inspect.arg(std::string(*pipeline::element(family, c)));
      inspect.stdout_to(quillory_base::proc::Stdio::Null).stderr_to(quillory_base::proc::Stdio::Null);
      if (!probe_ok(inspect)) missing.emplace_back(*pipeline::element(family, c));
    }
    if (missing.size() == pipeline::codecs(family).size()) {
      EXPECT_FALSE(listed) << pipeline::wire_id(family);
      std::cout << "[   SKIP   ] " << pipeline::wire_id(family) << " not listed: no element installed ("
                << missing.front() << (missing.size() > 1 ? ", " + missing.back() : "") << ")\n";
    } else {
      std::cout << "[   INFO   ] " << pipeline::wire_id(family) << (listed ? " listed" : " installed but failed its test")
                << "\n";
    }
  }
  EXPECT_EQ(validated_gst_encoders(), found);  // answered from the process cache
}

TEST(GstEncoderProbe, OnlyPairsFoundAndCarriedThroughTheTestPipelineAreListed) {
  // The inspector claims every element; the launcher passes x264 and mpp
  // H.265, hangs on VA-API H.264 and fails everything else.
  FakeGst fake("exit 0",
               "case \"$*\" in\n"
               "  --version) exit 0 ;;\n"
               "  *x264enc*|*mpph265enc*) exit 0 ;;\n"
               "  *vaapih264enc*) " + std::string(kHang) + " ;;\n"
               "  *) exit 1 ;;\n"
               "esac");
  GstProbeCache cache;
  const auto found = validate_gst_encoders(fake.tools(), cache);
  const std::vector<ValidatedGstEncoder> want = {{GstEncoder::Mpp, {VCodec::H265}},
                                                 {GstEncoder::X264, {VCodec::H264}}};
  EXPECT_EQ(found, want);
  EXPECT_EQ(cache.find(GstEncoder::Vaapi, VCodec::H264), false);  // the hang counted as failed
  const auto pid = fake.hung_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(quillory_testing::gone_within(*pid, 1000ms));

  // The launcher gets "-q" and the test pipeline one word per argument.
  const auto calls = fake.calls();
  const auto x264 = *pipeline::gst::encoder_fragment(GstEncoder::X264, VCodec::H264, 4000, 30);
  std::string words = "launch|-q";
  std::istringstream in(pipeline::gst::probe_pipeline(x264));
  for (std::string w; in >> w;) words += "|" + w;
  EXPECT_NE(std::find(calls.begin(), calls.end(), words), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "inspect|x264enc"), calls.end());
}

TEST(GstEncoderProbe, AnElementTheInspectorDoesNotKnowIsNeverLaunched) {
  // The launcher would pass anything; the inspector fails, or hangs on x264enc.
  FakeGst fake("case \"$1\" in x264enc) " + std::string(kHang) + " ;; *) exit 1 ;; esac", "exit 0");
  GstProbeCache cache;
  EXPECT_TRUE(validate_gst_encoders(fake.tools(), cache).empty());
  const auto calls = fake.calls();
  EXPECT_EQ(count_prefix(calls, "inspect|"), 7u);  // 2 + 2 + 2 + 1 pairs
  EXPECT_EQ(count_prefix(calls, "launch|-q"), 0u);
  const auto pid = fake.hung_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(quillory_testing::gone_within(*pid, 1000ms));
}

TEST(GstEncoderProbe, WithoutAWorkingGStreamerNothingElseRuns) {
  struct Case {
    std::string_view name;
    std::string launch_body;
  } cases[] = {{"version fails", "exit 1"}, {"version hangs", std::string(kHang)}};
  for (const auto& c : cases) {
    FakeGst fake("exit 0", c.launch_body);
    GstProbeCache cache;
    EXPECT_TRUE(validate_gst_encoders(fake.tools(), cache).empty()) << c.name;
    EXPECT_EQ(fake.calls(), std::vector<std::string>{"launch|--version"}) << c.name;
  }
  FakeGst fake("exit 0", "exit 0");
  GstTools tools = fake.tools();
  tools.version_program = fake.path("no-such-launcher");
  GstProbeCache cache;
  EXPECT_TRUE(validate_gst_encoders(tools, cache).empty());
  EXPECT_TRUE(fake.calls().empty());
}

TEST(GstEncoderProbe, EachPairIsTestedOncePerCache) {
  FakeGst fake("exit 0", "case \"$*\" in *nvh264enc*|*x264enc*|--version) exit 0 ;; *) exit 1 ;; esac");
  GstProbeCache cache;
  const auto first = validate_gst_encoders(fake.tools(), cache);
  const std::size_t after_first = fake.calls().size();
  const auto second = validate_gst_encoders(fake.tools(), cache);
  const std::vector<ValidatedGstEncoder> want = {{GstEncoder::Nv, {VCodec::H264}}, {GstEncoder::X264, {VCodec::H264}}};
  EXPECT_EQ(first, want);
  EXPECT_EQ(second, want);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), after_first + 1);
  EXPECT_EQ(calls.back(), "launch|--version");  // the second run only checks GStreamer is still there
}

TEST(GstEncoderProbe, TestPipelineExitStatusDecides) {
  FakeGst fake("exit 0", "case \"$2\" in pass) exit 0 ;; hang) " + std::string(kHang) + " ;; *) exit 2 ;; esac");
  EXPECT_TRUE(probe_gst_pipeline("pass ! fakesink", fake.tools()));
  EXPECT_FALSE(probe_gst_pipeline("fail ! fakesink", fake.tools()));
  EXPECT_FALSE(probe_gst_pipeline("hang ! fakesink", fake.tools()));
  GstTools missing = fake.tools();
  missing.launch_program = fake.path("no-such-launcher");
  EXPECT_FALSE(probe_gst_pipeline("pass", missing));
  EXPECT_EQ(fake.calls().front(), "launch|-q|pass|!|fakesink");
}

TEST(GstEncoderProbe, KmsZeroCopyIsTriedOncePerPair) {
  FakeGst fake("exit 0", "case \"$*\" in *kmssrc*mpph264enc*) exit 0 ;; *) exit 1 ;; esac");
  GstProbeCache cache;
  EXPECT_TRUE(kms_encode_ok(GstEncoder::Mpp, VCodec::H264, fake.tools(), cache));
  EXPECT_FALSE(kms_encode_ok(GstEncoder::Mpp, VCodec::H265, fake.tools(), cache));
  EXPECT_FALSE(kms_encode_ok(GstEncoder::X264, VCodec::H265, fake.tools(), cache));  // no element: nothing runs
  EXPECT_TRUE(kms_encode_ok(GstEncoder::Mpp, VCodec::H264, fake.tools(), cache));
  EXPECT_EQ(count_prefix(fake.calls(), "launch|-q|kmssrc"), 2u);
}

}  // namespace
}  // namespace quillory::process
