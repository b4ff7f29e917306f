#pragma once
// Pictures made in memory for the image tests, the fuzz seeds and the benchmark: encoders for
// each accepted format, and headers that declare more pixels than they carry.

#include "src/add_offer/image_raster.hpp"

#include <cstdint>
#include <string>

namespace zv::add_offer::fixtures {

// A smooth pattern with distinct values per pixel and channel (alpha included).
Raster pattern(std::uint32_t width, std::uint32_t height, PixelLayout layout);

struct PngOptions {
  bool interlaced = false;
  bool palette = false;  // an 8-bit RGB raster of at most 256 colours, written with a palette
};
std::string write_png(const Raster& raster, PngOptions options = {});
// Smooth shading with sensor-like noise (RGB): harder for a lossless coder than flat patterns.
Raster photo_like(std::uint32_t width, std::uint32_t height);
std::string write_jpeg(const Raster& raster, int quality = 95);  // L8, Rgb8, or Rgba8 taken as inverted CMYK
// The JPEG with an APP1 "Exif" segment whose only tag is the orientation (1 to 8, or any
// other number to test the reader), in either byte order.
std::string with_exif_orientation(std::string jpeg, int orientation, bool big_endian = false);
struct TiffOptions {
  bool min_is_white = false;  // an L8 raster stored with 0 as white
};
std::string write_tiff(const Raster& raster, TiffOptions options = {});  // any layout
std::string write_bmp(const Raster& raster, bool top_down = false);  // Rgb8 (24 bits) or Rgba8 (32 bits)

// Headers of pictures whose pixels would need far more than 512 MiB; the pixel data is absent.
std::string huge_png_header();
std::string huge_jpeg_header();
std::string huge_tiff_header();
std::string huge_bmp_header();
std::string huge_webp_header();
// A lossless WebP header with alpha declaring `width` x `height` (1 to 16384 each); no pixel data.
std::string webp_header(std::uint32_t width, std::uint32_t height);

}  // namespace zv::add_offer::fixtures
