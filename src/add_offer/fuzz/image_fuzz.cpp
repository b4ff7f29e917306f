// One fuzz input is one uploaded file. It goes through the signature table and, for the five
// accepted formats, the decoder's header read that the work is counted from, the decode under a
// smaller allocation limit (so the run stays in memory), then the crop and the 8-bit narrowing.
// Checked: nothing crashes, leaks or reads out of bounds, and a decoded raster is the picture
// its header read counted, exactly width x height pixels of its layout.

#include "src/add_offer/image_raster.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace zv::add_offer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto format = sniff_format(bytes);
  if (!format || !is_accepted_format(*format)) return 0;
  const DecodeOptions options{.allocation_limit = 8ull << 20};
  auto opened = open_picture(*format, bytes, options);
  if (!opened) return 0;
  const PictureParameters counted = opened->parameters();
  (void)step4_work_bytes(counted, counted.width / 2, counted.height / 2);
  auto decoded = std::move(*opened).decode(options);
  if (!decoded) return 0;
  const Raster& raster = *decoded;
  if (raster.width != counted.width || raster.height != counted.height || raster.layout != counted.layout ||
      raster.pixels.size() != std::size_t{raster.width} * raster.height * bytes_per_pixel(raster.layout)) {
    std::abort();
  }
  // The bottom-right quarter, as a crop that ends exactly at both edges.
  const std::uint32_t x = raster.width / 2, y = raster.height / 2;
  Raster cropped = crop_raster(raster, x, y, raster.width - x, raster.height - y);
  Raster narrow = to_8bit(std::move(cropped));
  if (!is_8bit(narrow.layout) || narrow.pixels.size() != std::size_t{narrow.width} * narrow.height * channel_count(narrow.layout)) {
    std::abort();
  }
  return 0;
}
