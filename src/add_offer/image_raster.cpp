/*
 * Sizes, recognises and reworks decoded pictures held as tightly packed bytes. Two small tables,
 * channels per pixel and bytes per sample, give the pixel size with which the raster functions
 * step through the buffer. Leading bytes are compared with a signature table to find a format, and
 * a separate list says which formats are accepted. The raster functions rely on `pixels` holding
 * exactly width x height x bytes per pixel. The last function works from a picture's parameters
 * alone, so peak memory can be known before a raster exists.
 */
#include "src/add_offer/image_raster.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace zv::add_offer {

// Alpha counts as a channel, and other code builds on that: unpremultiply_alpha takes 2 or 4
// channels to mean that alpha is present, and to_8bit uses the count less one as an index.
std::size_t channel_count(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L8:
    case PixelLayout::L16: return 1;
    case PixelLayout::La8:
    case PixelLayout::La16: return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgb32F: return 3;
    case PixelLayout::Rgba8:
    case PixelLayout::Rgba16:
    case PixelLayout::Rgba32F: return 4;
  }
  // Reached only by a value that is no enumerator. With no default in the switch, compilers can
  // warn when a new layout is left out.
  return 4;
}

// Multiplied by channel_count this gives the pixel size: Rgb16 is 3 x 2 = 6 bytes, and Rgba32F is
// the largest with 4 x 4 = 16.
std::size_t bytes_per_sample(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L8:
    case PixelLayout::La8:
    case PixelLayout::Rgb8:
    case PixelLayout::Rgba8: return 1;
    case PixelLayout::L16:
    case PixelLayout::La16:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgba16: return 2;
    case PixelLayout::Rgb32F:
    case PixelLayout::Rgba32F: return 4;
  }
  return 4;
}

bool is_8bit(PixelLayout layout) { return bytes_per_sample(layout) == 1; }

// Dividing the limit rounds down, yet the checks are exact. For Rgb8, width 1000 and limit
// 3000000, a row is 3000 bytes and 3000000 / 3000 allows 1000 rows; 1001 rows give nothing.
std::optional<std::size_t> raster_bytes_within(std::uint64_t width, std::uint64_t height, PixelLayout layout,
                                               std::uint64_t limit) {
  const std::uint64_t pixel = bytes_per_pixel(layout);
  // Each factor is checked against what is left of the limit, so no product can wrap.
  if (width != 0 && pixel > limit / width) return std::nullopt;
  const std::uint64_t row = width * pixel;
  // A width of 0 makes the row 0, which must not be divided by; the result is then 0 bytes
  // whatever the height.
  if (row != 0 && height > limit / row) return std::nullopt;
  return static_cast<std::size_t>(row * height);
}

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "Png";
    case ImageFormat::Jpeg: return "Jpeg";
    case ImageFormat::Gif: return "Gif";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::Pnm: return "Pnm";
    case ImageFormat::Tiff: return "Tiff";
    case ImageFormat::Tga: return "Tga";
    case ImageFormat::Dds: return "Dds";
    case ImageFormat::Bmp: return "Bmp";
    case ImageFormat::Ico: return "Ico";
    case ImageFormat::Hdr: return "Hdr";
    case ImageFormat::OpenExr: return "OpenExr";
    case ImageFormat::Farbfeld: return "Farbfeld";
    case ImageFormat::Avif: return "Avif";
    case ImageFormat::Qoi: return "Qoi";
    case ImageFormat::Pcx: return "Pcx";
  }
  return "Unknown";
}

namespace {

// The mask is applied to the input only, so a signature byte under a zero mask must itself be zero
// or the entry can never match.
struct Signature {
  std::string_view bytes;
  std::string_view mask;  // positions past its end compare in full
  ImageFormat format;
};

using namespace std::string_view_literals;

// The sv suffix keeps the zero bytes inside a literal, where a plain C string would end. Tga and
// Pcx have no entry and so are never sniffed. The array size must equal the number of entries: a
// larger one would leave empty signatures, which match any input.
constexpr std::array<Signature, 22> kSignatures{{
    {"\x89PNG\r\n\x1a\n"sv, ""sv, ImageFormat::Png},
    {"\xff\xd8\xff"sv, ""sv, ImageFormat::Jpeg},
    {"GIF89a"sv, ""sv, ImageFormat::Gif},
    {"GIF87a"sv, ""sv, ImageFormat::Gif},
    {"RIFF\0\0\0\0WEBP"sv, "\xff\xff\xff\xff\0\0\0\0"sv, ImageFormat::WebP},
    {"MM\0\x2a"sv, ""sv, ImageFormat::Tiff},
    {"II\x2a\0"sv, ""sv, ImageFormat::Tiff},
    {"DDS "sv, ""sv, ImageFormat::Dds},
    {"BM"sv, ""sv, ImageFormat::Bmp},
    {"\0\0\x01\0"sv, ""sv, ImageFormat::Ico},
    {"#?RADIANCE"sv, ""sv, ImageFormat::Hdr},
    {"\0\0\0\0ftypavif"sv, "\xff\xff\0\0"sv, ImageFormat::Avif},
    {"\x76\x2f\x31\x01"sv, ""sv, ImageFormat::OpenExr},
    {"qoif"sv, ""sv, ImageFormat::Qoi},
    {"P1"sv, ""sv, ImageFormat::Pnm},
    {"P2"sv, ""sv, ImageFormat::Pnm},
    {"P3"sv, ""sv, ImageFormat::Pnm},
    {"P4"sv, ""sv, ImageFormat::Pnm},
    {"P5"sv, ""sv, ImageFormat::Pnm},
    {"P6"sv, ""sv, ImageFormat::Pnm},
    {"P7"sv, ""sv, ImageFormat::Pnm},
    {"farbfeld"sv, ""sv, ImageFormat::Farbfeld},
}};

bool matches(const Signature& signature, std::string_view bytes) {
  if (bytes.size() < signature.bytes.size()) return false;
  for (std::size_t i = 0; i < signature.bytes.size(); ++i) {
    // In the WebP entry, bytes 4 to 7 have mask 0, so any value there becomes 0 and equals the
    // stored 0; from byte 8 on the mask has ended and the comparison is full. The unsigned casts
    // keep bytes such as 0x89 from turning negative where char is signed.
    const auto mask = i < signature.mask.size() ? static_cast<unsigned char>(signature.mask[i]) : 0xffu;
    if ((static_cast<unsigned char>(bytes[i]) & mask) != static_cast<unsigned char>(signature.bytes[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<ImageFormat> sniff_format(std::string_view bytes) {
  // Shorter input is kept whole. The longest signatures take 12 bytes; one of more than 16 could
  // not match unless this number grew.
  bytes = bytes.substr(0, 16);
  for (const auto& signature : kSignatures) {
    if (matches(signature, bytes)) return signature.format;
  }
  return std::nullopt;
}

bool is_accepted_format(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
    case ImageFormat::Bmp:
    case ImageFormat::Jpeg:
    case ImageFormat::Tiff:
    case ImageFormat::WebP: return true;
    // A newly added format stays refused until it is listed above.
    default: return false;
  }
}

// Copies one row at a time into a raster without gaps. Cropping from x = 1, y = 1 at width 2 in an
// Rgb8 picture 4 wide starts at byte 1 x 12 + 1 x 3 = 15 and takes 6 bytes per row.
Raster crop_raster(const Raster& raster, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                   std::uint32_t height) {
  const std::size_t pixel = bytes_per_pixel(raster.layout);
  const std::size_t source_row = std::size_t{raster.width} * pixel;
  const std::size_t row = std::size_t{width} * pixel;
  Raster out{width, height, raster.layout, std::vector<std::uint8_t>(row * height)};
  for (std::uint32_t r = 0; r < height; ++r) {
    // Widening `y` first keeps the row sum and the byte offset out of 32-bit arithmetic, where
    // they could wrap.
    std::memcpy(out.pixels.data() + r * row, raster.pixels.data() + (std::size_t{y} + r) * source_row + x * pixel, row);
  }
  return out;
}

// Works backwards: for each shown position it asks which stored pixel belongs there. With
// orientation 6 and a stored picture 3 wide and 2 high, numbered 0 1 2 / 3 4 5, the shown rows are
// 3 0 / 4 1 / 5 2.
Raster apply_orientation(Raster raster, int orientation) {
  if (orientation < 2 || orientation > 8) return raster;
  const std::size_t pixel = bytes_per_pixel(raster.layout);
  const std::uint32_t w = raster.width;
  const std::uint32_t h = raster.height;
  // Cases 5 to 8 turn the picture a quarter: the shown width is the stored height.
  const bool turned = orientation >= 5;
  const std::uint32_t shown_width = turned ? h : w;
  // The stored pixel that is shown at position `at`.
  const auto source = [&](std::size_t at) {
    const auto x = static_cast<std::uint32_t>(at % shown_width);
    const auto y = static_cast<std::uint32_t>(at / shown_width);
    std::uint32_t sx = x, sy = y;
    switch (orientation) {
      case 2: sx = w - 1 - x; break;
      case 3: sx = w - 1 - x; sy = h - 1 - y; break;
      case 4: sy = h - 1 - y; break;
      case 5: sx = y; sy = x; break;
      case 6: sx = y; sy = h - 1 - x; break;
      case 7: sx = w - 1 - y; sy = h - 1 - x; break;
      case 8: sx = w - 1 - y; sy = x; break;
    }
    return std::size_t{sy} * w + sx;
  };
  // The pixels move in place along the cycles of the rearrangement, so a turned picture never
  // needs a second raster: one bit a pixel marks those already in their shown place.
  const std::size_t count = std::size_t{w} * h;
  // Rounded up to whole 64-bit words: 130 pixels take (130 + 63) / 64 = 3 words.
  std::vector<std::uint64_t> placed((count + 63) / 64);
  const auto is_placed = [&](std::size_t at) { return (placed[at / 64] >> (at % 64) & 1) != 0; };
  auto* data = raster.pixels.data();
  // Holds one pixel of any layout; the largest is 16 bytes.
  std::array<std::uint8_t, 16> held;
  for (std::size_t start = 0; start < count; ++start) {
    if (is_placed(start)) continue;
    // The first copy of the cycle overwrites this pixel, so it is kept for the cycle's last
    // position.
    std::memcpy(held.data(), data + start * pixel, pixel);
    for (std::size_t at = start;;) {
      placed[at / 64] |= std::uint64_t{1} << (at % 64);
      // Each stored pixel is shown exactly once, so the chain must come back to `start`. In the 3
      // x 2 example, position 0 takes pixel 3, 3 takes 1, and 1 takes the held pixel 0; positions
      // 2, 4 and 5 form the second cycle.
      const std::size_t from = source(at);
      if (from == start) {
        std::memcpy(data + at * pixel, held.data(), pixel);
        break;
      }
      std::memcpy(data + at * pixel, data + from * pixel, pixel);
      at = from;
    }
  }
  raster.width = shown_width;
  raster.height = turned ? w : h;
  return raster;
}

namespace {

// Alpha is the last sample of each pixel and is left unchanged. Samples go through memcpy because
// the byte buffer holds no Sample objects to point at.
template <typename Sample>
void unpremultiply_samples(Raster& raster) {
  const std::size_t channels = channel_count(raster.layout);
  const std::size_t count = raster.pixels.size() / sizeof(Sample);
  auto* data = raster.pixels.data();
  const auto load = [&](std::size_t i) {
    Sample v;
    std::memcpy(&v, data + i * sizeof(Sample), sizeof v);
    return v;
  };
  const auto store = [&](std::size_t i, Sample v) { std::memcpy(data + i * sizeof(Sample), &v, sizeof v); };
  for (std::size_t pixel = 0; pixel < count; pixel += channels) {
    const Sample alpha = load(pixel + channels - 1);
    for (std::size_t c = pixel; c < pixel + channels - 1; ++c) {
      if constexpr (std::is_floating_point_v<Sample>) {
        // Zero, negative and NaN alpha all fail the comparison and give 0. Unlike the integer
        // branch, results above 1 are kept.
        store(c, alpha > 0 ? load(c) / alpha : 0);
      } else {
        // The 64-bit type matters: 65535 x 65535 would overflow int. For 8 bits, colour 64 under
        // alpha 128 gives (64 x 255 + 64) / 128 = 128.
        constexpr std::uint64_t kMax = std::numeric_limits<Sample>::max();
        // Rounded to nearest; a colour above its alpha is no premultiplied colour and ends at full.
        const std::uint64_t v = alpha == 0 ? 0 : std::min(kMax, (load(c) * kMax + alpha / 2) / alpha);
        store(c, static_cast<Sample>(v));
      }
    }
  }
}

}  // namespace

void unpremultiply_alpha(Raster& raster) {
  const auto channels = channel_count(raster.layout);
  if (channels != 2 && channels != 4) return;
  switch (bytes_per_sample(raster.layout)) {
    case 1: unpremultiply_samples<std::uint8_t>(raster); break;
    case 2: unpremultiply_samples<std::uint16_t>(raster); break;
    default: unpremultiply_samples<float>(raster); break;
  }
}

Raster to_8bit(Raster raster) {
  const auto sample_size = bytes_per_sample(raster.layout);
  if (sample_size == 1) return raster;
  // Indexed by channel count less one, so the order must stay 1, 2, 3, 4 channels: Rgb16 picks
  // entry 2, Rgb8.
  static constexpr PixelLayout k8bit[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
  const auto channels = channel_count(raster.layout);
  const std::size_t samples = raster.pixels.size() / sample_size;
  Raster out{raster.width, raster.height, k8bit[channels - 1], std::vector<std::uint8_t>(samples)};
  const auto* in = raster.pixels.data();
  if (sample_size == 2) {
    for (std::size_t i = 0; i < samples; ++i) {
      std::uint16_t v;
      std::memcpy(&v, in + 2 * i, 2);
      // 65535 / 255 is 257, and adding 128 rounds: 128 gives 0, 129 gives 1 and 65535 gives 255.
      out.pixels[i] = static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257);  // nearest of 255 steps
    }
  } else {
    for (std::size_t i = 0; i < samples; ++i) {
      float v;
      std::memcpy(&v, in + 4 * i, 4);
      // NaN and values outside [0, 1] end at the nearest end of the range.
      const float clamped = v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f;
      out.pixels[i] = static_cast<std::uint8_t>(std::lround(clamped * 255.0f));
    }
  }
  return out;
}

}  // namespace zv::add_offer

namespace zv::add_offer {

namespace {

// What the lossless encoder holds per pixel of the crop: the ARGB copy it is given and its own
// buffers (hash chains, backward references, the output), measured at most 21 bytes on noise
// at our effort, less on flatter pictures.
constexpr std::uint64_t kEncoderPixelBytes = 4 + 21;
// The codecs' tables and state and the encoder's fixed buffers, whatever the size: up to 3 MiB
// measured beside the rasters.
constexpr std::uint64_t kFixedWorkBytes = 4 << 20;

}  // namespace

// Takes the costliest single phase, not the sum of all. A 1000 x 1000 Rgb8 picture with no decoder
// bytes and a 500 x 500 crop needs 3000000 to decode, 3750000 to crop and 250000 x 28 = 7000000 to
// encode, so the answer is 7000000 + 4194304.
std::uint64_t step4_work_bytes(const PictureParameters& picture, std::uint32_t crop_width, std::uint32_t crop_height) {
  using Wide = unsigned __int128;  // 32-bit sides times bytes cannot overflow it
  // An 8-bit sample is one byte, so `narrow` is the pixel size after to_8bit, and it equals
  // `pixel` only for 8-bit layouts.
  const std::uint64_t pixel = bytes_per_pixel(picture.layout), narrow = channel_count(picture.layout);
  const Wide raster = Wide{picture.width} * picture.height * pixel;
  const Wide crop_pixels = Wide{std::min(crop_width, picture.width)} * std::min(crop_height, picture.height);
  const Wide crop = crop_pixels * pixel;
  const Wide most = std::max({
      raster + picture.decoder_bytes,                   // decoding
      raster + crop,                                    // the crop's copy beside the decoded picture
      crop + (pixel == narrow ? 0 : crop_pixels * narrow),  // 16-bit and float samples narrowed to 8 bits
      crop_pixels * (narrow + kEncoderPixelBytes),      // the 8-bit crop and the encoder's share
  });
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  // Compared while still 128 bits wide: a wrapped sum would look like a small need, so a result
  // too large for 64 bits becomes the maximum instead.
  return most + kFixedWorkBytes > kMost ? kMost : static_cast<std::uint64_t>(most + kFixedWorkBytes);
}

}  // namespace zv::add_offer
