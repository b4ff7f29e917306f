// Writes the fuzz target's seed files into the folder given: small pictures of every accepted
// format and layout, the refused signatures, and headers that declare too many pixels or bytes.

#include "src/add_offer/image_fixtures.hpp"
#include "src/add_offer/image_processing.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using namespace zv::add_offer;
namespace fx = zv::add_offer::fixtures;

// Builds all seeds in memory as pairs of file name and bytes, then writes them in one loop at the
// end. Names must differ, or a later seed would overwrite an earlier one. Anything but exactly one
// argument exits with 2 before the disk is touched.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  std::vector<std::pair<std::string, std::string>> seeds;
  for (auto layout : {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8, PixelLayout::L16,
                      PixelLayout::Rgba16}) {
    // The name carries the layout's enum number, so renumbering the enum renames these files.
    const auto name = std::to_string(static_cast<int>(layout));
    // Odd sides make the fuzz target's halving uneven: 9 x 5 is cropped from (4, 2) and leaves 5 x
    // 3.
    const auto raster = fx::pattern(9, 5, layout);
    seeds.emplace_back("png_" + name, fx::write_png(raster));
    seeds.emplace_back("tiff_" + name, fx::write_tiff(raster));
  }
  seeds.emplace_back("tiff_float", fx::write_tiff(fx::pattern(6, 4, PixelLayout::Rgba32F)));
  // PNG interlacing works in 8 x 8 blocks, and 11 x 7 fills none of them evenly.
  seeds.emplace_back("png_interlaced", fx::write_png(fx::pattern(11, 7, PixelLayout::Rgb8), {.interlaced = true}));
  // JPEG codes blocks of 8 x 8, so 17 x 9 spills one pixel over in each direction.
  seeds.emplace_back("jpeg_rgb", fx::write_jpeg(fx::pattern(17, 9, PixelLayout::Rgb8), 50));
  seeds.emplace_back("jpeg_cmyk", fx::write_jpeg(fx::pattern(8, 8, PixelLayout::Rgba8), 50));
  seeds.emplace_back("tiff_min_is_white", fx::write_tiff(fx::pattern(5, 4, PixelLayout::L8), {.min_is_white = true}));
  seeds.emplace_back("jpeg_gray", fx::write_jpeg(fx::pattern(8, 8, PixelLayout::L8), 50));
  // BMP rows are padded to a multiple of four bytes: 5 pixels take 15 bytes and need one more.
  seeds.emplace_back("bmp_24", fx::write_bmp(fx::pattern(5, 3, PixelLayout::Rgb8)));
  seeds.emplace_back("bmp_32_top_down", fx::write_bmp(fx::pattern(4, 3, PixelLayout::Rgba8), true));
  // The 15 indices cover 5 x 3 pixels and stay within the three palette entries.
  seeds.emplace_back("bmp_8_palette", fx::write_palette_bmp({.width = 5, .height = 3, .bits = 8,
                                                             .palette = {{0, 0, 0}, {255, 128, 0}, {9, 9, 9}},
                                                             .indices = {0, 1, 2, 1, 0, 2, 2, 1, 0, 0, 1, 2, 2, 1, 0}}));
  // stb_image reads four entries fewer than a 12-byte header's palette holds.
  seeds.emplace_back("bmp_1_core", fx::write_palette_bmp({.width = 9, .height = 2, .bits = 1,
                                                          .palette = {{0, 0, 0}, {255, 255, 255}, {}, {}, {}, {}},
                                                          .indices = std::vector<std::uint8_t>(18, 1),
                                                          .core_header = true}));
  seeds.emplace_back("webp_rgba", *encode_webp_lossless(fx::pattern(7, 5, PixelLayout::Rgba8)));
  seeds.emplace_back("webp_rgb", *encode_webp_lossless(fx::pattern(7, 5, PixelLayout::Rgb8)));
  seeds.emplace_back("huge_png", fx::huge_png_header());
  seeds.emplace_back("huge_jpeg", fx::huge_jpeg_header());
  seeds.emplace_back("huge_tiff", fx::huge_tiff_header());
  seeds.emplace_back("huge_bmp", fx::huge_bmp_header());
  seeds.emplace_back("huge_webp", fx::huge_webp_header());
  // A few bytes declaring a gigabyte in a chunk the decoder has no use for.
  for (const char* type : {"tEXt", "eXIf"}) seeds.emplace_back(std::string("huge_chunk_") + type, fx::huge_chunk_png(type));
  seeds.emplace_back("tiff_planar_alpha", fx::write_tiff(fx::pattern(5, 4, PixelLayout::Rgba8), {.planar = true}));
  // Tiles of 16 over 20 x 17 make a 2 x 2 grid in which three tiles reach past the picture.
  // Orientation 6 is a quarter turn, which swaps width and height.
  seeds.emplace_back("tiff_tiles_associated", fx::write_tiff(fx::pattern(20, 17, PixelLayout::Rgba8),
                                                             {.tile = 16, .associated_alpha = true, .orientation = 6}));
  seeds.emplace_back("tiff_palette_turned",
                     fx::write_tiff(fx::pattern(6, 3, PixelLayout::Rgb8), {.palette = true, .orientation = 8}));
  // Files a reader of its own would count differently from the decoder, or whose decode costs
  // more than its pixels.
  seeds.emplace_back("tiff_tile_past_the_picture",
                     fx::tiff_with_one_large_tile(1024));
  // The pixel data is for 6 x 4, yet a size of 3000 x 3000 is named too. The fuzz target aborts if
  // the header read and the decode settle on different sizes.
  seeds.emplace_back("tiff_size_named_again", fx::with_tiff_size_named_again(fx::write_tiff(fx::pattern(6, 4, PixelLayout::Rgb8)), 3000, 3000));
  // Kept in a variable because the next three seeds all start from these bytes.
  const auto progressive = fx::write_progressive_jpeg(fx::pattern(16, 16, PixelLayout::Rgb8), 50);
  seeds.emplace_back("jpeg_progressive", progressive);
  // The inner call changes the frame size first, and the decoy is added to that result.
  seeds.emplace_back("jpeg_decoy_frame", fx::with_jpeg_decoy_frame(fx::with_jpeg_frame_size(progressive, 3000, 3000)));
  // Repeated scans add decoding work while the picture stays at 16 x 16.
  seeds.emplace_back("jpeg_scans_repeated", fx::with_last_scan_repeated(progressive, 40));
  seeds.emplace_back("jpeg_arithmetic", fx::write_arithmetic_jpeg(fx::pattern(16, 16, PixelLayout::Rgb8)));
  seeds.emplace_back("jpeg_in_bands", fx::write_jpeg_in_bands(fx::pattern(16, 16, PixelLayout::L8), 31));
  // Half of width 1 rounds down to 0, so the target's crop keeps the single column and the lower
  // 2048 rows.
  seeds.emplace_back("png_tall", fx::write_png(fx::pattern(1, 4096, PixelLayout::L8)));
  seeds.emplace_back("webp_groups", fx::lossless_webp_with_groups(8, 3));
  // Binary mode stops line-end translation from altering the bytes. Each stream is a temporary, so
  // its file is closed before the next one opens.
  for (const auto& [name, bytes] : seeds) std::ofstream(dir / name, std::ios::binary) << bytes;
  return 0;
}
