#pragma once

// JPEG bytes decoded by libjpeg itself, so a test checks a picture the way a
// viewer of it would: its size, and the colour of one of its pixels.
// Header-only; the test program links Deps::jpeg.
//
//   auto jpeg = quillory_testing::decode_jpeg(shot.jpeg);   // nothing: libjpeg refuses it
//   EXPECT_EQ(jpeg->width, 640);

#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillory_testing {

struct Jpeg {
  int width = 0, height = 0;
  int components = 0;
  std::vector<std::uint8_t> pixels;  // rows top first, `components` bytes a pixel
  // The first component of pixel (x, y): red for colour pictures.
  int at(int x, int y) const { return pixels[(static_cast<std::size_t>(y) * width + x) * components]; }
};

namespace internal {
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
}  // namespace internal

// The decoded picture, or nothing when libjpeg refuses the bytes.
inline std::optional<Jpeg> decode_jpeg(const std::vector<std::uint8_t>& bytes) {
  jpeg_decompress_struct info{};
  internal::JpegError err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<internal::JpegError*>(c->err)->jump, 1); };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), bytes.size());
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  Jpeg out{static_cast<int>(info.output_width), static_cast<int>(info.output_height), info.output_components, {}};
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[] = {out.pixels.data() + static_cast<std::size_t>(info.output_scanline) * out.width * out.components};
    jpeg_read_scanlines(&info, rows, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

}  // namespace quillory_testing
