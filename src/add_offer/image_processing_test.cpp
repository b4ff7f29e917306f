#include "src/add_offer/image_processing.hpp"

#include "lib/log/log.hpp"
#include "src/add_offer/image_fixtures.hpp"
#include "src/core/config/app_config.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <future>
#include <thread>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>

namespace {

using namespace zv::add_offer;
namespace fx = zv::add_offer::fixtures;
using Kind = Step4Error::Kind;
using std::string_literals::operator""s;

constexpr double k16by9 = 16.0 / 9.0;
constexpr const char* kSession = "3f2c0a6e-4c1b-4b7e-9a51-0d8c1e2f3a4b";

// What a row expects: a stored picture (its pixels, or only its size for lossy sources), or a
// coarse error with exactly one log line.
struct Expect {
  std::optional<Raster> pixels;
  std::uint32_t width = 0, height = 0;
  Kind kind = Kind::Unexpected;
  zv::log::Level level = zv::log::Level::warn;
  std::string log_detail;
};

Expect stored(const Raster& source, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  return {to_8bit(crop_raster(source, x, y, w, h)), w, h};
}
Expect stored_size(std::uint32_t w, std::uint32_t h) { return {std::nullopt, w, h}; }
Expect refused(std::string debug) { return {std::nullopt, 0, 0, Kind::UnsupportedFormatOrAspectRatio, zv::log::Level::warn, std::move(debug)}; }
Expect refused_format(std::string name) { return refused("UnsupportedFormat { format_description: \"" + name + "\" }"); }
Expect encoder_failed(std::string code) {
  return {std::nullopt, 0, 0, Kind::Unexpected, zv::log::Level::error, "WebpEncodeError { code: \"" + code + "\" }"};
}

struct Row {
  std::string name;
  std::string file;
  float x, y, w, h;
  double aspect;
  Expect expect;
};

// Every layout as 8-bit RGBA, the way a WebP decoder hands it back.
std::vector<std::uint8_t> as_rgba(const Raster& raster) {
  const auto channels = channel_count(raster.layout);
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t{raster.width} * raster.height * 4);
  for (std::size_t i = 0; i < raster.pixels.size(); i += channels) {
    const auto* p = &raster.pixels[i];
    if (channels <= 2) {
      out.insert(out.end(), {p[0], p[0], p[0], channels == 2 ? p[1] : std::uint8_t{255}});
    } else {
      out.insert(out.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : std::uint8_t{255}});
    }
  }
  return out;
}

Raster few_colours(Raster raster) {
  for (auto& v : raster.pixels) v &= 0xc0;
  return raster;
}

Raster inverted(Raster raster) {
  for (auto& v : raster.pixels) v = static_cast<std::uint8_t>(255 - v);
  return raster;
}

std::string head(const std::string& bytes, std::size_t n) { return bytes.substr(0, n); }

// A BMP with another value in its info header's compression field.
std::string with_bmp_compression(std::string bmp, std::uint32_t compression) {
  for (int i = 0; i < 4; ++i) bmp[30 + i] = static_cast<char>(compression >> (8 * i));
  return bmp;
}

// A palette BMP 18 rows high whose pixels run through the first `colours` indices, over a
// palette of `entries` distinct colours.
fx::PaletteBmp palette_bmp(std::uint32_t width, std::uint32_t bits, std::size_t entries, unsigned colours) {
  fx::PaletteBmp bmp{.width = width, .height = 18, .bits = bits};
  for (std::size_t i = 0; i < entries; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    bmp.palette.push_back({static_cast<std::uint8_t>(v * 37), static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(v * 11)});
  }
  for (std::uint32_t i = 0; i < width * bmp.height; ++i) bmp.indices.push_back(static_cast<std::uint8_t>(i * 7 % colours));
  return bmp;
}

fx::PaletteBmp with_offset(fx::PaletteBmp bmp, std::uint32_t offset, bool core_header) {
  bmp.offset = offset;
  bmp.core_header = core_header;
  return bmp;
}

// Appends the 8-bit value `v` as one sample of the raster's layout, at the same place in its range.
void push_sample(Raster& raster, unsigned v) {
  const auto sample = bytes_per_sample(raster.layout);
  raster.pixels.resize(raster.pixels.size() + sample);
  auto* at = raster.pixels.data() + raster.pixels.size() - sample;
  if (sample == 1) *at = static_cast<std::uint8_t>(v);
  if (sample == 2) {
    const auto v16 = static_cast<std::uint16_t>(v * 257);
    std::memcpy(at, &v16, 2);
  }
  if (sample == 4) {
    const float f = static_cast<float>(v) / 255.0f;
    std::memcpy(at, &f, 4);
  }
}

// A picture drawn as rows of letters ("ABC/DEF"): every letter a colour of its own in each
// channel, opaque. Small enough to write out by hand how it must look when turned or mirrored.
Raster drawing(std::string_view rows, PixelLayout layout) {
  const auto width = static_cast<std::uint32_t>(rows.find('/') == std::string_view::npos ? rows.size() : rows.find('/'));
  const auto height = static_cast<std::uint32_t>((rows.size() + 1) / (width + 1));
  const auto channels = channel_count(layout);
  const bool alpha = channels == 2 || channels == 4;
  Raster raster{width, height, layout, {}};
  for (char letter : rows) {
    if (letter == '/') continue;
    for (std::size_t c = 0; c < channels; ++c) {
      const unsigned v = alpha && c == channels - 1 ? 255 : ((letter - 'A') * 41 + c * 67 + 23) & 0xff;
      push_sample(raster, v);
    }
  }
  return raster;
}

// Two pixels, a semi-transparent one (alpha 51 = 255 / 5, so premultiplying is exact) and an
// opaque one, in straight or premultiplied colours.
Raster alpha_pixels(PixelLayout layout, bool premultiplied) {
  static constexpr std::array<std::array<unsigned, 4>, 2> kStraight{{{200, 100, 50, 51}, {10, 20, 30, 255}}};
  const auto channels = channel_count(layout);
  Raster raster{2, 1, layout, {}};
  for (const auto& pixel : kStraight) {
    for (std::size_t c = 0; c < channels; ++c) {
      const unsigned straight = c == channels - 1 ? pixel[3] : pixel[c];
      const unsigned v = premultiplied && c != channels - 1 ? straight * pixel[3] / 255 : straight;
      push_sample(raster, v);
    }
  }
  return raster;
}

std::vector<Row> rows() {
  const auto rgb = fx::pattern(32, 18, PixelLayout::Rgb8);
  const auto rgba = fx::pattern(32, 18, PixelLayout::Rgba8);
  const auto gray = fx::pattern(32, 18, PixelLayout::L8);
  const auto gray_alpha = fx::pattern(32, 18, PixelLayout::La8);
  const auto rgb16 = fx::pattern(32, 18, PixelLayout::Rgb16);
  const auto rgba16 = fx::pattern(32, 18, PixelLayout::Rgba16);
  const auto la16 = fx::pattern(32, 18, PixelLayout::La16);
  const auto rgbf = fx::pattern(32, 18, PixelLayout::Rgb32F);
  const auto palette = few_colours(rgb);
  const auto wide = fx::pattern(33, 18, PixelLayout::Rgb8);
  const auto hd = fx::pattern(1920, 1080, PixelLayout::Rgb8);
  const auto aspect_source = fx::pattern(1600, 900, PixelLayout::L8);
  const auto png = fx::write_png(rgb);
  const auto jpeg = fx::write_jpeg(rgb);
  const auto tiff = fx::write_tiff(rgb);
  const auto webp = *encode_webp_lossless(rgba);
  const auto bmp = fx::write_bmp(rgb);
  const std::string pad(32, '\0');
  const auto bmp_8bit = palette_bmp(32, 8, 256, 256);
  // Odd widths leave a low nibble and row padding (all bits set) that are no pixels.
  const auto bmp_4bit = palette_bmp(33, 4, 16, 16);
  const auto bmp_1bit = palette_bmp(33, 1, 1, 1);

  return {
      // Accepted formats and layouts; 16-bit and float pictures are stored as 8-bit.
      {"png rgb, full crop", png, 0, 0, 32, 18, k16by9, stored(rgb, 0, 0, 32, 18)},
      // The crop refers to the picture as the browser showed it: a portrait file turned a quarter.
      {"jpeg stored 18 x 32, shown turned", fx::with_exif_orientation(fx::write_jpeg(fx::pattern(18, 32, PixelLayout::Rgb8)), 6),
       0, 0, 32, 18, k16by9, stored_size(32, 18)},
      {"png 1920x1080, full crop", fx::write_png(hd), 0, 0, 1920, 1080, k16by9, stored(hd, 0, 0, 1920, 1080)},
      {"png rgba", fx::write_png(rgba), 0, 0, 32, 18, k16by9, stored(rgba, 0, 0, 32, 18)},
      {"png gray", fx::write_png(gray), 0, 0, 32, 18, k16by9, stored(gray, 0, 0, 32, 18)},
      {"png gray alpha", fx::write_png(gray_alpha), 0, 0, 32, 18, k16by9, stored(gray_alpha, 0, 0, 32, 18)},
      {"png palette", fx::write_png(palette, {.palette = true}), 0, 0, 32, 18, k16by9, stored(palette, 0, 0, 32, 18)},
      {"png interlaced", fx::write_png(rgba, {.interlaced = true}), 0, 0, 32, 18, k16by9, stored(rgba, 0, 0, 32, 18)},
      {"png 16-bit rgb converted", fx::write_png(rgb16), 0, 0, 32, 18, k16by9, stored(rgb16, 0, 0, 32, 18)},
      {"png 16-bit gray alpha converted", fx::write_png(la16), 16, 9, 16, 9, k16by9, stored(la16, 16, 9, 16, 9)},
      {"jpeg rgb", jpeg, 0, 0, 32, 18, k16by9, stored_size(32, 18)},
      {"jpeg gray", fx::write_jpeg(gray), 0, 0, 16, 9, k16by9, stored_size(16, 9)},
      {"tiff rgb", tiff, 0, 0, 32, 18, k16by9, stored(rgb, 0, 0, 32, 18)},
      {"tiff gray", fx::write_tiff(gray), 0, 0, 32, 18, k16by9, stored(gray, 0, 0, 32, 18)},
      {"tiff 16-bit rgba converted", fx::write_tiff(rgba16), 0, 0, 32, 18, k16by9, stored(rgba16, 0, 0, 32, 18)},
      {"tiff min-is-white through the general reader", fx::write_tiff(gray, {.min_is_white = true}), 0, 0, 32, 18, k16by9,
       stored(inverted(gray), 0, 0, 32, 18)},
      {"tiff float rgb converted", fx::write_tiff(rgbf), 0, 0, 32, 18, k16by9, stored(rgbf, 0, 0, 32, 18)},
      // A TIFF is stored as it looks: turned as its Orientation says, and with straight alpha.
      {"tiff rgb, orientation 6", fx::write_tiff(drawing("ABC/DEF", PixelLayout::Rgb8), {.orientation = 6}), 0, 0, 2, 3,
       2.0 / 3.0, stored(drawing("DA/EB/FC", PixelLayout::Rgb8), 0, 0, 2, 3)},
      {"tiff palette, orientation 6",
       fx::write_tiff(drawing("ABC/DEF", PixelLayout::Rgb8), {.palette = true, .orientation = 6}), 0, 0, 2, 3, 2.0 / 3.0,
       stored(drawing("DA/EB/FC", PixelLayout::Rgb8), 0, 0, 2, 3)},
      {"tiff planar, unassociated alpha", fx::write_tiff(alpha_pixels(PixelLayout::Rgba8, false), {.planar = true}), 0,
       0, 2, 1, 2.0, stored(alpha_pixels(PixelLayout::Rgba8, false), 0, 0, 2, 1)},
      {"tiff contiguous, associated alpha",
       fx::write_tiff(alpha_pixels(PixelLayout::Rgba8, true), {.associated_alpha = true}), 0, 0, 2, 1, 2.0,
       stored(alpha_pixels(PixelLayout::Rgba8, false), 0, 0, 2, 1)},
      {"bmp 24-bit", bmp, 0, 0, 32, 18, k16by9, stored(rgb, 0, 0, 32, 18)},
      {"bmp top-down", fx::write_bmp(rgb, true), 0, 0, 32, 18, k16by9, stored(rgb, 0, 0, 32, 18)},
      {"bmp 32-bit with alpha", fx::write_bmp(rgba), 0, 0, 32, 18, k16by9, stored(rgba, 0, 0, 32, 18)},
      {"bmp 8-bit, full palette", fx::write_palette_bmp(bmp_8bit), 0, 0, 32, 18, k16by9,
       stored(fx::palette_raster(bmp_8bit), 0, 0, 32, 18)},
      {"bmp 4-bit, odd width", fx::write_palette_bmp(bmp_4bit), 0, 0, 32, 18, k16by9,
       stored(fx::palette_raster(bmp_4bit), 0, 0, 32, 18)},
      {"bmp 1-bit, one colour, odd width", fx::write_palette_bmp(bmp_1bit), 0, 0, 32, 18, k16by9,
       stored(fx::palette_raster(bmp_1bit), 0, 0, 32, 18)},
      {"webp lossless", webp, 0, 0, 32, 18, k16by9, stored(rgba, 0, 0, 32, 18)},

      // Refused by name: the bytes decide, whatever the content type said.
      {"gif89a", "GIF89a" + pad, 0, 0, 32, 18, k16by9, refused_format("Gif")},
      {"gif87a", "GIF87a" + pad, 0, 0, 32, 18, k16by9, refused_format("Gif")},
      {"ico", "\0\0\x01\0"s + pad, 0, 0, 32, 18, k16by9, refused_format("Ico")},
      {"pnm P6", "P6\n32 18\n255\n" + pad, 0, 0, 32, 18, k16by9, refused_format("Pnm")},
      {"pnm P1", "P1\n1 1\n0\n", 0, 0, 32, 18, k16by9, refused_format("Pnm")},
      {"qoi", "qoif" + pad, 0, 0, 32, 18, k16by9, refused_format("Qoi")},
      {"hdr", "#?RADIANCE\n" + pad, 0, 0, 32, 18, k16by9, refused_format("Hdr")},
      {"dds", "DDS " + pad, 0, 0, 32, 18, k16by9, refused_format("Dds")},
      {"avif, box size bytes ignored", "\0\0\x12\x34" "ftypavif"s + pad, 0, 0, 32, 18, k16by9, refused_format("Avif")},
      {"openexr", "\x76\x2f\x31\x01"s + pad, 0, 0, 32, 18, k16by9, refused_format("OpenExr")},
      {"farbfeld", "farbfeld" + pad, 0, 0, 32, 18, k16by9, refused_format("Farbfeld")},
      {"format refused before the crop numbers", "GIF89a" + pad, 0, 0, 0, 0, k16by9, refused_format("Gif")},

      // No signature.
      {"text file", "this is a text file, not a picture\n", 0, 0, 32, 18, k16by9, refused("FormatGuessingError")},
      {"empty file", "", 0, 0, 32, 18, k16by9, refused("FormatGuessingError")},
      {"png signature one byte short", head(png, 7), 0, 0, 32, 18, k16by9, refused("FormatGuessingError")},
      {"riff that is not webp", "RIFF\x10\0\0\0WEBX"s + pad, 0, 0, 32, 18, k16by9, refused("FormatGuessingError")},

      // Decoder failures, and the allocation limit checked before allocating.
      {"bm that is not a bmp", "BM this is not a bitmap at all", 0, 0, 32, 18, k16by9, refused("DecodingError")},
      {"png truncated", head(png, png.size() / 2), 0, 0, 32, 18, k16by9, refused("DecodingError")},
      {"png signature only", head(png, 8), 0, 0, 32, 18, k16by9, refused("DecodingError")},
      {"jpeg truncated", head(jpeg, jpeg.size() / 2), 0, 0, 32, 18, k16by9, refused("DecodingError")},
      {"tiff truncated", head(tiff, 16), 0, 0, 32, 18, k16by9, refused("DecodingError")},
      {"webp truncated", head(webp, webp.size() / 2), 0, 0, 32, 18, k16by9, refused("DecodingError")},
      {"bmp truncated", head(bmp, bmp.size() - 10), 0, 0, 32, 18, k16by9, refused("DecodingError")},
      // stb_image reads the compression field as a signed int and takes a negative one for raw rows.
      {"bmp truncated, compression 0xff000080", with_bmp_compression(head(bmp, bmp.size() - 10), 0xff000080u), 0, 0,
       32, 18, k16by9, refused("DecodingError")},
      // stb_image would paint its uninitialised stack where an index has no palette entry.
      {"bmp 1-bit, index 1 of a one-entry palette", fx::write_palette_bmp(palette_bmp(32, 1, 1, 2)), 0, 0, 32, 18,
       k16by9, refused("DecodingError")},
      {"bmp 4-bit, indices to 15 of 2 entries", fx::write_palette_bmp(palette_bmp(32, 4, 2, 16)), 0, 0, 32, 18, k16by9,
       refused("DecodingError")},
      {"bmp 8-bit, indices to 255 of 2 entries", fx::write_palette_bmp(palette_bmp(32, 8, 2, 256)), 0, 0, 32, 18,
       k16by9, refused("DecodingError")},
      {"bmp 8-bit, pixel offset inside the header", fx::write_palette_bmp(with_offset(bmp_8bit, 50, false)), 0, 0, 32,
       18, k16by9, refused("DecodingError")},
      {"bmp 12-byte header, pixel offset inside the header",
       fx::write_palette_bmp(with_offset(palette_bmp(32, 8, 2, 2), 30, true)), 0, 0, 32, 18, k16by9,
       refused("DecodingError")},
      // With this header stb_image takes four entries fewer than the file holds.
      {"bmp 12-byte header, index in its last four entries",
       fx::write_palette_bmp(with_offset(palette_bmp(32, 8, 8, 8), 26 + 8 * 3, true)), 0, 0, 32, 18, k16by9,
       refused("DecodingError")},
      {"webp header with garbage", "RIFF\x7f\x7f\x7f\x7fWEBPVP8X"s + pad, 0, 0, 32, 18, k16by9, refused("DecodingError")},
      {"png over 512 MiB", fx::huge_png_header(), 0, 0, 16, 9, k16by9, refused("DecodingError")},
      {"png with a text chunk declaring a gigabyte", fx::huge_chunk_png("tEXt"), 0, 0, 1, 1, 1.0, refused("DecodingError")},
      {"decoding before the crop numbers", head(png, png.size() / 2), 0, 0, 0.4f, 18, k16by9, refused("DecodingError")},

      // Crop numbers: rounded half away from zero, saturated to unsigned 32 bits.
      {"width 0.4 rounds to 0", png, 0, 0, 0.4f, 18, k16by9, refused("CropParameterError")},
      {"height NaN is 0", png, 0, 0, 32, std::numeric_limits<float>::quiet_NaN(), k16by9, refused("CropParameterError")},
      {"x 0.5 rounds to 1, y -3 to 0", fx::write_png(wide), 0.5f, -3, 32, 18, k16by9, stored(wide, 1, 0, 32, 18)},
      {"x -0.4 rounds to 0", png, -0.4f, 0, 32, 18, k16by9, stored(rgb, 0, 0, 32, 18)},
      {"width 32.5 rounds to 33", png, 0, 0, 32.5f, 18, k16by9, refused("CropOutOfBounds")},

      // Bounds.
      {"x + w = W and y + h = H accepted", png, 16, 9, 16, 9, k16by9, stored(rgb, 16, 9, 16, 9)},
      {"x + w = W + 1", png, 17, 0, 16, 9, k16by9, refused("CropOutOfBounds")},
      {"y + h = H + 1", png, 0, 10, 16, 9, k16by9, refused("CropOutOfBounds")},
      {"x = 4294967295 with w = 1", png, 4294967295.0f, 0, 1, 1, 1.0, refused("CropOutOfBounds")},
      {"x beyond 32 bits saturates", png, 1e20f, 0, 16, 9, k16by9, refused("CropOutOfBounds")},
      {"y = 4294967295 with h = 1", png, 0, 4294967295.0f, 1, 1, 1.0, refused("CropOutOfBounds")},

      // Aspect ratio in 32-bit floats, tolerance 0.01.
      {"1600 x 900 at 16/9", fx::write_png(aspect_source), 0, 0, 1600, 900, k16by9, stored_size(1600, 900)},
      {"1000 x 560 at 16/9", fx::write_png(aspect_source), 0, 0, 1000, 560, k16by9, stored(aspect_source, 0, 0, 1000, 560)},
      {"1000 x 559 at 16/9", fx::write_png(aspect_source), 0, 0, 1000, 559, k16by9, refused("CroppedAspectRatioMismatch")},
      {"1600 x 890 at 16/9", fx::write_png(aspect_source), 0, 0, 1600, 890, k16by9, refused("CroppedAspectRatioMismatch")},
      {"16 x 9 at 3/2", png, 0, 0, 16, 9, 1.5, refused("CroppedAspectRatioMismatch")},

      // The encoder's side limit (libwebp's is 16383).
      {"16383 wide", fx::write_png(fx::pattern(16383, 1, PixelLayout::L8)), 0, 0, 16383, 1, 16383.0, stored_size(16383, 1)},
      {"16384 wide", fx::write_png(fx::pattern(16384, 1, PixelLayout::L8)), 0, 0, 16384, 1, 16384.0,
       encoder_failed("VP8_ENC_ERROR_BAD_DIMENSION")},
      {"16385 wide", fx::write_png(fx::pattern(16385, 1, PixelLayout::L8)), 0, 0, 16385, 1, 16385.0,
       encoder_failed("VP8_ENC_ERROR_BAD_DIMENSION")},
  };
}

void check_row(const Row& row, const std::expected<Step4Image, Step4Error>& result,
               const std::vector<zv::log::CaptureSink::Record>& records) {
  if (row.expect.width != 0) {
    ASSERT_TRUE(result.has_value()) << (records.empty() ? "" : records[0].message);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(result->image_content_type, "image/webp");
    const auto& bytes = *result->bytes;
    ASSERT_GE(bytes.size(), 20u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WEBPVP8L");  // lossless, and no extended header for metadata
    int width = 0, height = 0;
    std::unique_ptr<std::uint8_t, decltype(&WebPFree)> decoded(
        WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width, &height), WebPFree);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(static_cast<std::uint32_t>(width), row.expect.width);
    EXPECT_EQ(static_cast<std::uint32_t>(height), row.expect.height);
    if (row.expect.pixels) {
      const auto want = as_rgba(*row.expect.pixels);
      ASSERT_EQ(want.size(), std::size_t(width) * height * 4);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), decoded.get()));
    }
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, row.expect.kind);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, row.expect.level);
    EXPECT_EQ(records[0].target, "server::next::add_offer::handlers::step4");
    const std::string prefix = row.expect.level == zv::log::Level::warn ? "Image processing failed for session_id "
                                                                        : "Failed to encode image to WebP for session_id ";
    EXPECT_EQ(records[0].message, prefix + kSession + ": " + row.expect.log_detail);
  }
}

Step4FormData form_of(const Row& row) {
  return {"image/png", std::make_shared<const std::string>(row.file), row.x, row.y, row.w, row.h};
}

TEST(ProcessStep4Image, Table) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    zv::log::ScopedCapture capture;
    auto result = process_step4_image(kSession, form_of(row), row.aspect);
    check_row(row, result, capture.sink().records());
  }
}

// The same uploads through the processor with the default budget: reading the header first
// changes no answer and no log line, and every picture hands its share back.
TEST(Step4ImageProcessor, TableWithinTheDefaultBudget) {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(2);
  const std::uint64_t budget = zv::config::ImageProcessingConfig{}.memory_budget_bytes();
  Step4ImageProcessor processor(blocking, {2, budget});
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    zv::log::ScopedCapture capture;
    auto result = boost::asio::co_spawn(io, processor.process(kSession, form_of(row), row.aspect), boost::asio::use_future);
    io.restart();
    io.run();
    check_row(row, result.get(), capture.sink().records());
    EXPECT_EQ(processor.memory().available(), budget);
  }
}

// What the decoder's header read says it will deliver is what it delivers, for every picture
// it decodes, and the work is counted at least at what the raster and the encoder's copy hold.
TEST(OpenedPicture, ParametersAreWhatTheDecoderDelivers) {
  int decoded_rows = 0;
  for (const auto& row : rows()) {
    const auto format = sniff_format(row.file);
    if (!format || !is_accepted_format(*format)) continue;
    auto opened = open_picture(*format, row.file);
    if (!opened) continue;
    const PictureParameters counted = opened->parameters();
    const auto decoded = std::move(*opened).decode();
    if (!decoded) continue;
    SCOPED_TRACE(row.name);
    ++decoded_rows;
    EXPECT_EQ(counted.width, decoded->width);
    EXPECT_EQ(counted.height, decoded->height);
    EXPECT_EQ(counted.layout, decoded->layout);
    EXPECT_GE(step4_work_bytes(counted, counted.width, counted.height),
              decoded->pixels.size() + std::uint64_t{decoded->width} * decoded->height * 4);
  }
  EXPECT_GT(decoded_rows, 0);
}

// A header is read without the pixels, however large; one the decoder cannot read is refused.
TEST(OpenedPicture, HugeHeadersAreReadAndBrokenOnesRefused) {
  struct Case {
    std::string name;
    ImageFormat format;
    std::string bytes;
    std::uint64_t width = 0, height = 0;  // 0: refused
  };
  const std::string png = fx::write_png(fx::pattern(4, 4, PixelLayout::Rgb8));
  const std::vector<Case> cases = {
      {"png", ImageFormat::Png, fx::huge_png_header(), 20000, 20000},
      {"jpeg", ImageFormat::Jpeg, fx::huge_jpeg_header(), 60000, 60000},
      {"tiff", ImageFormat::Tiff, fx::huge_tiff_header(), 30000, 30000},
      {"bmp", ImageFormat::Bmp, fx::huge_bmp_header(), 20000, 20000},
      {"webp", ImageFormat::WebP, fx::huge_webp_header(), 16383, 16383},
      {"webp 16383 x 9215", ImageFormat::WebP, fx::webp_header(16383, 9215), 16383, 9215},
      {"png signature only", ImageFormat::Png, png.substr(0, 8)},
      {"png chunk other than IHDR first", ImageFormat::Png, png.substr(0, 12) + "IDAT" + png.substr(16)},
      {"jpeg without a frame", ImageFormat::Jpeg, "\xff\xd8\xff\xe0\x00\x04" "ab\xff\xda\x00\x02"s},
      {"tiff directory past the end", ImageFormat::Tiff, "II*\0\xff\0\0\0"s},
      {"bmp header cut", ImageFormat::Bmp, "BM" + std::string(10, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = open_picture(c.format, c.bytes, {.allocation_limit = std::uint64_t{1} << 40});
    if (c.width == 0) {
      EXPECT_FALSE(opened.has_value());
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().reason;
    EXPECT_EQ(opened->parameters().width, c.width);
    EXPECT_EQ(opened->parameters().height, c.height);
    EXPECT_GT(step4_work_bytes(opened->parameters(), 16, 9), c.width * c.height * 3);
  }
}

TEST(RoundCropNumber, HalvesAwayFromZeroThenSaturates) {
  struct Case {
    float in;
    std::uint32_t out;
  };
  const Case cases[] = {
      {0.4f, 0},
      {0.5f, 1},
      {10.5f, 11},
      {-10.5f, 0},
      {-3.0f, 0},
      {-0.0f, 0},
      {1919.49f, 1919},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {4294967040.0f, 4294967040u},  // the largest float below 2^32
      {4294967296.0f, 4294967295u},
      {1e30f, 4294967295u},
      {std::numeric_limits<float>::infinity(), 4294967295u},
      {-std::numeric_limits<float>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(round_crop_number(c.in), c.out) << c.in;
}

// Each decoder refuses a picture that would not fit the limit from its header alone: the file
// ends right after the header, so a decoder that allocated first would fail on the missing data.
TEST(DecodeImage, AllocationLimitCheckedBeforeAllocating) {
  struct Case {
    const char* name;
    ImageFormat format;
    std::string bytes;
  };
  const Case cases[] = {
      {"png", ImageFormat::Png, fx::huge_png_header()},
      {"jpeg", ImageFormat::Jpeg, fx::huge_jpeg_header()},
      {"tiff", ImageFormat::Tiff, fx::huge_tiff_header()},
      {"bmp", ImageFormat::Bmp, fx::huge_bmp_header()},
      {"webp", ImageFormat::WebP, fx::huge_webp_header()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sniff_format(c.bytes), c.format);
    auto decoded = decode_image(c.format, c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().reason.find("allocation limit of 536870912 bytes"), std::string::npos)
        << decoded.error().reason;
  }
}

// The limit counts width x height x bytes per pixel of the layout the decoder delivers.
TEST(DecodeImage, LimitIsInclusiveAndCountsTheLayout) {
  const auto rgb16 = fx::write_png(fx::pattern(10, 10, PixelLayout::Rgb16));
  EXPECT_TRUE(decode_image(ImageFormat::Png, rgb16, {.allocation_limit = 600}).has_value());
  EXPECT_FALSE(decode_image(ImageFormat::Png, rgb16, {.allocation_limit = 599}).has_value());
  const auto bmp = fx::write_bmp(fx::pattern(10, 10, PixelLayout::Rgb8));
  EXPECT_TRUE(decode_image(ImageFormat::Bmp, bmp, {.allocation_limit = 300}).has_value());
  EXPECT_FALSE(decode_image(ImageFormat::Bmp, bmp, {.allocation_limit = 299}).has_value());
}

// What the newer front end's submit accepts is judged from the WebP header alone.
TEST(SubmittableWebp, ReadableSixteenByNineWithinTheDecodeLimit) {
  auto webp = [](std::uint32_t width, std::uint32_t height) {
    return encode_webp_lossless(fx::pattern(width, height, PixelLayout::Rgb8)).value();
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"32 x 18", webp(32, 18), true},
      {"a pixel wider", webp(33, 18), true},
      {"a pixel higher", webp(32, 19), true},
      {"two pixels higher", webp(32, 20), false},
      {"4:3", webp(32, 24), false},
      {"portrait 9:16", webp(18, 32), false},
      {"labelled WebP, not one", std::string("RIFF\x10\0\0\0WEBPVP8 not decoded here", 32), false},
      {"png", fx::write_png(fx::pattern(32, 18, PixelLayout::Rgb8)), false},
      {"empty", "", false},
      {"header under the limit", fx::webp_header(15000, 8438), true},
      {"header over the limit", fx::webp_header(16000, 9000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_submittable_webp(c.bytes), c.accepted) << c.name;
}

TEST(DecodeImage, SixteenBitSamplesKeepTheirLayoutAndValues) {
  const auto source = fx::pattern(7, 5, PixelLayout::Rgba16);
  for (const auto& [format, bytes] : {std::pair{ImageFormat::Png, fx::write_png(source)},
                                      std::pair{ImageFormat::Tiff, fx::write_tiff(source)}}) {
    auto decoded = decode_image(format, bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().reason;
    EXPECT_EQ(decoded->layout, PixelLayout::Rgba16);
    EXPECT_EQ(decoded->pixels, source.pixels);
  }
}

// A camera's portrait JPEG is stored sideways with an EXIF orientation; browsers show it turned,
// and the decoder hands on what they show. The table names, for each of the eight cases, which
// stored corner is shown at the top left, the top right and the bottom left.
TEST(DecodeImage, JpegIsTurnedAsItsExifOrientationSays) {
  enum Corner { TL, TR, BL, BR };
  struct Case {
    int orientation;
    bool turned;  // width and height swap
    Corner top_left, top_right, bottom_left;
  };
  const Case cases[] = {
      {1, false, TL, TR, BL}, {2, false, TR, TL, BR}, {3, false, BR, BL, TR}, {4, false, BL, BR, TL},
      {5, true, TL, BL, TR},  {6, true, BL, TL, BR},  {7, true, BR, TR, BL},  {8, true, TR, BR, TL},
      {0, false, TL, TR, BL}, {9, false, TL, TR, BL},  // not an orientation: as stored
  };
  const std::string jpeg = fx::write_jpeg(fx::pattern(24, 10, PixelLayout::Rgb8), 100);
  auto plain = decode_image(ImageFormat::Jpeg, jpeg);
  ASSERT_TRUE(plain.has_value()) << plain.error().reason;
  const auto pixel = [](const Raster& r, std::uint32_t x, std::uint32_t y) {
    const auto* p = r.pixels.data() + (std::size_t{y} * r.width + x) * 3;
    return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
  };
  const auto corner = [&](const Raster& r, Corner c) {
    return pixel(r, c == TR || c == BR ? r.width - 1 : 0, c == BL || c == BR ? r.height - 1 : 0);
  };
  ASSERT_NE(corner(*plain, TL), corner(*plain, TR));
  ASSERT_NE(corner(*plain, TL), corner(*plain, BL));
  ASSERT_NE(corner(*plain, TR), corner(*plain, BR));
  for (const auto& c : cases) {
    for (const bool big_endian : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "orientation " << c.orientation << (big_endian ? " MM" : " II"));
      auto shown = decode_image(ImageFormat::Jpeg, fx::with_exif_orientation(jpeg, c.orientation, big_endian));
      ASSERT_TRUE(shown.has_value()) << shown.error().reason;
      EXPECT_EQ(shown->width, c.turned ? 10u : 24u);
      EXPECT_EQ(shown->height, c.turned ? 24u : 10u);
      EXPECT_EQ(corner(*shown, TL), corner(*plain, c.top_left));
      EXPECT_EQ(corner(*shown, TR), corner(*plain, c.top_right));
      EXPECT_EQ(corner(*shown, BL), corner(*plain, c.bottom_left));
    }
  }
}

// A picture stored as a TIFF of this layout and these options.
struct TiffLayout {
  const char* name;
  PixelLayout layout;
  fx::TiffOptions options;
};

// Every stored layout, on both of the decoder's paths (rows read as stored, libtiff's RGBA
// reader), is turned as its Orientation says, the way the eight cases are defined for EXIF.
TEST(DecodeImage, TiffIsTurnedAsItsOrientationSays) {
  const TiffLayout layouts[] = {
      {"8-bit rgb, strips", PixelLayout::Rgb8, {}},
      {"8-bit rgba, strips", PixelLayout::Rgba8, {}},
      {"16-bit gray, strips", PixelLayout::L16, {}},
      {"float rgb, strips", PixelLayout::Rgb32F, {}},
      {"8-bit rgb, planar", PixelLayout::Rgb8, {.planar = true}},
      {"8-bit rgba, tiles", PixelLayout::Rgba8, {.tile = 16}},
      {"16-bit rgb, planar tiles", PixelLayout::Rgb16, {.planar = true, .tile = 16}},
      {"palette", PixelLayout::Rgb8, {.palette = true}},
      {"8-bit gray, min-is-white", PixelLayout::L8, {.min_is_white = true}},
  };
  // How the stored "ABC/DEF" looks for each orientation.
  const std::pair<int, std::string_view> cases[] = {
      {1, "ABC/DEF"}, {2, "CBA/FED"}, {3, "FED/CBA"},    {4, "DEF/ABC"},
      {5, "AD/BE/CF"}, {6, "DA/EB/FC"}, {7, "FC/EB/DA"}, {8, "CF/BE/AD"},
  };
  for (const auto& layout : layouts) {
    for (const auto& [orientation, looks] : cases) {
      SCOPED_TRACE(::testing::Message() << layout.name << ", orientation " << orientation);
      auto options = layout.options;
      options.orientation = orientation;
      auto decoded = decode_image(ImageFormat::Tiff, fx::write_tiff(drawing("ABC/DEF", layout.layout), options));
      ASSERT_TRUE(decoded.has_value()) << decoded.error().reason;
      auto want = drawing(looks, layout.layout);
      if (options.min_is_white) want = inverted(want);
      ASSERT_EQ(decoded->width, want.width);
      ASSERT_EQ(decoded->height, want.height);
      EXPECT_EQ(as_rgba(to_8bit(std::move(*decoded))), as_rgba(to_8bit(want)));
    }
  }
}

// Whatever the file's alpha and layout, the decoded colours are straight: associated alpha is
// divided out, and unassociated alpha is not multiplied in on the way.
TEST(DecodeImage, TiffAlphaComesOutStraight) {
  const TiffLayout cases[] = {
      {"rgba, unassociated", PixelLayout::Rgba8, {}},
      {"rgba, associated", PixelLayout::Rgba8, {.associated_alpha = true}},
      {"16-bit rgba, associated", PixelLayout::Rgba16, {.associated_alpha = true}},
      {"float rgba, associated", PixelLayout::Rgba32F, {.associated_alpha = true}},
      {"gray alpha, associated", PixelLayout::La8, {.associated_alpha = true}},
      {"16-bit gray alpha, associated", PixelLayout::La16, {.associated_alpha = true}},
      {"rgba planar, unassociated", PixelLayout::Rgba8, {.planar = true}},
      {"rgba planar, associated", PixelLayout::Rgba8, {.planar = true, .associated_alpha = true}},
      {"16-bit rgba planar, unassociated", PixelLayout::Rgba16, {.planar = true}},
      {"16-bit rgba planar, associated", PixelLayout::Rgba16, {.planar = true, .associated_alpha = true}},
      {"rgba tiles, unassociated", PixelLayout::Rgba8, {.tile = 16}},
      {"rgba tiles, associated", PixelLayout::Rgba8, {.tile = 16, .associated_alpha = true}},
      {"gray alpha planar, unassociated", PixelLayout::La8, {.planar = true}},
      {"gray alpha planar, associated", PixelLayout::La8, {.planar = true, .associated_alpha = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = fx::write_tiff(alpha_pixels(c.layout, c.options.associated_alpha), c.options);
    auto decoded = decode_image(ImageFormat::Tiff, file);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().reason;
    EXPECT_EQ(as_rgba(to_8bit(std::move(*decoded))), as_rgba(to_8bit(alpha_pixels(c.layout, false))));
  }
}

// The largest resident size while `work` runs, beyond what was resident before (Linux);
// nothing where the peak cannot be started again.
template <typename F>
std::optional<std::int64_t> peak_growth_of(F&& work) {
  const auto field = [](std::string_view name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(name)) return std::stoll(line.substr(name.size())) * 1024;
    }
    return -1ll;
  };
  malloc_trim(0);  // freed memory still resident would be reused unseen
  if (!(std::ofstream("/proc/self/clear_refs") << "5" << std::flush)) return std::nullopt;
  const auto before = field("VmRSS:");
  if (before < 0 || field("VmHWM:") > before + (4ll << 20)) return std::nullopt;
  work();
  const auto growth = field("VmHWM:") - before;
  malloc_trim(0);
  return growth;
}

struct MeasuredDecode {
  std::expected<Raster, DecodeError> result;
  std::int64_t peak_growth;
};

std::optional<MeasuredDecode> decode_measured(ImageFormat format, const std::string& file) {
  std::expected<Raster, DecodeError> result;
  const auto growth = peak_growth_of([&] { result = decode_image(format, file); });
  if (!growth) return std::nullopt;
  return MeasuredDecode{std::move(result), *growth};
}

// libpng allocates and zeroes what a chunk declares before reading it: a picture of a few bytes
// would hold a gigabyte. The chunks that do not make the picture are skipped as they are read.
TEST(DecodeImage, PngChunksThatMakeNoPictureCostNothing) {
  for (const char* type : {"tEXt", "zTXt", "iTXt", "iCCP", "sPLT", "pCAL", "sCAL", "eXIf", "vpAg"}) {
    SCOPED_TRACE(type);
    const auto decoded = decode_measured(ImageFormat::Png, fx::huge_chunk_png(type));
    if (!decoded) GTEST_SKIP() << "the peak resident size cannot be started again here";
    EXPECT_FALSE(decoded->result.has_value());
    EXPECT_LT(decoded->peak_growth, 64ll << 20);
  }
}

// What makes the picture still counts: a transparent gray with text and a gamma beside it.
TEST(DecodeImage, PngKeepsTheChunksThatMakeThePicture) {
  const auto gray = fx::pattern(4, 2, PixelLayout::L8);
  const std::string transparent{"\0", 1};
  std::string png = fx::with_png_chunk(fx::write_png(gray), "tRNS", transparent + static_cast<char>(gray.pixels[5]));
  png = fx::with_png_chunk(png, "gAMA", std::string("\0\0\xb1\x8f", 4));
  png = fx::with_png_chunk(png, "tEXt", std::string("Title\0x", 7));
  auto decoded = decode_image(ImageFormat::Png, png);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().reason;
  ASSERT_EQ(decoded->layout, PixelLayout::La8);
  for (std::size_t i = 0; i < gray.pixels.size(); ++i) {
    EXPECT_EQ(decoded->pixels[2 * i], gray.pixels[i]);
    EXPECT_EQ(decoded->pixels[2 * i + 1], gray.pixels[i] == gray.pixels[5] ? 0 : 255) << i;
  }
}

// A picture is turned within its own raster: what the decode holds stays what the allocation
// limit counts, whatever the orientation.
TEST(DecodeImage, TurningHoldsNoSecondRaster) {
  const auto rgb = fx::pattern(3000, 2000, PixelLayout::Rgb8);
  struct Case {
    const char* name;
    ImageFormat format;
    std::string file;
    std::size_t raster_bytes;
  };
  const Case cases[] = {
      {"jpeg, orientation 6", ImageFormat::Jpeg, fx::with_exif_orientation(fx::write_jpeg(rgb, 50), 6), rgb.pixels.size()},
      {"tiff rgb, orientation 5", ImageFormat::Tiff, fx::write_tiff(rgb, {.orientation = 5}), rgb.pixels.size()},
      {"tiff palette, orientation 8", ImageFormat::Tiff, fx::write_tiff(few_colours(rgb), {.palette = true, .orientation = 8}),
       rgb.pixels.size() / 3 * 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_measured(c.format, c.file);
    if (!decoded) GTEST_SKIP() << "the peak resident size cannot be started again here";
    ASSERT_TRUE(decoded->result.has_value()) << decoded->result.error().reason;
    EXPECT_EQ(decoded->result->width, 2000u);
    EXPECT_EQ(decoded->result->height, 3000u);
    EXPECT_LT(decoded->peak_growth, static_cast<std::int64_t>(c.raster_bytes * 3 / 2));
  }
}

// A decode past its CPU time limit ends where its decoder hands back control: libjpeg's progress
// monitor (while it reads the scans of a progressive file, row by row for a sequential one), and
// libpng's and libtiff's rows, on both of libtiff's paths. Given no time, each ends at its first
// look; given the default, each decodes.
TEST(DecodeImage, TimeLimitEndsTheDecode) {
  const auto rgb = fx::pattern(64, 36, PixelLayout::Rgb8);
  const auto gray = fx::pattern(64, 36, PixelLayout::L8);
  struct Case {
    const char* name;
    ImageFormat format;
    std::string file;
  };
  const Case cases[] = {
      {"jpeg", ImageFormat::Jpeg, fx::write_jpeg(rgb)},
      {"jpeg, progressive", ImageFormat::Jpeg, fx::write_progressive_jpeg(rgb)},
      {"png", ImageFormat::Png, fx::write_png(rgb)},
      {"png, Adam7", ImageFormat::Png, fx::write_png(rgb, {.interlaced = true})},
      {"tiff, rows as stored", ImageFormat::Tiff, fx::write_tiff(rgb)},
      {"tiff, rgba reader", ImageFormat::Tiff, fx::write_tiff(gray, {.min_is_white = true})},
      {"tiff, tiles", ImageFormat::Tiff, fx::write_tiff(rgb, {.tile = 16})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cut = decode_image(c.format, c.file, {.time_limit = std::chrono::nanoseconds(0)});
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().reason, "decoding took more than its time limit of 0 ms");
    const auto decoded = decode_image(c.format, c.file);
    EXPECT_TRUE(decoded.has_value()) << decoded.error().reason;
  }
}

// Inverted CMYK (as Photoshop writes it) becomes RGB: each channel scaled by K.
TEST(DecodeImage, CmykJpegBecomesRgb) {
  Raster cmyk{16, 8, PixelLayout::Rgba8, {}};
  for (int i = 0; i < 16 * 8; ++i) cmyk.pixels.insert(cmyk.pixels.end(), {255, 0, 255, 128});
  auto decoded = decode_image(ImageFormat::Jpeg, fx::write_jpeg(cmyk, 100));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().reason;
  ASSERT_EQ(decoded->layout, PixelLayout::Rgb8);
  for (std::size_t i = 0; i < decoded->pixels.size(); i += 3) {
    EXPECT_NEAR(decoded->pixels[i], 128, 3);
    EXPECT_NEAR(decoded->pixels[i + 1], 0, 3);
    EXPECT_NEAR(decoded->pixels[i + 2], 128, 3);
  }
}

// Several uploads at once with one permit: each waits its turn and every one gets its picture.
TEST(Step4ImageProcessor, EveryConcurrentUploadGetsItsPicture) {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(4);
  Step4ImageProcessor processor(blocking, {1, std::uint64_t{1} << 30});
  const auto png = std::make_shared<const std::string>(fx::write_png(fx::pattern(64, 36, PixelLayout::Rgb8)));
  int stored = 0;
  for (int i = 0; i < 6; ++i) {
    boost::asio::co_spawn(io, [&, i]() -> boost::asio::awaitable<void> {
      Step4FormData form{"image/png", png, 0, 0, static_cast<float>(64 - 16 * (i % 2)), static_cast<float>(36 - 9 * (i % 2))};
      auto result = co_await processor.process("s", std::move(form), k16by9);
      if (result && result->bytes->size() > 20) ++stored;
    }, boost::asio::detached);
  }
  io.run();
  blocking.join();
  EXPECT_EQ(stored, 6);
}

// Runs the io context's ready handlers until `until` holds or a generous bound of rounds
// passes; the blocking pool's results arrive as handlers.
template <typename F>
bool run_until(boost::asio::io_context& io, F until) {
  for (int i = 0; i < 200000 && !until(); ++i) {
    io.restart();
    if (io.poll() == 0) std::this_thread::yield();
  }
  return until();
}

// The blocking pool's only thread, held until released, so that a picture holding its
// share of the budget cannot finish while the test looks.
class HeldPool {
 public:
  HeldPool() {
    boost::asio::post(pool_, [this] { release_.get_future().wait(); });
  }
  ~HeldPool() {
    release();
    pool_.join();
  }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  boost::asio::thread_pool& pool() { return pool_; }

 private:
  boost::asio::thread_pool pool_{1};
  std::promise<void> release_;
  bool released_ = false;
};

struct Upload {
  std::optional<std::expected<Step4Image, Step4Error>> result;
};

void spawn_upload(boost::asio::io_context& io, const Step4ImageProcessor& processor,
                  std::shared_ptr<const std::string> file, std::uint32_t w, std::uint32_t h, Upload& upload,
                  boost::asio::cancellation_signal* cancel = nullptr) {
  auto body = [&processor, file, w, h, &upload]() -> boost::asio::awaitable<void> {
    Step4FormData form{"image/png", file, 0, 0, static_cast<float>(w), static_cast<float>(h)};
    upload.result = co_await processor.process(kSession, std::move(form), k16by9);
  };
  if (cancel) boost::asio::co_spawn(io, body, boost::asio::bind_cancellation_slot(cancel->slot(), boost::asio::detached));
  else boost::asio::co_spawn(io, body, boost::asio::detached);
}

std::uint64_t work_of(const std::string& png) {
  return step4_work_bytes(open_picture(ImageFormat::Png, png)->parameters(), 320, 180);
}

Raster flat(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  return Raster{width, height, layout, std::vector<std::uint8_t>(std::size_t{width} * height * bytes_per_pixel(layout), 0x80)};
}

// The io context the test runs, the blocking pool held, and the picture most uploads send.
class Step4Budget : public ::testing::Test {
 protected:
  void upload(const Step4ImageProcessor& processor, Upload& upload, boost::asio::cancellation_signal* cancel = nullptr) {
    spawn_upload(io_, processor, png_, 320, 180, upload, cancel);
  }

  boost::asio::io_context io_;
  HeldPool held_;
  const std::shared_ptr<const std::string> png_ =
      std::make_shared<const std::string>(fx::write_png(fx::pattern(320, 180, PixelLayout::Rgb8)));
  const std::uint64_t one_ = work_of(*png_);
};

// A budget that fits one large picture and not two: the second upload waits while the first
// holds its share, then both are stored, and the whole budget is back.
TEST_F(Step4Budget, SecondLargePictureWaitsAndBothAreStored) {
  Step4ImageProcessor processor(held_.pool(), {2, one_ + one_ / 2});
  Upload first, second;
  upload(processor, first);
  upload(processor, second);

  ASSERT_TRUE(run_until(io_, [&] { return processor.memory().waiting() == 1; }));
  EXPECT_EQ(processor.memory().available(), one_ / 2);
  EXPECT_FALSE(first.result || second.result);

  held_.release();
  ASSERT_TRUE(run_until(io_, [&] { return first.result && second.result; }));
  ASSERT_TRUE(first.result->has_value());
  ASSERT_TRUE(second.result->has_value());
  EXPECT_EQ(*(*first.result)->bytes, *(*second.result)->bytes);
  EXPECT_EQ(processor.memory().available(), one_ + one_ / 2);
}

// An ordinary picture goes ahead of a large one that waits for its share, where it fits beside
// it: the large one still goes as soon as the one before it is done.
TEST_F(Step4Budget, SmallPictureGoesAheadOfALargeOneThatWaits) {
  const auto large = std::make_shared<const std::string>(fx::write_png(flat(4000, 2250, PixelLayout::Rgb8)));
  const std::uint64_t big = work_of(*large);
  ASSERT_LT(one_, big / 2);
  Step4ImageProcessor processor(held_.pool(), {2, big + big / 2});
  Upload first, second, small;
  spawn_upload(io_, processor, large, 320, 180, first);
  spawn_upload(io_, processor, large, 320, 180, second);
  ASSERT_TRUE(run_until(io_, [&] { return processor.memory().waiting() == 1; }));
  upload(processor, small);
  ASSERT_TRUE(run_until(io_, [&] { return processor.memory().available() == big / 2 - one_; }));
  EXPECT_EQ(processor.memory().waiting(), 1u);

  held_.release();
  io_.restart();
  io_.run();  // until every upload is answered
  ASSERT_TRUE(first.result && second.result && small.result);
  EXPECT_TRUE(first.result->has_value());
  EXPECT_TRUE(second.result->has_value());
  EXPECT_TRUE(small.result->has_value());
  EXPECT_EQ(processor.memory().available(), big + big / 2);
}

// Small pictures share the budget and are worked on together.
TEST_F(Step4Budget, SmallPicturesShareIt) {
  const auto png = std::make_shared<const std::string>(fx::write_png(fx::pattern(64, 36, PixelLayout::Rgb8)));
  const std::uint64_t one = work_of(*png);
  Step4ImageProcessor processor(held_.pool(), {4, 4 * one});
  std::vector<Upload> uploads(4);
  for (auto& upload : uploads) spawn_upload(io_, processor, png, 64, 36, upload);
  ASSERT_TRUE(run_until(io_, [&] { return processor.memory().available() == 0; }));
  EXPECT_EQ(processor.memory().waiting(), 0u);
  held_.release();
  ASSERT_TRUE(run_until(io_, [&] { return std::all_of(uploads.begin(), uploads.end(), [](auto& u) { return u.result.has_value(); }); }));
  for (auto& upload : uploads) EXPECT_TRUE(upload.result->has_value());
  EXPECT_EQ(processor.memory().available(), 4 * one);
}

// A picture larger than the whole budget is refused at once as undecodable (the step's answer
// to a picture too large to decode), even while the budget is taken: it waits for nothing.
// Files refused before decoding wait for nothing either.
TEST_F(Step4Budget, PicturesBeyondItAreRefusedWithoutWaiting) {
  Step4ImageProcessor processor(held_.pool(), {2, one_ - 1});
  Upload holder;
  const auto small = std::make_shared<const std::string>(fx::write_png(fx::pattern(16, 9, PixelLayout::Rgb8)));
  spawn_upload(io_, processor, small, 16, 9, holder);
  ASSERT_TRUE(run_until(io_, [&] { return processor.memory().available() < one_ - 1; }));

  struct Case {
    std::string name;
    std::string file;
    std::string log_detail;
  };
  const std::vector<Case> cases = {
      {"one byte over the budget", *png_, "DecodingError"},
      {"an unreadable header", png_->substr(0, 8), "DecodingError"},
      {"a gif", "GIF89a" + std::string(32, '\0'), "UnsupportedFormat { format_description: \"Gif\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zv::log::ScopedCapture capture;
    Upload refused;
    spawn_upload(io_, processor, std::make_shared<const std::string>(c.file), 320, 180, refused);
    ASSERT_TRUE(run_until(io_, [&] { return refused.result.has_value(); }));
    ASSERT_FALSE(refused.result->has_value());
    EXPECT_EQ(refused.result->error().kind, Kind::UnsupportedFormatOrAspectRatio);
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, std::string("Image processing failed for session_id ") + kSession + ": " + c.log_detail);
    EXPECT_EQ(processor.memory().waiting(), 0u);
  }
  held_.release();
  ASSERT_TRUE(run_until(io_, [&] { return holder.result.has_value(); }));
  EXPECT_EQ(processor.memory().available(), one_ - 1);
}

// An upload whose wait is cancelled takes no share and gives none back; the one behind it
// goes as soon as the share it waits for is free.
TEST_F(Step4Budget, CancelledWaitLeavesItWhole) {
  Step4ImageProcessor processor(held_.pool(), {2, one_ + one_ / 2});
  Upload first, cancelled, third;
  boost::asio::cancellation_signal cancel;
  upload(processor, first);
  upload(processor, cancelled, &cancel);
  upload(processor, third);
  ASSERT_TRUE(run_until(io_, [&] { return processor.memory().waiting() == 2; }));

  cancel.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io_, [&] { return processor.memory().waiting() == 1; }));
  EXPECT_EQ(processor.memory().available(), one_ / 2);
  held_.release();
  ASSERT_TRUE(run_until(io_, [&] { return first.result && third.result; }));
  EXPECT_TRUE(first.result->has_value());
  EXPECT_TRUE(third.result->has_value());
  EXPECT_FALSE(cancelled.result.has_value());
  EXPECT_EQ(processor.memory().available(), one_ + one_ / 2);
}

// Files that a header reader of its own counted differently from the decoder, or whose decode
// costs far more than its pixels, through the processor at the default budget: each is counted
// as its decoder reads it or refused before decoding, never holds more than it was counted at,
// and gives its share back.
TEST(Step4ImageProcessor, CraftedFilesAreCountedAsTheDecoderReadsThem) {
  struct Case {
    std::string name;
    std::string file;
    std::uint32_t w, h;
    std::uint32_t counted_width = 0, counted_height = 0;  // 0: refused before the budget is asked
    Expect expect;
    bool past_budget = false;  // refused when the budget is asked
  };
  const auto gray = flat(800, 600, PixelLayout::L8);
  const auto progressive_gray = fx::write_progressive_jpeg(gray);
  const auto scans = [](const std::string& jpeg) {
    int n = 0;
    for (auto at = jpeg.find("\xff\xda"); at != std::string::npos; at = jpeg.find("\xff\xda", at + 2)) ++n;
    return n;
  };
  const int up_to_the_limit = 32 - scans(progressive_gray);
  // 16000 x 16000 gray in 32 scans, a few hundred bytes: each scan would decode every block.
  const auto arithmetic = fx::with_last_scan_repeated(
      fx::with_jpeg_frame_size(fx::write_arithmetic_jpeg(flat(16, 16, PixelLayout::L8)), 16000, 16000), 26);
  const auto named_again = fx::with_tiff_size_named_again(fx::write_tiff(flat(1600, 1600, PixelLayout::Rgb8)), 16, 16);
  const std::vector<Case> cases = {
      {"a 16 x 16 tiff with one 8192 x 8192 tile",
       fx::tiff_with_one_large_tile(8192),
       16, 9, 0, 0, refused("DecodingError")},
      {"a jpeg-compressed tiff", fx::write_tiff(fx::pattern(64, 36, PixelLayout::Rgb8), {.compression = COMPRESSION_JPEG}),
       64, 36, 0, 0, refused("DecodingError")},
      {"an lzma-compressed tiff", fx::write_tiff(fx::pattern(64, 36, PixelLayout::Rgb8), {.compression = COMPRESSION_LZMA}),
       64, 36, 0, 0, refused("DecodingError")},
      {"a tiff naming its size again, a crop of the wrong shape", named_again, 16, 16, 1600, 1600,
       refused("CroppedAspectRatioMismatch")},
      {"a tiff naming its size again, a full crop", named_again, 1600, 900, 1600, 1600, stored_size(1600, 900)},
      {"a progressive jpeg behind a 16 x 16 decoy frame",
       fx::with_jpeg_decoy_frame(fx::with_jpeg_frame_size(fx::write_progressive_jpeg(fx::pattern(16, 16, PixelLayout::Rgb8)), 4000, 3000)),
       16, 9, 4000, 3000, stored_size(16, 9)},
      // The standard progression's last scan (a refinement of 63 coefficients) costs about a
      // third of the whole: three more stay within twice its work, a fourth does not.
      {"a progressive jpeg repeating its last scan 3 times", fx::with_last_scan_repeated(progressive_gray, 3), 800, 450,
       800, 600, stored_size(800, 450)},
      {"a progressive jpeg repeating its last scan 4 times", fx::with_last_scan_repeated(progressive_gray, 4), 800, 450,
       800, 600, refused("DecodingError")},
      {"a progressive jpeg with scans repeated up to the scan limit",
       fx::with_last_scan_repeated(progressive_gray, up_to_the_limit), 800, 450, 800, 600, refused("DecodingError")},
      // Scans of one coefficient each cost little: the scan limit holds for them.
      {"a progressive jpeg of 32 scans of one coefficient", fx::write_jpeg_in_bands(gray, 31), 800, 450, 800, 600,
       stored_size(800, 450)},
      {"a progressive jpeg of 33 scans of one coefficient", fx::write_jpeg_in_bands(gray, 32), 800, 450, 800, 600,
       refused("DecodingError")},
      {"an arithmetic-coded 16000 x 16000 progressive jpeg of 32 scans", arithmetic, 16, 9, 0, 0, refused("DecodingError")},
      {"an arithmetic-coded sequential jpeg", fx::write_arithmetic_jpeg(fx::pattern(64, 36, PixelLayout::Rgb8), false), 64,
       36, 0, 0, refused("DecodingError")},
      // libpng and libtiff hand out a row a call: rows beyond a million must bring 16 pixels each.
      {"a png one pixel wide and a million rows high", fx::write_png(flat(1, (1 << 20) + 1, PixelLayout::L8)), 16, 9, 0, 0,
       refused("DecodingError")},
      {"a png 16 pixels wide and a million rows high", fx::write_png(flat(16, (1 << 20) + 1, PixelLayout::L8)), 16, 9, 16,
       (1 << 20) + 1, stored_size(16, 9)},
      {"an interlaced png 16 pixels wide and 200000 rows high",
       fx::write_png(flat(16, 200000, PixelLayout::L8), {.interlaced = true}), 16, 9, 0, 0, refused("DecodingError")},
      {"a tiff one pixel wide and a million rows high", fx::write_tiff(flat(1, (1 << 20) + 1, PixelLayout::L8)), 16, 9, 0,
       0, refused("DecodingError")},
      {"a progressive jpeg repeating its last scan 1000 times",
       fx::with_last_scan_repeated(fx::write_progressive_jpeg(flat(6000, 6000, PixelLayout::L8)), 1000), 16, 16, 6000, 6000,
       refused("DecodingError")},
      {"a lossless webp naming 4096 groups of codes", fx::lossless_webp_with_groups(64), 256, 144, 256, 256,
       stored_size(256, 144)},
      {"a lossless webp naming 16384 groups of codes, with a colour cache", fx::lossless_webp_with_groups(128, 11), 512, 288,
       512, 512, stored_size(512, 288)},
      {"a lossy webp whose alpha names 16384 groups of codes", fx::lossy_webp_with_alpha_groups(128), 512, 288, 512, 512,
       stored_size(512, 288)},
      {"a lossless webp naming 65536 groups of codes", fx::lossless_webp_with_groups(256), 1024, 576, 1024, 1024,
       refused("DecodingError"), true},
  };
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(2);
  const std::uint64_t budget = zv::config::ImageProcessingConfig{}.memory_budget_bytes();
  Step4ImageProcessor processor(blocking, {2, budget});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Row row{c.name, c.file, 0, 0, static_cast<float>(c.w), static_cast<float>(c.h), k16by9, c.expect};
    const auto opened = open_picture(*sniff_format(c.file), c.file);
    ASSERT_EQ(opened.has_value(), c.counted_width != 0);
    std::uint64_t counted = 0;
    if (opened) {
      EXPECT_EQ(opened->parameters().width, c.counted_width);
      EXPECT_EQ(opened->parameters().height, c.counted_height);
      counted = step4_work_bytes(*opened, form_of(row));
      EXPECT_EQ(counted > budget, c.past_budget);
    }
    zv::log::ScopedCapture capture;
    std::optional<std::expected<Step4Image, Step4Error>> result;
    auto form = form_of(row);
    const auto growth = peak_growth_of([&] {
      auto future = boost::asio::co_spawn(io, processor.process(kSession, std::move(form), row.aspect), boost::asio::use_future);
      io.restart();
      io.run();
      result = future.get();
    });
    check_row(row, *result, capture.sink().records());
    EXPECT_EQ(processor.memory().available(), budget);
    if (growth) {
      EXPECT_LE(*growth, static_cast<std::int64_t>(std::max<std::uint64_t>(counted, 8 << 20)));
    }
  }
}

// The count beside what the work measurably holds, for an ordinary picture of each format and
// decoder path, with a small and with a full crop: never below it, and within half again of it.
TEST(Step4Work, CountedWithinHalfAgainOfWhatItHolds) {
  // Large enough that the codecs' fixed part is small beside the rasters.
  constexpr std::uint32_t kW = 3072, kH = 1728;
  const Raster photo = fx::photo_like(kW, kH);
  Raster photo_rgba = fx::pattern(kW, kH, PixelLayout::Rgba8);
  for (std::size_t i = 0; i < photo.pixels.size() / 3; ++i) std::memcpy(&photo_rgba.pixels[4 * i], &photo.pixels[3 * i], 3);
  struct Case {
    std::string name;
    std::string file;
    // The encoder's share is counted as a photo's: a flat picture's holds about a third of it.
    bool full_crop = true;
    // Counted with the most groups of Huffman codes its size allows, far beyond an ordinary
    // file's few hundred: beyond the default budget from about 800 000 pixels.
    bool groups_bound = false;
  };
  const std::vector<Case> cases = {
      {"png", fx::write_png(photo)},
      {"png, Adam7", fx::write_png(photo, {.interlaced = true})},
      {"png, 16-bit", fx::write_png(fx::pattern(kW, kH, PixelLayout::Rgb16))},
      {"jpeg", fx::write_jpeg(photo, 90)},
      {"jpeg, turned", fx::with_exif_orientation(fx::write_jpeg(fx::photo_like(kH, kW), 90), 6)},
      {"jpeg, progressive", fx::write_progressive_jpeg(photo, 90)},
      {"jpeg, flat", fx::write_jpeg(flat(kW, kH, PixelLayout::Rgb8)), false},
      {"tiff, strips", fx::write_tiff(photo)},
      {"tiff, tiles of rgba", fx::write_tiff(photo_rgba, {.tile = 256})},
      {"tiff, planar", fx::write_tiff(photo, {.planar = true})},
      {"webp, lossless", *encode_webp_lossless(photo_rgba), true, true},
      {"webp, lossy", fx::write_lossy_webp(photo)},
      {"bmp", fx::write_bmp(photo)},
  };
  int measured = 0;
  for (const auto& c : cases) {
    for (const auto& [w, h] : {std::pair{kW, kH}, {320u, 180u}}) {
      if (w == kW && !c.full_crop) continue;
      SCOPED_TRACE(fmt::format("{}, crop {} x {}", c.name, w, h));
      const Row row{c.name, c.file, 0, 0, static_cast<float>(w), static_cast<float>(h), k16by9, {}};
      auto opened = open_picture(*sniff_format(c.file), c.file);
      ASSERT_TRUE(opened.has_value()) << opened.error().reason;
      const auto counted = static_cast<std::int64_t>(step4_work_bytes(*opened, form_of(row)));
      std::optional<std::expected<Step4Image, Step4ImageFailure>> result;
      const auto form = form_of(row);
      const auto growth = peak_growth_of([&] { result = prepare_step4_image(form, k16by9); });
      if (!growth) continue;
      ++measured;
      EXPECT_TRUE(result->has_value());
      EXPECT_GE(counted, *growth);
      if (c.groups_bound) {
        EXPECT_GT(counted, static_cast<std::int64_t>(zv::config::ImageProcessingConfig{}.memory_budget_bytes()));
        continue;
      }
      EXPECT_LE(counted, *growth * 3 / 2) << "measured " << *growth;
    }
  }
  if (measured == 0) GTEST_SKIP() << "the peak resident size cannot be started again here";
}

}  // namespace
