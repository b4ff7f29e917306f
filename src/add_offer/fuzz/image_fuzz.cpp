// One fuzz input is one uploaded file. It goes through the signature table and, for the five
// accepted formats, the header reader that counts its work, the decoder under a smaller
// allocation limit (so the run stays in memory), then the crop and the 8-bit narrowing.
// Checked: nothing crashes, leaks or reads out of bounds, and a decoded raster holds exactly
// width x height pixels of its layout.

#include "src/add_offer/image_header.hpp"
#include "src/add_offer/image_raster.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace zv::add_offer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto format = sniff_format(bytes);
  if (!format || !is_accepted_format(*format)) return 0;
  // The header is read on the io thread, before any budget is taken.
  if (auto declared = read_declared_picture(*format, bytes)) (void)step4_work_bytes(*declared);
  auto decoded = decode_image(*format, bytes, {.allocation_limit = 8ull << 20});
  if (!decoded) return 0;
  const Raster& raster = *decoded;
  if (raster.width == 0 || raster.height == 0 ||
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
