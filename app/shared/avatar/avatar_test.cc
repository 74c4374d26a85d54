// The avatar's source order, its readers of wallpaper settings, the encoder's
// byte budget and the ffmpeg fallback, against real files, the real libpng,
// libjpeg, libwebp and ffmpeg, and stand-in gsettings and ffmpeg programs.
#include "app/shared/avatar/avatar.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <webp/encode.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "app/shared/avatar/policy.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace quillory::avatar {
namespace {

using namespace std::chrono_literals;

Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image img{.width = w, .height = h, .rgba = {}};
  for (std::uint32_t i = 0; i < w * h; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, 0xFF});
  return img;
}

// A photo-like picture: a gradient under noise of `amount` (0-255), the
// same for every run.
Image noisy(std::uint32_t side, int amount) {
  Image img{.width = side, .height = side, .rgba = {}};
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1664525u + 1013904223u;
        const int noise = static_cast<int>(seed >> 24) * amount / 255 - amount / 2;
        img.rgba.push_back(
            static_cast<std::uint8_t>(std::clamp(static_cast<int>(x + y + c * 40) + noise, 0, 255)));
      }
      img.rgba.push_back(0xFF);
    }
  }
  return img;
}

void write(const fs::path& p, const Bytes& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void write(const fs::path& p, const std::string& text) { write(p, Bytes(text.begin(), text.end())); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The centre pixel's colour of avatar bytes.
std::vector<std::uint8_t> centre(const Bytes& avatar) {
  auto img = decode_image(avatar);
  if (!img) return {};
  const std::size_t at = (std::size_t{img->height / 2} * img->width + img->width / 2) * 4;
  return {img->rgba[at], img->rgba[at + 1], img->rgba[at + 2]};
}

// Sources inside one temporary folder: no account picture, no wallpaper, a
// gsettings that does not exist and the real ffmpeg.
class Avatar : public ::testing::Test {
 protected:
  Sources sources() {
    Sources s;
    s.user = "ann";
    s.home = tmp_.path() / "home";
    s.icons_dir = tmp_.path() / "icons";
    s.gsettings = (tmp_.path() / "no-gsettings").string();
    s.ffmpeg = "ffmpeg";
    s.reserve_thumbnail = [this]() -> std::optional<fs::path> {
      const fs::path p = tmp_.path() / ("thumb-" + std::to_string(reserved_++) + ".jpg");
      write(p, Bytes{});
      return p;
    };
    fs::create_directories(*s.home);
    return s;
  }
  // A stand-in gsettings that prints `uri` for picture-uri and `dark` for
  // picture-uri-dark (exit status 1 when it is empty).
  std::string fake_gsettings(const std::string& uri, const std::string& dark) {
    const auto p = tmp_.path() / "gsettings";
    write(p,
          "#!/bin/sh\n"
          "case \"$3\" in\n"
          "  picture-uri) printf '%s\\n' \"" +
              uri +
              "\" ;;\n"
              "  picture-uri-dark) [ -n \"" +
              dark + "\" ] || exit 1; printf '%s\\n' \"" + dark +
              "\" ;;\n"
              "esac\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  bool thumbnails_left() const {
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      if (e.path().filename().string().starts_with("thumb-")) return true;
    }
    return false;
  }

  quillory_testing::TempDir tmp_;
  int reserved_ = 0;
};

TEST(AvatarMode, OnlyTheExactWordsChooseAnotherSource) {
  struct Case {
    const char* setting;
    policy::Mode mode;
  } cases[] = {
      {"user", policy::Mode::User},           {"wallpaper", policy::Mode::Wallpaper},
      {"anonymous", policy::Mode::Anonymous}, {"Anonymous", policy::Mode::User},
      {"Wallpaper", policy::Mode::User},      {"", policy::Mode::User},
      {"anonymous ", policy::Mode::User},     {"none", policy::Mode::User},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::mode_of(c.setting), c.mode) << '"' << c.setting << '"';
}

TEST_F(Avatar, AnonymousGivesNothingAndACapitalisedWordActsAsUser) {
  auto s = sources();
  write(*s.home / ".face", *encode_png(solid(8, 8, 200, 0, 0)));
  EXPECT_EQ(avatar_png(s, "anonymous"), std::nullopt);
  EXPECT_NE(avatar_png(s, "Anonymous"), std::nullopt);
}

TEST_F(Avatar, TheAccountsServicePictureWinsOverTheHomeFolderFace) {
  auto s = sources();
  write(s.icons_dir / "ann", *encode_png(solid(40, 30, 250, 0, 0)));
  write(*s.home / ".face", *encode_png(solid(40, 30, 0, 0, 250)));
  write(*s.home / ".face.icon", *encode_png(solid(40, 30, 0, 250, 0)));
  auto bytes = avatar_png(s, "user");
  ASSERT_TRUE(bytes);
  auto img = decode_image(*bytes);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, kSide);
  EXPECT_EQ(img->height, kSide);
  EXPECT_EQ(centre(*bytes), (std::vector<std::uint8_t>{250, 0, 0}));
  // Then ".face", then ".face.icon"; an unreadable picture is passed over.
  write(s.icons_dir / "ann", std::string("not a picture"));
  EXPECT_EQ(centre(*avatar_png(s, "user")), (std::vector<std::uint8_t>{0, 0, 250}));
  fs::remove(*s.home / ".face");
  EXPECT_EQ(centre(*avatar_png(s, "user")), (std::vector<std::uint8_t>{0, 250, 0}));
  // "wallpaper" never takes the account picture.
  EXPECT_EQ(avatar_png(s, "wallpaper"), std::nullopt);
}

TEST(AvatarEncoding, APhotoThatFitsOnlyAsJpeg60GivesThatJpeg) {
  const Image photo = noisy(kSide, 400);
  // The picture's own sizes: over the budget as PNG and as JPEG 80, within it at 60.
  ASSERT_GT(encode_png(photo)->size(), kMaxBytes);
  ASSERT_GT(encode_jpeg(photo, 80)->size(), kMaxBytes);
  ASSERT_LE(encode_jpeg(photo, 60)->size(), kMaxBytes);
  auto bytes = encode_avatar(photo);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, *encode_jpeg(photo, 60));
  EXPECT_TRUE(data_url(*bytes).starts_with("data:image/jpeg;base64,/9j/"));
  // A plain picture stays PNG.
  EXPECT_TRUE(
      data_url(*encode_avatar(solid(300, 200, 9, 9, 9))).starts_with("data:image/png;base64,iVBORw0KGgo"));
}

TEST(AvatarEncoding, CoverScalesToFillAndCropsTheCentre) {
  // A wide picture: left third red, middle green, right third blue; the
  // square crop keeps the middle.
  Image wide{.width = 300, .height = 100, .rgba = {}};
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 300; ++x) {
      const std::uint8_t r = x < 100 ? 255 : 0, g = x >= 100 && x < 200 ? 255 : 0, b = x >= 200 ? 255 : 0;
      wide.rgba.insert(wide.rgba.end(), {r, g, b, 0xFF});
    }
  }
  const Image square = cover_square(wide, kSide);
  ASSERT_EQ(square.width, kSide);
  ASSERT_EQ(square.height, kSide);
  const auto at = [&](int x, int y) { return &square.rgba[(std::size_t(y) * kSide + x) * 4]; };
  EXPECT_EQ(at(48, 48)[1], 255);
  EXPECT_EQ(at(2, 48)[1], 255);  // the crop's edges are still the middle third
  EXPECT_EQ(at(93, 48)[1], 255);
  EXPECT_EQ(at(48, 48)[0], 0);
  // A picture at the size already comes back unchanged (Lanczos at scale 1).
  const Image photo = noisy(kSide, 100);
  EXPECT_EQ(cover_square(photo, kSide).rgba, photo.rgba);
}

TEST(AvatarDataUrl, TheMimeTypeComesFromTheFirstTwoBytes) {
  struct Case {
    Bytes bytes;
    const char* url;
  } cases[] = {
      {{}, "data:image/png;base64,"},
      {{0xFF}, "data:image/png;base64,/w=="},
      {{0xFF, 0xD8}, "data:image/jpeg;base64,/9g="},
      {{0xFF, 0xD8, 0xFF, 0xE0}, "data:image/jpeg;base64,/9j/4A=="},
      {{0x89, 'P', 'N'}, "data:image/png;base64,iVBO"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_url(c.bytes), c.url);
}

TEST(AvatarReceived, OnlySmallPngAndJpegBecomeADataUrl) {
  const Bytes png = *encode_png(solid(4, 4, 1, 2, 3));
  Bytes jpeg_70k(70 * 1024, 0x55);
  jpeg_70k[0] = 0xFF;
  jpeg_70k[1] = 0xD8;
  Bytes jpeg_64k(kMaxReceivedBytes, 0x55);
  jpeg_64k[0] = 0xFF;
  jpeg_64k[1] = 0xD8;
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  const std::string webp = "RIFF\x1a\x00\x00\x00WEBPVP8L";
  struct Case {
    const char* what;
    Bytes bytes;
    bool shown;
  } cases[] = {
      {"png", png, true},
      {"jpeg at the limit", jpeg_64k, true},
      {"jpeg of 70 KiB", jpeg_70k, false},
      {"gif", Bytes(gif.begin(), gif.end()), false},
      {"webp", Bytes(webp.begin(), webp.end()), false},
      {"png signature cut short", Bytes(png.begin(), png.begin() + 7), false},
      {"nothing", {}, false},
      {"one byte", {0xFF}, false},
  };
  for (const auto& c : cases) {
    auto url = received_data_url(c.bytes);
    EXPECT_EQ(url.has_value(), c.shown) << c.what;
    if (url) {
      EXPECT_EQ(*url, data_url(c.bytes)) << c.what;
    }
  }
}

TEST(AvatarPlasma, OnlyTheLastImageLineCounts) {
  struct Case {
    const char* text;
    std::optional<fs::path> path;
  } cases[] = {
      {"[Containments][1][Wallpaper][org.kde.image][General]\nImage=file:///a.png\n"
       "[Containments][2][Wallpaper][org.kde.image][General]\nImage=file:///b%20c.png\n",
       fs::path("/b c.png")},
      {"Image=/first.jpg\r\nImage=/second.jpg\r\n", fs::path("/second.jpg")},
      {"  Image=/spaced.jpg  \nPreviewImage=/not.jpg\n", fs::path("/spaced.jpg")},
      {"Image=/no-line-end.jpg", fs::path("/no-line-end.jpg")},
      {"[General]\nimage=/lower.jpg\nColor=1,2,3\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::kde_wallpaper(c.text), c.path) << c.text;
}

TEST(AvatarFileUri, PercentEscapesAreDecodedWhenTheyAreWhole) {
  struct Case {
    const char* text;
    const char* path;
  } cases[] = {
      {"file:///home/a/My%20Pic.jpg", "/home/a/My Pic.jpg"},
      {"/plain/path.png", "/plain/path.png"},
      {"file://", ""},
      {"file:///a%2Fb%2fc", "/a/b/c"},
      {"/100%.png", "/100%.png"},
      {"/50%2.png", "/50%2.png"},
      {"/bad%zz.png", "/bad%zz.png"},
      {"/end%", "/end%"},
      {"file:///caf%C3%A9.jpg", "/caf\u00e9.jpg"},
      {"/broken%FF.jpg", "/broken\ufffd.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::file_uri_path(c.text), fs::path(c.path)) << c.text;
}

TEST_F(Avatar, WallpaperCandidatesArePlasmaThenGnomeAndOnlyExistingFiles) {
  auto s = sources();
  const fs::path plasma = *s.home / "plasma wall.png";
  const fs::path gnome = tmp_.path() / "My Wall.png";
  write(plasma, std::string("x"));
  write(gnome, std::string("x"));
  write(*s.home / ".config/plasma-org.kde.plasma.desktop-appletsrc",
        "[General]\nImage=file://" + (s.home->string()) + "/plasma%20wall.png\n");
  const std::string uri = "file://" + tmp_.path().string() + "/My%20Wall.png";
  s.gsettings = fake_gsettings("'" + uri + "'", "'file://" + tmp_.path().string() + "/missing.png'");
  EXPECT_EQ(wallpaper_candidates(s), (std::vector<fs::path>{plasma, gnome}));
  // A dark key that fails adds nothing; without gsettings only Plasma's is left.
  s.gsettings = fake_gsettings("'" + uri + "'", "");
  EXPECT_EQ(wallpaper_candidates(s), (std::vector<fs::path>{plasma, gnome}));
  s.gsettings = (tmp_.path() / "nowhere").string();
  EXPECT_EQ(wallpaper_candidates(s), (std::vector<fs::path>{plasma}));
  // A configuration that is not UTF-8 adds nothing.
  write(*s.home / ".config/plasma-org.kde.plasma.desktop-appletsrc", std::string("Image=/x\xff\n"));
  EXPECT_TRUE(wallpaper_candidates(s).empty());
}

TEST_F(Avatar, AWallpaperInProcessDecodingCannotReadGoesThroughTheRealFfmpeg) {
  QUILLORY_REQUIRE(std::system("command -v ffmpeg >/dev/null 2>&1") == 0, "no ffmpeg on PATH");
  auto s = sources();
  // A WebP of 160 × 120: left half red, right half blue.
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < 120; ++y) {
    for (int x = 0; x < 160; ++x)
      rgb.insert(rgb.end(), {std::uint8_t(x < 80 ? 255 : 0), 0, std::uint8_t(x < 80 ? 0 : 255)});
  }
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), 160, 120, 160 * 3, &out);
  ASSERT_GT(size, 0u);
  const fs::path wall = tmp_.path() / "-wall paper.webp";  // a leading dash is still a file name
  write(wall, Bytes(out, out + size));
  WebPFree(out);
  ASSERT_EQ(load_image(wall), std::nullopt);
  s.gsettings = fake_gsettings("'file://" + wall.string() + "'", "");
  auto bytes = avatar_png(s, "wallpaper");
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0xFF);
  EXPECT_EQ((*bytes)[1], 0xD8);
  EXPECT_LE(bytes->size(), kMaxBytes);
  auto img = decode_image(*bytes);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, kSide);
  EXPECT_EQ(img->height, kSide);
  EXPECT_FALSE(thumbnails_left());
}

TEST_F(Avatar, AHangingFfmpegIsKilledAtTheLimitForEachQuality) {
  auto s = sources();
  const fs::path wall = tmp_.path() / "wall.webp";
  write(wall, std::string("RIFF"));
  const fs::path pids = tmp_.path() / "pids";
  const fs::path args = tmp_.path() / "args";
  quillory_testing::FakeTools tools;
  s.ffmpeg = tools
                 .script("ffmpeg", "echo \"$*\" >> '" + args.string() + "'\necho $$ >> '" + pids.string() +
                                       "'\nexec sleep 600")
                 .string();
  s.child_limit = 300ms;
  EXPECT_EQ(wallpaper_via_ffmpeg(s, {wall}), std::nullopt);
  std::vector<pid_t> started;
  std::ifstream in(pids);
  for (pid_t pid; in >> pid;) started.push_back(pid);
  ASSERT_EQ(started.size(), 2u);  // "-q:v" 6, then 14
  for (pid_t pid : started) {
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
  const std::string ran = slurp(args);
  EXPECT_NE(ran.find("-hide_banner -loglevel error -nostdin -y -i file:" + wall.string() +
                     " -vf "
                     "scale=96:96:force_original_aspect_ratio=increase,crop=96:96 -frames:v 1 -q:v 6 "),
            std::string::npos)
      << ran;
  EXPECT_NE(ran.find("-q:v 14 "), std::string::npos) << ran;
  EXPECT_FALSE(thumbnails_left());
}

TEST_F(Avatar, AThumbnailOutsideTheBudgetOrNotJpegIsRefused) {
  auto s = sources();
  const fs::path wall = tmp_.path() / "wall.webp";
  write(wall, std::string("RIFF"));
  quillory_testing::FakeTools tools;
  struct Case {
    const char* what;
    std::string body;  // writes the file named by the last argument
    bool accepted;
  } cases[] = {
      {"a small JPEG", "printf '\\377\\330\\377' > \"$out\"", true},
      {"a PNG", "printf '\\211PNG' > \"$out\"", false},
      {"one byte", "printf '\\377' > \"$out\"", false},
      {"too big", "printf '\\377\\330' > \"$out\"; head -c 14000 /dev/zero >> \"$out\"", false},
      {"a failing run", "printf '\\377\\330\\377' > \"$out\"; exit 1", false},
  };
  for (const auto& c : cases) {
    s.ffmpeg = tools.script("ffmpeg", "for out; do :; done\n" + c.body).string();
    EXPECT_EQ(wallpaper_via_ffmpeg(s, {wall}).has_value(), c.accepted) << c.what;
  }
  EXPECT_FALSE(thumbnails_left());
}

}  // namespace
}  // namespace quillory::avatar
