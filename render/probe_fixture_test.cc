#include "render/probe_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

#include <fstream>
#include <iterator>

namespace quillory_render::probe_fixture {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The counter in "quillory-probe-<pid>-<n>.<ext>".
std::uint64_t number_of(const std::filesystem::path& p) {
  const std::string stem = p.stem().string();
  return std::stoull(stem.substr(stem.rfind('-') + 1));
}

class Fixtures : public testing::Test {
 protected:
  quillory_testing::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
  const std::vector<std::uint8_t> bytes_ = {1, 2, 3, 0, 255};
};

TEST_F(Fixtures, WrittenOwnerOnlyAndRemovedOnDrop) {
  std::filesystem::path path;
  {
    auto f = FixtureFile::create_in(dir_, bytes_, "h264");
    ASSERT_TRUE(f) << f.error();
    path = f->path();
    EXPECT_EQ(path.filename().string().rfind("quillory-probe-" + std::to_string(::getpid()) + "-", 0), 0u);
    EXPECT_EQ(path.extension(), ".h264");
    EXPECT_EQ(read(path), std::string("\x01\x02\x03\x00\xff", 5));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Fixtures, NamesGrowAndStaleFilesAreNotOverwritten) {
  auto a = FixtureFile::create_in(dir_, bytes_, "av1.ivf");
  ASSERT_TRUE(a);
  const auto n = number_of(a->path());
  const auto stale = dir_ / ("quillory-probe-" + std::to_string(::getpid()) + "-" + std::to_string(n + 1) + ".av1.ivf");
  std::ofstream(stale) << "stale";
  auto b = FixtureFile::create_in(dir_, bytes_, "av1.ivf");
  ASSERT_TRUE(b);
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(number_of(b->path()), n + 2);
  EXPECT_EQ(read(stale), "stale");
}

TEST_F(Fixtures, UnwritableDirectoryIsAnError) {
  auto f = FixtureFile::create_in(dir_ / "missing", bytes_, "h264");
  EXPECT_FALSE(f);
}

TEST(Samples, OnePrimaryClipPerCodec) {
  for (AVCodecID id : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_AV1}) {
    const auto s = samples_for(id);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].name.empty());
    EXPECT_GT(s[0].bytes.size(), 100u);
  }
  EXPECT_EQ(samples_for(AV_CODEC_ID_H264)[0].extension, "h264");
  EXPECT_EQ(samples_for(AV_CODEC_ID_HEVC)[0].extension, "h265");
  EXPECT_EQ(samples_for(AV_CODEC_ID_AV1)[0].extension, "av1.ivf");
  // The H.264 and AV1 clips start as their formats do.
  EXPECT_EQ(samples_for(AV_CODEC_ID_H264)[0].bytes[3], 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(samples_for(AV_CODEC_ID_AV1)[0].bytes.data()), 4), "DKIF");
  EXPECT_TRUE(samples_for(AV_CODEC_ID_VP8).empty());
}

}  // namespace
}  // namespace quillory_render::probe_fixture
