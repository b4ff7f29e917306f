#pragma once
// What a picture's header declares, read from a few bytes without decoding, and what decoding,
// cropping and encoding a picture of that size holds in memory: the step-4 work is admitted
// by it before any of that memory is taken.

#include "src/add_offer/image_raster.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

namespace zv::add_offer {

struct DeclaredPicture {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  // Bytes per pixel of the raster the decoder delivers; where the header leaves it open (a
  // PNG's transparency, a TIFF's reading path) the larger.
  std::uint64_t raster_pixel_bytes = 0;
  // What the decoder holds beside that raster while it decodes (a JPEG's coefficients and its
  // turned copy, stb_image's own buffer for BMP, a TIFF strip, the WebP lossless decoder's).
  std::uint64_t decoder_bytes = 0;
};

// The header of a Png, Jpeg, Tiff, WebP or Bmp file; an error where a decoder could not read it.
std::expected<DeclaredPicture, DecodeError> read_declared_picture(ImageFormat format, std::string_view bytes);

// The most that decoding, cropping to any rectangle inside and encoding the picture hold at
// once, in bytes.
std::uint64_t step4_work_bytes(const DeclaredPicture& picture);

}  // namespace zv::add_offer
