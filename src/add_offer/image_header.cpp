#include "src/add_offer/image_header.hpp"

#include <webp/decode.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace zv::add_offer {

namespace {

// What the lossless encoder holds per pixel: the ARGB copy it is given and its own buffers
// (hash chains, backward references, the output), measured at most 21 bytes on noise at our
// effort, less on flatter pictures.
constexpr std::uint64_t kEncoderPixelBytes = 4 + 21;
// The codecs' tables, whatever the size: about 1.3 MiB measured.
constexpr std::uint64_t kFixedWorkBytes = 2 << 20;

using Wide = unsigned __int128;  // 32-bit sides times bytes cannot overflow it

std::uint64_t saturated(Wide value) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  return value > kMost ? kMost : static_cast<std::uint64_t>(value);
}

std::unexpected<DecodeError> unreadable(std::string_view what) {
  return std::unexpected(DecodeError{std::string(what)});
}

struct Bytes {
  std::string_view data;
  bool has(std::uint64_t at, std::uint64_t count) const { return at <= data.size() && count <= data.size() - at; }
  std::uint32_t u8(std::uint64_t at) const { return static_cast<unsigned char>(data[at]); }
  std::uint32_t be16(std::uint64_t at) const { return u8(at) << 8 | u8(at + 1); }
  std::uint32_t be32(std::uint64_t at) const { return be16(at) << 16 | be16(at + 2); }
  std::uint32_t le16(std::uint64_t at) const { return u8(at) | u8(at + 1) << 8; }
  std::uint32_t le32(std::uint64_t at) const { return le16(at) | le16(at + 2) << 16; }
};

// IHDR comes first; a tRNS chunk before the pixel data adds an alpha channel.
std::expected<DeclaredPicture, DecodeError> png_header(Bytes b) {
  if (!b.has(8, 25) || b.data.substr(12, 4) != "IHDR") return unreadable("PNG without a header");
  const std::uint32_t depth = b.u8(24), colour = b.u8(25);
  std::uint64_t channels = 0;
  switch (colour) {
    case 0: channels = 1; break;
    case 2: case 3: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return unreadable("PNG colour type out of range");
  }
  if (colour == 0 || colour == 2 || colour == 3) {
    bool transparent = true;  // unless the chunks before the pixels show otherwise
    for (std::uint64_t at = 8; b.has(at, 8);) {
      const std::string_view type = b.data.substr(at + 4, 4);
      if (type == "tRNS") break;
      if (type == "IDAT") {
        transparent = false;
        break;
      }
      at += std::uint64_t{12} + b.be32(at);
    }
    if (transparent) ++channels;
  }
  const std::uint64_t width = b.be32(16), pixel = channels * (depth == 16 ? 2 : 1);
  return DeclaredPicture{width, b.be32(20), pixel, 2 * width * pixel};  // two rows for interlaced passes
}

bool is_jpeg_frame(std::uint32_t marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// The frame header (SOFn) among the markers before the first scan; bytes between markers are
// skipped, as the decoder does.
std::expected<DeclaredPicture, DecodeError> jpeg_header(Bytes b) {
  std::uint64_t at = 2;
  while (true) {
    while (b.has(at, 1) && b.u8(at) != 0xff) ++at;
    while (b.has(at, 1) && b.u8(at) == 0xff) ++at;
    if (!b.has(at, 1)) return unreadable("JPEG without a frame header");
    const std::uint32_t marker = b.u8(at++);
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;
    if (marker == 0xd9 || marker == 0xda || !b.has(at, 2)) return unreadable("JPEG without a frame header");
    const std::uint32_t length = b.be16(at);
    if (is_jpeg_frame(marker)) {
      if (length < 8 || !b.has(at, 8)) return unreadable("truncated JPEG frame header");
      const std::uint64_t width = b.be16(at + 5), height = b.be16(at + 3);
      const std::uint64_t components = std::max<std::uint64_t>(b.u8(at + 7), 1);
      // Gray or RGB comes out (CMYK is turned into RGB). A progressive or multi-scan file keeps
      // every coefficient, two bytes a sample over whole blocks of up to 32 pixels, and a turned
      // picture is copied once.
      const std::uint64_t raster = components == 1 ? 1 : 3;
      const auto blocks = [](std::uint64_t side) { return (side + 31) / 32 * 32; };
      return DeclaredPicture{width, height, raster,
                             2 * components * blocks(width) * blocks(height) + width * height * raster};
    }
    at += length;
  }
}

// The first image directory's dimensions and samples. The decoder reads 8- and 16-bit gray
// and RGB and 32-bit float RGB as stored and everything else as 8-bit RGBA.
std::expected<DeclaredPicture, DecodeError> tiff_header(Bytes b) {
  if (!b.has(0, 8)) return unreadable("truncated TIFF header");
  const bool little = b.u8(0) == 'I';
  auto u16 = [&](std::uint64_t at) { return little ? b.le16(at) : b.be16(at); };
  auto u32 = [&](std::uint64_t at) { return little ? b.le32(at) : b.be32(at); };
  const std::uint64_t directory = u32(4);
  if (!b.has(directory, 2)) return unreadable("TIFF without an image directory");
  const std::uint32_t entries = u16(directory);
  std::optional<std::uint64_t> width, height;
  std::uint64_t samples = 1, bits = 1;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint64_t entry = directory + 2 + std::uint64_t{12} * i;
    if (!b.has(entry, 12)) return unreadable("truncated TIFF image directory");
    const std::uint32_t tag = u16(entry), type = u16(entry + 2), count = u32(entry + 4);
    constexpr std::uint32_t kShort = 3, kLong = 4;
    if (type != kShort && type != kLong) continue;
    // A value of four bytes or fewer is in the entry; longer lists are elsewhere: the first counts.
    std::uint64_t value_at = entry + 8;
    if ((type == kShort ? 2ull : 4ull) * count > 4) {
      value_at = u32(entry + 8);
      if (!b.has(value_at, 4)) continue;
    }
    const std::uint64_t value = type == kShort ? u16(value_at) : u32(value_at);
    switch (tag) {
      case 256: width = value; break;
      case 257: height = value; break;
      case 258: bits = value; break;
      case 277: samples = value; break;
      default: break;
    }
  }
  if (!width || !height) return unreadable("TIFF file without dimensions");
  const std::uint64_t stored = samples * ((bits + 7) / 8);
  const std::uint64_t direct = samples <= 4 && (bits == 8 || bits == 16 || bits == 32) ? stored : 0;
  // A strip may hold the whole picture, beside the compressed bytes read for it.
  return DeclaredPicture{*width, *height, std::max<std::uint64_t>(4, direct), saturated(Wide{*width} * *height * stored + b.data.size())};
}

std::expected<DeclaredPicture, DecodeError> webp_header(Bytes b) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(b.data.data()), b.data.size(), &features) != VP8_STATUS_OK)
    return unreadable("not a readable WebP file");
  const auto width = static_cast<std::uint64_t>(std::max(features.width, 0));
  const auto height = static_cast<std::uint64_t>(std::max(features.height, 0));
  // The lossless decoder keeps the whole picture as ARGB words of its own.
  return DeclaredPicture{width, height, features.has_alpha ? 4ull : 3ull, 4 * width * height};
}

// stb_image decodes into a buffer of its own, which is then copied.
std::expected<DeclaredPicture, DecodeError> bmp_header(Bytes b) {
  if (!b.has(0, 26)) return unreadable("truncated BMP header");
  const std::uint32_t header_size = b.le32(14);
  std::int64_t width, height;
  if (header_size == 12) {
    width = b.le16(18);
    height = b.le16(20);
  } else {
    width = static_cast<std::int32_t>(b.le32(18));
    height = static_cast<std::int32_t>(b.le32(22));
  }
  if (width <= 0 || height == 0) return unreadable("BMP dimensions out of range");
  const auto rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
  return DeclaredPicture{static_cast<std::uint64_t>(width), rows, 4, saturated(Wide{4} * static_cast<std::uint64_t>(width) * rows)};
}

}  // namespace

std::expected<DeclaredPicture, DecodeError> read_declared_picture(ImageFormat format, std::string_view bytes) {
  const Bytes b{bytes};
  switch (format) {
    case ImageFormat::Png: return png_header(b);
    case ImageFormat::Jpeg: return jpeg_header(b);
    case ImageFormat::Tiff: return tiff_header(b);
    case ImageFormat::WebP: return webp_header(b);
    case ImageFormat::Bmp: return bmp_header(b);
    default: return unreadable("no decoder for this format");
  }
}

std::uint64_t step4_work_bytes(const DeclaredPicture& picture) {
  const Wide pixels = Wide{picture.width} * picture.height;
  const Wide raster = pixels * picture.raster_pixel_bytes;
  const Wide narrowed = pixels * std::min<std::uint64_t>(picture.raster_pixel_bytes, 4);
  const Wide most = std::max({
      raster + picture.decoder_bytes,  // decoding
      2 * raster,                      // the crop's copy beside the decoded picture
      raster + narrowed,               // 16-bit and float samples narrowed to 8 bits
      narrowed + pixels * kEncoderPixelBytes,
  });
  return saturated(most + kFixedWorkBytes);
}

}  // namespace zv::add_offer
