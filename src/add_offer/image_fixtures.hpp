#pragma once
// Pictures made in memory for the image tests, the fuzz seeds and the benchmark: encoders for
// each accepted format, and headers that declare more pixels than they carry.

#include "src/add_offer/image_raster.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::add_offer::fixtures {

// A smooth pattern with distinct values per pixel and channel (alpha included).
Raster pattern(std::uint32_t width, std::uint32_t height, PixelLayout layout);

struct PngOptions {
  bool interlaced = false;
  bool palette = false;  // an 8-bit RGB raster of at most 256 colours, written with a palette
};
std::string write_png(const Raster& raster, PngOptions options = {});
// An 8-bit RGB PNG written a row at a time, so that a picture far larger than memory wants is
// never held whole: `fill` writes row `y` (width x 3 bytes).
std::string write_png_by_rows(std::uint32_t width, std::uint32_t height,
                              const std::function<void(std::uint32_t y, std::uint8_t* row)>& fill);
// Smooth shading with sensor-like noise (RGB): harder for a lossless coder than flat patterns.
Raster photo_like(std::uint32_t width, std::uint32_t height);
std::string write_jpeg(const Raster& raster, int quality = 95);  // L8, Rgb8, or Rgba8 taken as inverted CMYK
// The same in libjpeg's standard progression of scans.
std::string write_progressive_jpeg(const Raster& raster, int quality = 95);
// Arithmetic-coded, sequential or in the standard progression.
std::string write_arithmetic_jpeg(const Raster& raster, bool progressive = true);
// An L8 raster as a progressive JPEG of 1 + `bands` scans (1 to 63): its DC coefficients, then
// one AC coefficient a scan; the coefficients past the last band are never coded.
std::string write_jpeg_in_bands(const Raster& gray, int bands);
// The JPEG with its frame header declaring `width` x `height`; the scans stay as they are.
std::string with_jpeg_frame_size(std::string jpeg, std::uint32_t width, std::uint32_t height);
// The JPEG with a decoy after its SOI: a stuffed zero (FF 00) followed by a length, which a
// reader taking it for a marker follows into a comment holding a 16 x 16 baseline frame header.
// libjpeg skips the stuffed zero as stray bytes and the comment whole.
std::string with_jpeg_decoy_frame(std::string jpeg);
// The progressive JPEG with its last scan (and the table written for it) repeated `times` more.
std::string with_last_scan_repeated(std::string jpeg, int times);
// The JPEG with an APP1 "Exif" segment whose only tag is the orientation (1 to 8, or any
// other number to test the reader), in either byte order.
std::string with_exif_orientation(std::string jpeg, int orientation, bool big_endian = false);
struct TiffOptions {
  bool min_is_white = false;      // an L8 raster stored with 0 as white
  bool planar = false;            // each channel in a plane of its own
  std::uint32_t tile = 0;         // square tiles of this side (a multiple of 16) instead of strips
  bool palette = false;           // an Rgb8 raster of at most 256 colours, written with a colour map
  bool associated_alpha = false;  // the alpha marked as multiplied into the colours (written as given)
  int orientation = 1;            // the Orientation tag; the rows are written as given
  int compression = 8;            // libtiff's number for it: Adobe Deflate unless said otherwise
};
std::string write_tiff(const Raster& raster, TiffOptions options = {});  // any layout
// The TIFF (as write_tiff writes it) with the value of a short or long tag of its first
// directory replaced, say a tile's side: the data stays as it is.
std::string with_tiff_tag(std::string tiff, std::uint16_t tag, std::uint32_t value);
// A 16 x 16 RGBA TIFF whose one tile is declared `side` x `side`, its byte count a thousandth of
// that tile (libtiff asks no more of a tile); the data is the picture's own, then zeros.
std::string tiff_with_one_large_tile(std::uint32_t side);
// The TIFF with its first directory naming its width and height twice: its own entries, then
// others of `width` x `height` after each.
std::string with_tiff_size_named_again(std::string tiff, std::uint32_t width, std::uint32_t height);
std::string write_bmp(const Raster& raster, bool top_down = false);  // Rgb8 (24 bits) or Rgba8 (32 bits)
// A palette BMP of 1, 4 or 8 bits a pixel: `indices` row by row from the top. Every bit that is
// not a pixel (the rest of a last byte, the row padding) is set, as a careless writer leaves it.
struct PaletteBmp {
  std::uint32_t width = 0, height = 0, bits = 8;
  std::vector<std::array<std::uint8_t, 3>> palette;  // RGB
  std::vector<std::uint8_t> indices;
  bool core_header = false;             // the 12-byte header with 3-byte palette entries
  std::optional<std::uint32_t> offset;  // the pixel offset field; by default where the pixels are
};
std::string write_palette_bmp(const PaletteBmp& bmp);
// What a decoder gives for it: each index looked up in the palette, as Rgb8.
Raster palette_raster(const PaletteBmp& bmp);

// A lossy WebP of an Rgb8 or Rgba8 raster.
std::string write_lossy_webp(const Raster& raster, float quality = 80);

// Headers of pictures whose pixels would need far more than 512 MiB; the pixel data is absent.
std::string huge_png_header();
// The PNG with a chunk of `type` holding `data` right after its header.
std::string with_png_chunk(std::string png, std::string_view type, std::string_view data);
// A 1 x 1 PNG whose chunk of `type` after the header declares 0x3fffffff bytes and holds 4.
std::string huge_chunk_png(std::string_view type);
std::string huge_jpeg_header();
std::string huge_tiff_header();
std::string huge_bmp_header();
std::string huge_webp_header();
// A lossless WebP header with alpha declaring `width` x `height` (1 to 16384 each); no pixel data.
std::string webp_header(std::uint32_t width, std::uint32_t height);
// A lossless WebP of 4·side x 4·side black pixels (side 1 to 256) whose entropy image, side x
// side at the finest precision, names a different group of codes at each of its pixels; every
// group is five one-symbol codes. `cache_bits` (0 to 11) sets the main image's colour cache.
std::string lossless_webp_with_groups(std::uint32_t side, std::uint32_t cache_bits = 0);
// A lossy RGBA WebP of 4·side x 4·side pixels whose alpha plane is such a lossless bitstream.
std::string lossy_webp_with_alpha_groups(std::uint32_t side);

}  // namespace zv::add_offer::fixtures
