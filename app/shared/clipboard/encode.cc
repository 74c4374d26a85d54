#include "app/shared/clipboard/encode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <new>

#include <png.h>

#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::clipboard::encode {
namespace {

constexpr std::size_t kMiB = 1'048'576;
// What libpng says when an allocation is refused; the picture's own
// allocation past the budget says the same.
constexpr std::string_view kOutOfMemory = "Out of memory";
// The most characters of a libpng message that we keep.
constexpr std::size_t kMessageMax = 200;

std::string size_text(std::string_view what, std::uint64_t width, std::uint64_t height) {
  return std::string(what) + " (" + std::to_string(width) + "\u00d7" + std::to_string(height) + ")";
}

// --- libpng glue ---
// libpng reports an error by calling our handler, which keeps the text and
// long-jumps back into the frame that called setjmp. Those frames hold only
// trivially destructible locals, so the jump skips no destructor.

struct Failure {
  char text[kMessageMax + 1] = {};
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<Failure*>(png_get_error_ptr(png));
  std::snprintf(failure->text, sizeof failure->text, "%s", message != nullptr ? message : "PNG error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

std::string failure_text(const Failure& failure) {
  return failure.text[0] != '\0' ? std::string(failure.text) : std::string("PNG error");
}

// --- Encoding ---

struct Sink {
  std::vector<std::uint8_t> bytes;
  bool failed = false;
};

void write_to_sink(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  try {
    sink->bytes.insert(sink->bytes.end(), data, data + n);
  } catch (const std::bad_alloc&) {
    sink->failed = true;
    png_error(png, "out of memory while writing the PNG");
  }
}

void flush_sink(png_structp) {}

bool write_rows(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                int level) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, static_cast<png_uint_32>(kMaxPixels), static_cast<png_uint_32>(kMaxPixels));
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);  // adaptive: the best filter per row
  png_set_compression_level(png, level);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, rgba + y * stride);
  png_write_end(png, nullptr);
  return true;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_at(std::uint32_t width, std::uint32_t height,
                                                                const std::uint8_t* rgba, int level) {
  Failure failure;
  Sink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_error, on_warning);
  if (png == nullptr) return std::unexpected(std::string("the PNG encoder could not start"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("the PNG encoder could not start"));
  }
  png_set_write_fn(png, &sink, write_to_sink, flush_sink);
  const bool ok = write_rows(png, info, width, height, rgba, level);
  png_destroy_write_struct(&png, &info);
  if (!ok) return std::unexpected(failure_text(failure));
  return std::move(sink.bytes);
}

// --- Decoding ---

// Every allocation of one decode, libpng's and the picture's, counted against
// kMaxDecodeAlloc. Each block of libpng carries its size in front of it so
// that the free can count it back.
struct Budget {
  std::size_t used = 0;
};
constexpr std::size_t kHeader = alignof(std::max_align_t);

png_voidp counted_malloc(png_structp png, png_alloc_size_t n) {
  auto* budget = static_cast<Budget*>(png_get_mem_ptr(png));
  if (n > kMaxDecodeAlloc - budget->used) return nullptr;  // libpng then fails with its own text
  auto* block = static_cast<std::uint8_t*>(std::malloc(n + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &n, sizeof n);
  budget->used += n;
  return block + kHeader;
}

void counted_free(png_structp png, png_voidp p) {
  if (p == nullptr) return;
  auto* block = static_cast<std::uint8_t*>(p) - kHeader;
  std::size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  static_cast<Budget*>(png_get_mem_ptr(png))->used -= n;
  std::free(block);
}

struct Source {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

void read_from_source(png_structp png, png_bytep out, png_size_t n) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (n > source->bytes.size() - source->pos) png_error(png, "the PNG data ends early");
  std::memcpy(out, source->bytes.data() + source->pos, n);
  source->pos += n;
}

struct Header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int passes = 1;
  std::size_t rowbytes = 0;
};

// Reads the chunks up to the picture data: the size is known, nothing of the
// picture is allocated yet.
bool read_header(png_structp png, png_infop info, Header& out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  return true;
}

// Sets the transforms that make any colour type and depth 8-bit RGBA:
// palette and low-depth grey expanded, a tRNS chunk made an alpha channel,
// 16-bit samples cut to their high byte, grey spread to RGB, an opaque alpha
// added where there is none. libpng allocates its row buffers here.
bool start_rows(png_structp png, png_infop info, Header& out) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int depth = png_get_bit_depth(png, info);
  const int colour = png_get_color_type(png, info);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (has_trns) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !has_trns) png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  out.passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out.rowbytes = png_get_rowbytes(png, info);
  return true;
}

// Reads every pass of every row straight into the picture, without a table
// of row pointers; an interlaced image fills in over its seven passes.
bool read_pixels(png_structp png, const Header& header, std::uint8_t* pixels) {
  if (setjmp(png_jmpbuf(png))) return false;
  const std::size_t stride = static_cast<std::size_t>(header.width) * 4;
  for (int pass = 0; pass < header.passes; ++pass) {
    for (png_uint_32 y = 0; y < header.height; ++y) png_read_row(png, pixels + y * stride, nullptr);
  }
  return true;
}

// The decoder with its limits, made and destroyed with the decode.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : source_{bytes, 0} {
    png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &failure_, on_error, on_warning, &budget_,
                                    counted_malloc, counted_free);
    if (png_ == nullptr) return;
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return;
    png_set_user_limits(png_, static_cast<png_uint_32>(kMaxPixels), static_cast<png_uint_32>(kMaxPixels));
    png_set_chunk_malloc_max(png_, kMaxDecodeAlloc);
    png_set_read_fn(png_, &source_, read_from_source);
  }
  ~Decoder() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool started() const { return png_ != nullptr && info_ != nullptr; }
  bool header(Header& out) { return read_header(png_, info_, out); }
  bool start(Header& out) { return start_rows(png_, info_, out); }
  bool pixels(const Header& h, std::uint8_t* out) { return read_pixels(png_, h, out); }
  // Counts `n` bytes of ours against the budget for the rest of the decode;
  // false when they do not fit.
  bool reserve(std::size_t n) {
    if (n > kMaxDecodeAlloc - budget_.used) return false;
    budget_.used += n;
    return true;
  }
  std::string error() const { return failure_text(failure_); }

 private:
  Failure failure_;
  Budget budget_;
  Source source_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// --- URIs ---

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kLocalhost = "localhost";

// The bytes of one %-encoded path, or nothing for a "%" without two hex
// digits after it.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    const auto hi = i + 1 < s.size() ? text::hex_value(s[i + 1]) : std::nullopt;
    const auto lo = i + 2 < s.size() ? text::hex_value(s[i + 2]) : std::nullopt;
    if (!hi || !lo) return std::nullopt;
    out += static_cast<char>((*hi << 4) | *lo);
    i += 2;
  }
  return out;
}

std::optional<std::filesystem::path> path_of_line(std::string_view line) {
  line = text::trim(line);
  if (line.empty() || line.starts_with('#') || line == "copy" || line == "cut") return std::nullopt;
  if (!line.starts_with(kFileScheme)) return std::nullopt;
  std::string_view rest = line.substr(kFileScheme.size());
  if (rest.starts_with(kLocalhost)) rest.remove_prefix(kLocalhost.size());
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  auto bytes = percent_decode(rest);
  if (!bytes) return std::nullopt;
  return std::filesystem::path(std::move(*bytes));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> png_from_rgba(std::uint32_t width, std::uint32_t height,
                                                                    std::span<const std::uint8_t> rgba,
                                                                    std::size_t max_png) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (width == 0 || height == 0 || pixels > kMaxPixels) {
    return std::unexpected(size_text("the image has a bad size", width, height));
  }
  if (rgba.size() != pixels * 4) return std::unexpected(std::string("the image data has a bad length"));
  auto png = encode_at(width, height, rgba.data(), kFastCompression);
  if (png && png->size() > max_png) png = encode_at(width, height, rgba.data(), kDefaultCompression);
  if (!png) return png;
  if (png->size() > max_png) {
    return std::unexpected("the image is larger than " + std::to_string(max_png / kMiB) + " MB as PNG");
  }
  return png;
}

std::expected<Rgba, std::string> rgba_from_png(std::span<const std::uint8_t> png) {
  Decoder decoder(png);
  if (!decoder.started()) return std::unexpected(std::string("the PNG decoder could not start"));
  Header header;
  if (!decoder.header(header)) return std::unexpected(decoder.error());
  if (static_cast<std::uint64_t>(header.width) * header.height > kMaxPixels) {
    return std::unexpected(size_text("the image has too many pixels", header.width, header.height));
  }
  if (!decoder.start(header)) return std::unexpected(decoder.error());
  if (header.rowbytes != static_cast<std::size_t>(header.width) * 4) {
    return std::unexpected(std::string("the PNG has a layout that cannot be read"));
  }
  const std::size_t picture = static_cast<std::size_t>(header.width) * header.height * 4;
  if (!decoder.reserve(picture)) return std::unexpected(std::string(kOutOfMemory));
  Rgba out{header.width, header.height, {}};
  out.rgba.resize(picture);
  if (!decoder.pixels(header, out.rgba.data())) return std::unexpected(decoder.error());
  return out;
}

std::vector<std::filesystem::path> parse_uri_list(std::string_view text) {
  std::vector<std::filesystem::path> out;
  for (std::string_view line : text::split_lines(text)) {
    if (auto path = path_of_line(line)) out.push_back(std::move(*path));
  }
  return out;
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string& bytes = path.native();
  std::string out(kFileScheme);
  if (!bytes.starts_with('/')) out += '/';
  for (unsigned char c : bytes) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string uri_list(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += file_uri(p);
    out += "\r\n";
  }
  return out;
}

std::string gnome_copied_files(const std::vector<std::filesystem::path>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) {
    out += '\n';
    out += file_uri(p);
  }
  return out;
}

}  // namespace quillory::clipboard::encode
