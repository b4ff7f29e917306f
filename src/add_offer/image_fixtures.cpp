/*
 * Builds small picture files in memory and hands each back as a byte string. Most encoders take a
 * Raster and run it through libpng, libjpeg, libtiff or libwebp with output going to memory, while
 * BMP and some WebP, PNG and TIFF bytes are put together by hand with the big- and little-endian
 * helpers. Functions that alter a file take finished bytes and patch, insert or repeat parts by
 * offset, so they depend on the layout the writers here produce. The huge headers claim large
 * sizes but carry little or no pixel data. No state outlives a call, so equal arguments give equal
 * pixels from the two generators.
 */
#include "src/add_offer/image_fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

namespace zv::add_offer::fixtures {

namespace {

// Keeps the low 16 bits of v, high byte first, and drops the rest, so 0x1234 becomes 12 34 and
// 65536 becomes 00 00.
void put16be(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void put32be(std::string& out, std::uint32_t v) {
  put16be(out, v >> 16);
  put16be(out, v & 0xffff);
}
void put16le(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}
// Low half first, then low byte first within each half: 0x00010002 becomes 02 00 01 00.
void put32le(std::string& out, std::uint32_t v) {
  put16le(out, v & 0xffff);
  put16le(out, v >> 16);
}

// libpng calls this for each piece of output. The io pointer is the string given to
// png_set_write_fn, which has to stay alive until the last write.
void png_append(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}
// Passed as an empty function because libpng falls back to its stdio flush when given null, and
// the target here is no FILE.
void png_no_flush(png_structp) {}

}  // namespace

// Each sample follows from its position alone, so a decoded picture can be compared with a fresh
// call. At x=1, y=2, c=1 the base value is 7 + 26 + 61 + 2 = 96.
Raster pattern(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  Raster raster{width, height, layout, std::vector<std::uint8_t>(std::size_t{width} * height * bytes_per_pixel(layout))};
  const auto channels = channel_count(layout);
  const auto sample = bytes_per_sample(layout);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < channels; ++c, ++i) {
        // The product term keeps the picture from being a plain sloping plane, and the mask folds
        // the sum back into 0 to 255.
        const std::uint32_t v8 = (x * 7 + y * 13 + c * 61 + (x * y) % 17) & 0xff;
        if (sample == 1) {
          raster.pixels[i] = static_cast<std::uint8_t>(v8);
        } else if (sample == 2) {
          // The factor 257 spreads 0..255 over 0..65535, and the added offset makes the low byte
          // differ from the high one. The 96 above gives 24672 + 2 = 24674. The cast keeps 16
          // bits, so sums past 65535 wrap.
          const std::uint16_t v = static_cast<std::uint16_t>(v8 * 257 + ((x + c) % 200));
          // i counts samples, not bytes, hence the factor. The value is copied in the machine's
          // own byte order, which the PNG and TIFF writers rely on.
          std::memcpy(&raster.pixels[i * 2], &v, 2);
        } else {
          const float v = static_cast<float>(v8) / 255.0f;
          std::memcpy(&raster.pixels[i * 4], &v, 4);
        }
      }
    }
  }
  return raster;
}

// Asks fill for one row at a time and compresses it at once, so a very large picture needs memory
// for a single row and the compressed output. The row buffer is reused: bytes fill leaves alone
// keep the previous row's values.
std::string write_png_by_rows(std::uint32_t width, std::uint32_t height,
                              const std::function<void(std::uint32_t y, std::uint8_t* row)>& fill) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here with a nonzero result, which becomes an exception.
  // It must be set before the calls that can fail.
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png fixture");
  png_set_write_fn(png, &out, png_append, png_no_flush);
  // libpng refuses sides above one million by default. png_set_IHDR checks the limits, so they are
  // raised first.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<std::uint8_t> row(std::size_t{width} * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    fill(y, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Writes the samples as they stand, or with options.palette turns them into one-byte indices. The
// palette path steps three bytes at a time, so it needs an Rgb8 raster with at most 256 different
// colours.
std::string write_png(const Raster& raster, PngOptions options) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png fixture");
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);  // any side the format allows
  // Indexed by channel count less one, so 3 channels pick entry 2, plain RGB.
  static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGB_ALPHA};
  const auto channels = channel_count(raster.layout);
  const int depth = bytes_per_sample(raster.layout) == 2 ? 16 : 8;
  std::vector<std::uint8_t> indexed;
  std::vector<png_color> colours;
  if (options.palette) {
    std::map<std::uint32_t, std::uint8_t> index;
    for (std::size_t i = 0; i < raster.pixels.size(); i += 3) {
      const std::uint32_t key = raster.pixels[i] << 16 | raster.pixels[i + 1] << 8 | raster.pixels[i + 2];
      // The proposed index is the colour count before the push below, so it matches the place the
      // colour gets in the table. A repeat keeps its first index: red, blue, red gives 0, 1, 0.
      auto [it, added] = index.try_emplace(key, static_cast<std::uint8_t>(colours.size()));
      if (added) colours.push_back({raster.pixels[i], raster.pixels[i + 1], raster.pixels[i + 2]});
      indexed.push_back(it->second);
    }
    png_set_IHDR(png, info, raster.width, raster.height, 8, PNG_COLOR_TYPE_PALETTE,
                 options.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
  } else {
    png_set_IHDR(png, info, raster.width, raster.height, depth, kTypes[channels - 1],
                 options.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
  }
  png_write_info(png, info);
  // PNG stores 16-bit samples big-endian, and the swap lets libpng take them from a little-endian
  // machine. It looks at the depth that png_write_info has set, so it has to come after that call.
  if (depth == 16) png_set_swap(png);
  const std::size_t row = options.palette ? raster.width : raster.width * bytes_per_pixel(raster.layout);
  const std::uint8_t* base = options.palette ? indexed.data() : raster.pixels.data();
  // Adam7 goes over the picture several times, so libpng gets pointers to all the rows together
  // instead of one row after another.
  std::vector<png_bytep> rows(raster.height);
  for (std::uint32_t y = 0; y < raster.height; ++y) rows[y] = const_cast<png_bytep>(base + y * row);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

namespace {

// Choices beyond plain sequential Huffman coding, which the defaults give. A nonzero `bands`
// replaces the scan list that `progressive` would set up.
struct JpegScript {
  bool progressive = false;
  bool arithmetic = false;
  int bands = 0;  // a gray picture's DC coefficients, then one scan per AC coefficient, 1 to `bands`
};

// The one path to libjpeg for the JPEG writers below. It takes L8, RGB, or Rgba8 whose four
// channels are used as CMYK. The standard error handler ends the process on a fatal error, so such
// errors do not arrive as exceptions.
std::string jpeg_of(const Raster& raster, int quality, JpegScript script) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = raster.width;
  info.image_height = raster.height;
  const bool cmyk = raster.layout == PixelLayout::Rgba8;
  info.input_components = static_cast<int>(channel_count(raster.layout));
  info.in_color_space = raster.layout == PixelLayout::L8 ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  // Reads in_color_space, so that must be set already. It also resets the scan list and the
  // arithmetic flag, which is why both are set further down.
  jpeg_set_defaults(&info);
  // Written with an Adobe marker; the samples are taken as stored, inverted as Photoshop does.
  if (cmyk) jpeg_set_colorspace(&info, JCS_CMYK);
  jpeg_set_quality(&info, quality, TRUE);
  if (script.progressive) jpeg_simple_progression(&info);
  std::vector<jpeg_scan_info> bands(script.bands + 1);
  // One component, number 0, with first and last coefficient both k and full precision. With bands
  // = 2 the scans carry coefficients 0, 1 and 2, and the higher ones are not sent. The limit is
  // 63, the last coefficient of a block.
  for (int k = 0; k <= script.bands; ++k) bands[k] = {1, {0}, k, k, 0, 0};
  if (script.bands > 0) {
    // libjpeg keeps the pointer and reads the list again as it starts each scan, so the vector
    // must live until jpeg_finish_compress.
    info.scan_info = bands.data();
    info.num_scans = script.bands + 1;
  }
  info.arith_code = script.arithmetic;
  jpeg_start_compress(&info, TRUE);
  const std::size_t row = raster.width * static_cast<std::size_t>(info.input_components);
  // jpeg_write_scanlines moves next_scanline forward, which both picks the next row and ends the
  // loop.
  while (info.next_scanline < info.image_height) {
    JSAMPROW r = const_cast<JSAMPROW>(raster.pixels.data() + info.next_scanline * row);
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Buffer and size are final only after jpeg_finish_compress. libjpeg allocated the buffer with
  // malloc, and freeing it is left to the caller.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace

std::string write_jpeg(const Raster& raster, int quality) { return jpeg_of(raster, quality, {}); }
std::string write_progressive_jpeg(const Raster& raster, int quality) {
  return jpeg_of(raster, quality, {.progressive = true});
}
std::string write_arithmetic_jpeg(const Raster& raster, bool progressive) {
  return jpeg_of(raster, 95, {.progressive = progressive, .arithmetic = true});
}
// The script names component 0 alone, so the raster must have a single channel: libjpeg rejects a
// script that leaves a component without DC data.
std::string write_jpeg_in_bands(const Raster& gray, int bands) { return jpeg_of(gray, 95, {.bands = bands}); }

// Changes the size the header claims and leaves the coded data alone, so the two no longer agree.
// The search goes byte by byte, so call this before with_jpeg_decoy_frame, whose decoy would be
// found first. Sides must fit 16 bits.
std::string with_jpeg_frame_size(std::string jpeg, std::uint32_t width, std::uint32_t height) {
  // Starts after the two bytes of SOI.
  std::size_t sof = 2;
  // The first of SOF0, SOF1, SOF2 or their arithmetic-coded SOF9 and SOF10 (fixtures hold no other).
  const auto is_frame = [](unsigned char m) { return m == 0xc0 || m == 0xc1 || m == 0xc2 || m == 0xc9 || m == 0xca; };
  while (sof + 9 < jpeg.size() && !(jpeg[sof] == '\xff' && is_frame(static_cast<unsigned char>(jpeg[sof + 1])))) ++sof;
  if (sof + 9 >= jpeg.size()) throw std::runtime_error("jpeg fixture without a frame header");
  // Marker, length (2), precision (1), height (2), width (2).
  std::string size;
  put16be(size, height);
  put16be(size, width);
  // Offset 5 is 2 + 2 + 1. Four bytes replace four, so nothing after them moves.
  jpeg.replace(sof + 5, 4, size);
  return jpeg;
}

// Puts a frame header where a decoder does not look for one: inside a comment segment, with stray
// bytes before it. The explicit lengths on the literals are needed because they contain zero
// bytes, which would otherwise end the strings.
std::string with_jpeg_decoy_frame(std::string jpeg) {
  // From the zero a marker reader would take 8 as a length and land on the decoy's own marker.
  std::string decoy("\xff\x00\x00\x08", 4);
  const std::string frame("\xff\xc0\x00\x11\x08\x00\x10\x00\x10\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 19);
  decoy += "\xff\xfe";
  // The length counts itself, the two letters and the frame: 2 + 2 + 19 = 23, so a reader that
  // honours the comment skips the frame entirely.
  put16be(decoy, static_cast<std::uint32_t>(2 + 2 + frame.size()));
  // The two letters put the frame at byte 10 of the decoy. That is where a length of 8, counted
  // from byte 2, leads.
  decoy += "zv" + frame;
  jpeg.insert(2, decoy);
  return jpeg;
}

// Copies the stretch from the last scan, or the Huffman table before it, up to the end marker, and
// inserts it `times` more times ahead of that marker. Zero times leaves the file as it was. Coded
// data writes a 0xff byte as ff 00, so the marker searches do not stop inside it.
std::string with_last_scan_repeated(std::string jpeg, int times) {
  const auto end = jpeg.rfind("\xff\xd9", std::string::npos, 2);
  const auto scan = jpeg.rfind("\xff\xda", end, 2);
  const auto previous = jpeg.rfind("\xff\xda", scan - 1, 2);
  const auto table = jpeg.rfind("\xff\xc4", scan, 2);
  if (end == std::string::npos || scan == std::string::npos) throw std::runtime_error("jpeg fixture without scans");
  // A table counts as the last scan's own only if it lies after the scan before. An older one
  // belongs to an earlier scan, and starting there would copy that scan too.
  const auto from = table != std::string::npos && (previous == std::string::npos || table > previous) ? table : scan;
  const std::string last = jpeg.substr(from, end - from);
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += last;
  jpeg.insert(end, repeated);
  return jpeg;
}

// Adds an APP1 segment holding the smallest TIFF structure with one entry. The orientation is not
// checked, so values outside 1 to 8 can be written as well.
std::string with_exif_orientation(std::string jpeg, int orientation, bool big_endian) {
  const auto put16 = big_endian ? put16be : put16le;
  const auto put32 = big_endian ? put32be : put32le;
  std::string tiff = big_endian ? "MM" : "II";
  put16(tiff, 42);
  put32(tiff, 8);  // the first directory follows the header
  put16(tiff, 1);  // one entry: the orientation, a SHORT held in the value field
  put16(tiff, 0x0112);
  put16(tiff, 3);
  put32(tiff, 1);
  // A SHORT fills the first two bytes of the four-byte value field in both byte orders, so the
  // padding comes after it.
  put16(tiff, static_cast<std::uint32_t>(orientation));
  put16(tiff, 0);
  put32(tiff, 0);  // no further directory
  std::string segment = "\xff\xe1";
  const std::string exif("Exif\0\0", 6);
  // JPEG lengths are big-endian whatever order the TIFF part uses. Here it is 2 + 6 + 26 = 34.
  put16be(segment, static_cast<std::uint32_t>(2 + exif.size() + tiff.size()));
  segment += exif + tiff;
  jpeg.insert(2, segment);  // right after SOI
  return jpeg;
}

namespace {

// A file in memory for libtiff, reached through the handle the callbacks get. pos may lie past the
// end: reads then give nothing and a write fills the gap with zeros.
struct TiffOutput {
  std::string bytes;
  std::uint64_t pos = 0;
};
tmsize_t tiff_read(thandle_t h, void* out, tmsize_t n) {
  auto* o = static_cast<TiffOutput*>(h);
  const auto count = std::min<std::uint64_t>(n, o->pos < o->bytes.size() ? o->bytes.size() - o->pos : 0);
  std::memcpy(out, o->bytes.data() + o->pos, count);
  o->pos += count;
  return static_cast<tmsize_t>(count);
}
// Grows the string only when the write passes its end. Otherwise it overwrites in place, which
// libtiff needs to fill in the header's directory offset later.
tmsize_t tiff_write(thandle_t h, void* in, tmsize_t n) {
  auto* o = static_cast<TiffOutput*>(h);
  if (o->pos + n > o->bytes.size()) o->bytes.resize(o->pos + n);
  std::memcpy(o->bytes.data() + o->pos, in, n);
  o->pos += n;
  return n;
}
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* o = static_cast<TiffOutput*>(h);
  // off is unsigned, so a move backwards arrives as a very large number and the addition wraps
  // round to the right position.
  o->pos = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? o->pos : o->bytes.size()) + off;
  return o->pos;
}
// Nothing to release, since the bytes belong to the TiffOutput in write_tiff.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffOutput*>(h)->bytes.size(); }
// Zero says that no mapping is available, so libtiff uses the read and seek callbacks.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

}  // namespace

// First arranges the samples into planes and sets the tags, then writes each plane as strips or
// tiles. The palette option needs an Rgb8 raster with at most 256 colours. Width and height must
// not be zero, as the plane size is divided by the pixel count.
std::string write_tiff(const Raster& raster, TiffOptions options) {
  TiffOutput output;
  // Without a byte order in the mode, libtiff writes in the machine's own order. The tag-patching
  // functions below accept little-endian files only.
  TIFF* tiff = TIFFClientOpen("fixture", "wm", &output, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                              tiff_map, tiff_unmap);
  if (!tiff) throw std::runtime_error("tiff fixture");
  const auto channels = channel_count(raster.layout);
  const auto sample = bytes_per_sample(raster.layout);
  const std::size_t pixels = std::size_t{raster.width} * raster.height;
  // What is written: one plane of whole pixels, a plane per channel, or one of palette indices.
  std::vector<std::vector<std::uint8_t>> planes;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, raster.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, raster.height);
  if (options.palette) {
    std::map<std::uint32_t, std::uint8_t> index;
    std::vector<std::uint16_t> map[3];
    // libtiff reads 256 entries per channel for 8-bit indices, however few colours there are.
    for (auto& m : map) m.assign(256, 0);
    planes.emplace_back();
    for (std::size_t i = 0; i < raster.pixels.size(); i += 3) {
      const std::uint32_t key = raster.pixels[i] << 16 | raster.pixels[i + 1] << 8 | raster.pixels[i + 2];
      auto [it, added] = index.try_emplace(key, static_cast<std::uint8_t>(index.size()));
      // Runs for a new colour only. TIFF colour maps hold 16-bit values, so 255 becomes 65535.
      for (int c = 0; c < 3 && added; ++c) map[c][it->second] = static_cast<std::uint16_t>(raster.pixels[i + c] * 257);
      planes[0].push_back(it->second);
    }
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t{1});
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, std::uint16_t{8});
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tiff, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  } else {
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(channels));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(sample * 8));
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, sample == 4 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 channels >= 3 ? PHOTOMETRIC_RGB : options.min_is_white ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    if (channels == 2 || channels == 4) {
      // The option changes the label only; the colour samples are not multiplied by alpha here.
      const std::uint16_t extra = options.associated_alpha ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (options.planar) {
      for (std::size_t c = 0; c < channels; ++c) {
        auto& plane = planes.emplace_back(pixels * sample);
        for (std::size_t i = 0; i < pixels; ++i) {
          // Gathers channel c of pixel i. For 8-bit RGB, pixel 2 and channel 1 come from byte 2 *
          // 3 + 1 = 7.
          std::memcpy(&plane[i * sample], &raster.pixels[(i * channels + c) * sample], sample);
        }
      }
    } else {
      planes.push_back(raster.pixels);
    }
  }
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, options.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(options.compression));
  // A tag only: the rows are still written in the raster's order.
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(options.orientation));
  // Zero means strips. A tile side has to be a multiple of 16, or libtiff refuses the tag.
  if (options.tile != 0) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, options.tile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, options.tile);
  } else {
    // JPEG strips hold whole rows of blocks.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, options.compression == COMPRESSION_JPEG ? 16u : 4u);
  }
  for (std::size_t p = 0; p < planes.size(); ++p) {
    // Bytes per pixel within this plane: 4 for interleaved 8-bit RGBA, 1 for palette indices or a
    // single 8-bit channel.
    const std::size_t pixel = planes[p].size() / pixels;
    const std::size_t row = raster.width * pixel;
    const auto plane_index = static_cast<std::uint16_t>(p);
    if (options.tile == 0) {
      for (std::uint32_t y = 0; y < raster.height; ++y) TIFFWriteScanline(tiff, planes[p].data() + y * row, y, plane_index);
      continue;
    }
    // Tiles past the picture's edge are padded with zeros.
    std::vector<std::uint8_t> tile(std::size_t{options.tile} * options.tile * pixel);
    for (std::uint32_t ty = 0; ty < raster.height; ty += options.tile) {
      for (std::uint32_t tx = 0; tx < raster.width; tx += options.tile) {
        // The buffer serves one tile after another, so without this an edge tile would carry
        // pixels of the tile before it.
        std::fill(tile.begin(), tile.end(), 0);
        for (std::uint32_t y = ty; y < std::min(ty + options.tile, raster.height); ++y) {
          // Clips the copy at the right edge: with a width of 20 and tiles of 16, the second tile
          // takes 4 pixels per row.
          const std::size_t n = (std::min(tx + options.tile, raster.width) - tx) * pixel;
          std::memcpy(&tile[(y - ty) * options.tile * pixel], planes[p].data() + y * row + tx * pixel, n);
        }
        TIFFWriteTile(tiff, tile.data(), tx, ty, 0, plane_index);
      }
    }
  }
  // Closing writes out the directory, so the bytes are complete only after this.
  TIFFClose(tiff);
  return output.bytes;
}

namespace {

// The entries of the first directory of a little-endian TIFF: where each starts.
std::vector<std::size_t> tiff_entries(const std::string& tiff) {
  // The casts to unsigned char keep bytes from 0x80 up from becoming negative and filling the high
  // bits.
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(tiff[at]) | static_cast<unsigned char>(tiff[at + 1]) << 8); };
  if (tiff.substr(0, 2) != "II") throw std::runtime_error("tiff fixture not little-endian");
  const std::size_t directory = u16(4) | u16(6) << 16;
  std::vector<std::size_t> entries;
  // Entries are 12 bytes each and follow a two-byte count. A directory at 8 has them at 10, 22, 34
  // and so on.
  for (std::uint32_t i = 0; i < u16(directory); ++i) entries.push_back(directory + 2 + 12 * i);
  return entries;
}

std::uint32_t tiff_tag_at(const std::string& tiff, std::size_t entry) {
  return static_cast<unsigned char>(tiff[entry]) | static_cast<unsigned char>(tiff[entry + 1]) << 8;
}

}  // namespace

// Overwrites the value of the first entry with this tag, in place. It suits entries holding a
// single value; with more, the field may be an offset to them. A SHORT takes the low 16 bits of
// value, and a tag that is absent throws.
std::string with_tiff_tag(std::string tiff, std::uint16_t tag, std::uint32_t value) {
  for (const auto entry : tiff_entries(tiff)) {
    if (tiff_tag_at(tiff, entry) != tag) continue;
    const bool is_short = tiff[entry + 2] == 3;
    std::string field;
    if (is_short) {
      put16le(field, value);
      put16le(field, 0);
    } else {
      put32le(field, value);
    }
    tiff.replace(entry + 8, 4, field);
    return tiff;
  }
  throw std::runtime_error("tiff fixture without the tag");
}

// Writes a real 16 x 16 picture of one tile, then makes the directory claim a tile of side x side.
// The picture's own width and height stay 16.
std::string tiff_with_one_large_tile(std::uint32_t side) {
  // A thousandth of the tile's raw RGBA size: side 10000 gives 400000. From side 32768 the product
  // passes 32 bits, hence the wider type.
  const std::uint32_t bytes = static_cast<std::uint32_t>(std::uint64_t{side} * side * 4 / 1000);
  std::string tiff = write_tiff(pattern(16, 16, PixelLayout::Rgba8), {.tile = 16});
  tiff = with_tiff_tag(with_tiff_tag(with_tiff_tag(tiff, 322, side), 323, side), 325, bytes);
  // Adds as many zeros as the new byte count, so the claimed tile data lies within the file.
  return tiff + std::string(bytes, '\0');
}

// Writes a second directory in which the width and height entries each come twice, first the old
// value and then the given one. The pairs stay side by side, which keeps the tags in rising order.
// Both tags must be present, since the count is raised by exactly two.
std::string with_tiff_size_named_again(std::string tiff, std::uint32_t width, std::uint32_t height) {
  const auto entries = tiff_entries(tiff);
  std::string directory;
  put16le(directory, static_cast<std::uint32_t>(entries.size() + 2));
  for (const auto entry : entries) {
    directory += tiff.substr(entry, 12);
    const auto tag = tiff_tag_at(tiff, entry);
    if (tag != 256 && tag != 257) continue;
    put16le(directory, tag);
    put16le(directory, 4);  // LONG
    put32le(directory, 1);
    put32le(directory, tag == 256 ? width : height);
  }
  put32le(directory, 0);
  // The new directory goes at the end, on a word boundary; the values it points at stay.
  tiff.resize((tiff.size() + 1) / 2 * 2);
  std::string offset;
  put32le(offset, static_cast<std::uint32_t>(tiff.size()));
  // Points the header at the new directory. The old one stays in place as unreferenced bytes, so
  // offsets held in the copied entries remain right.
  tiff.replace(4, 4, offset);
  return tiff + directory;
}

// Takes Rgba8 as 32 bits per pixel and anything else as three 8-bit channels. The pixels follow 14
// bytes of file header and 40 of picture header, hence the 54.
std::string write_bmp(const Raster& raster, bool top_down) {
  const std::uint32_t bits = raster.layout == PixelLayout::Rgba8 ? 32 : 24;
  // Rows are padded to four bytes: 3 pixels of 24 bits give (72 + 31) / 32 * 4 = 12 bytes for 9
  // bytes of colour.
  const std::uint32_t stride = (raster.width * bits + 31) / 32 * 4;
  std::string out = "BM";
  put32le(out, 54 + stride * raster.height);
  put32le(out, 0);
  put32le(out, 54);
  put32le(out, 40);
  put32le(out, raster.width);
  // A negative height marks a picture stored top row first; 2 is written as 0xfffffffe.
  put32le(out, top_down ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(raster.height)) : raster.height);
  put16le(out, 1);
  put16le(out, bits);
  // Compression, data size, two resolutions and two colour counts, where zero means uncompressed
  // or unspecified.
  for (int i = 0; i < 6; ++i) put32le(out, 0);
  const std::size_t channels = bits / 8;
  for (std::uint32_t r = 0; r < raster.height; ++r) {
    const std::uint32_t y = top_down ? r : raster.height - 1 - r;
    const std::uint8_t* px = raster.pixels.data() + std::size_t{y} * raster.width * channels;
    std::string line;
    for (std::uint32_t x = 0; x < raster.width; ++x) {
      // BMP stores blue, green, red, the reverse of the raster.
      line.push_back(static_cast<char>(px[x * channels + 2]));
      line.push_back(static_cast<char>(px[x * channels + 1]));
      line.push_back(static_cast<char>(px[x * channels + 0]));
      if (channels == 4) line.push_back(static_cast<char>(px[x * channels + 3]));
    }
    line.resize(stride, '\0');
    out += line;
  }
  return out;
}

// Writes either the old 12-byte header, with 16-bit sides and three-byte colours, or the 40-byte
// one with four-byte colours. The bit depth must divide 8, since pixels are packed into whole
// bytes.
std::string write_palette_bmp(const PaletteBmp& bmp) {
  const std::uint32_t header_size = bmp.core_header ? 12 : 40;
  const std::uint32_t entry_size = bmp.core_header ? 3 : 4;
  const std::uint32_t stride = (bmp.width * bmp.bits + 31) / 32 * 4;
  // Two colours put the pixels at 14 + 12 + 6 = 32 with the short header and at 14 + 40 + 8 = 62
  // with the long one.
  const auto pixels_at = static_cast<std::uint32_t>(14 + header_size + entry_size * bmp.palette.size());
  std::string out = "BM";
  put32le(out, pixels_at + stride * bmp.height);
  put32le(out, 0);
  // A given offset changes only what the header says; the pixels still follow the palette
  // directly.
  put32le(out, bmp.offset.value_or(pixels_at));
  put32le(out, header_size);
  if (bmp.core_header) {
    put16le(out, bmp.width);
    put16le(out, bmp.height);
    put16le(out, 1);
    put16le(out, bmp.bits);
  } else {
    put32le(out, bmp.width);
    put32le(out, bmp.height);
    put16le(out, 1);
    put16le(out, bmp.bits);
    put32le(out, 0);  // no compression
    put32le(out, 0);
    put32le(out, 0);
    put32le(out, 0);
    // States the palette's length, which can be less than the bit depth allows. The short header
    // has no field for it.
    put32le(out, static_cast<std::uint32_t>(bmp.palette.size()));
    put32le(out, 0);
  }
  for (const auto& [r, g, b] : bmp.palette) {
    out += {static_cast<char>(b), static_cast<char>(g), static_cast<char>(r)};
    if (!bmp.core_header) out.push_back('\0');
  }
  const std::uint32_t per_byte = 8 / bmp.bits;
  for (std::uint32_t r = 0; r < bmp.height; ++r) {
    const std::uint32_t y = bmp.height - 1 - r;  // bottom row first
    // Starts with all bits set, so the padding after the last pixel is ones and differs from index
    // 0.
    std::string line(stride, '\xff');
    for (std::uint32_t x = 0; x < bmp.width; ++x) {
      // The leftmost pixel takes the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1 by 0.
      // The mask cuts off index bits beyond the depth.
      const std::uint32_t shift = bmp.bits * (per_byte - 1 - x % per_byte);
      const std::uint32_t mask = ((1u << bmp.bits) - 1) << shift;
      auto& byte = reinterpret_cast<unsigned char&>(line[x / per_byte]);
      byte = static_cast<unsigned char>((byte & ~mask) | ((bmp.indices[std::size_t{y} * bmp.width + x] << shift) & mask));
    }
    out += line;
  }
  return out;
}

// The picture a decoder should get from write_palette_bmp, top row first like the indices. An
// index outside the palette throws here, while the writer stores it unchecked.
Raster palette_raster(const PaletteBmp& bmp) {
  Raster out{bmp.width, bmp.height, PixelLayout::Rgb8, {}};
  out.pixels.reserve(bmp.indices.size() * 3);
  for (auto index : bmp.indices) {
    const auto& colour = bmp.palette.at(index);
    out.pixels.insert(out.pixels.end(), colour.begin(), colour.end());
  }
  return out;
}

namespace {

void put_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put32be(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  // The checksum covers type and data but not the length, which is why those two are joined in
  // body first.
  put32be(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// The signature and an 8-bit RGBA header.
std::string png_start(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  put32be(ihdr, width);
  put32be(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  put_png_chunk(out, "IHDR", ihdr);
  return out;
}

}  // namespace

// Claims 20000 x 20000 RGBA, 1.6 billion bytes once decoded, in a file that ends right after the
// name of its first data chunk.
std::string huge_png_header() {
  std::string out = png_start(20000, 20000);
  put32be(out, 64);
  out += "IDAT";  // its data would follow
  return out;
}

std::string with_png_chunk(std::string png, std::string_view type, std::string_view data) {
  std::string chunk;
  put_png_chunk(chunk, type, data);
  // IHDR takes 4 bytes of length, 4 of type, 13 of data and 4 of checksum, so the insertion point
  // is byte 33.
  png.insert(8 + 25, chunk);  // after the signature and IHDR
  return png;
}

// The chunk claims about a billion bytes, but four follow and the file stops without a checksum.
std::string huge_chunk_png(std::string_view type) {
  std::string out = png_start(1, 1);
  put32be(out, 0x3fffffff);
  out += type;
  out += "abcd";
  return out;
}

std::string huge_jpeg_header() {
  const std::string big = with_jpeg_frame_size(write_jpeg(pattern(8, 8, PixelLayout::Rgb8)), 60000, 60000);
  const auto sos = big.find("\xff\xda", 2, 2);
  // For three components the marker and scan header take 14 bytes, which leaves 6 bytes of coded
  // data.
  return big.substr(0, sos + 20);  // the scan header and a few bytes of it
}

std::string huge_tiff_header() {
  std::string out = "II";
  put16le(out, 42);
  put32le(out, 8);
  const std::uint16_t kEntries = 8;
  put16le(out, kEntries);
  // Writing value as 32 bits also suits a SHORT, because in little-endian order its two bytes come
  // first.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    put16le(out, tag);
    put16le(out, type);
    put32le(out, count);
    put32le(out, value);
  };
  // The bit depths do not fit the value field, so they follow the directory at 8 + 2 + 96 + 4 =
  // 110. The strip is said to start at 116, which is where the file ends. kEntries must match the
  // number of entry calls.
  const std::uint32_t bits_at = 8 + 2 + kEntries * 12 + 4;
  entry(256, 4, 1, 30000);             // width
  entry(257, 4, 1, 30000);             // height
  entry(258, 3, 3, bits_at);           // bits per sample: 8, 8, 8
  entry(259, 3, 1, 1);                 // no compression
  entry(262, 3, 1, 2);                 // RGB
  entry(273, 4, 1, bits_at + 6);       // strip offset
  entry(277, 3, 1, 3);                 // samples per pixel
  entry(279, 4, 1, 0xfffffff0u);      // strip byte count
  put32le(out, 0);
  put16le(out, 8);
  put16le(out, 8);
  put16le(out, 8);
  return out;
}

// 54 bytes that promise 1.2 billion bytes of pixels.
std::string huge_bmp_header() {
  std::string out = "BM";
  put32le(out, 0);
  put32le(out, 0);
  put32le(out, 54);
  put32le(out, 40);
  put32le(out, 20000);
  put32le(out, 20000);
  put16le(out, 1);
  put16le(out, 24);
  for (int i = 0; i < 6; ++i) put32le(out, 0);
  return out;
}

// 16383 is the largest side libwebp encodes.
std::string huge_webp_header() { return webp_header(16383, 16383); }

std::string webp_header(std::uint32_t width, std::uint32_t height) {
  // VP8L: signature 0x2f, then 14 bits of width - 1, 14 of height - 1, alpha, 3 bits version.
  const std::uint32_t bits = (width - 1) | (height - 1) << 14 | 1u << 28;
  std::string chunk = "VP8L";
  // One signature byte, four of packed bits and 16 zeros standing where the picture data would be.
  put32le(chunk, 5 + 16);
  chunk.push_back('\x2f');
  put32le(chunk, bits);
  chunk += std::string(16, '\0');
  std::string out = "RIFF";
  put32le(out, static_cast<std::uint32_t>(4 + chunk.size()));
  out += "WEBP";
  out += chunk;
  return out;
}

namespace {

// VP8L reads its bits from the least significant end of each byte.
struct BitWriter {
  std::string bytes;
  unsigned used = 0;
  // The lowest bit goes first: put(5, 3) and then put(1, 1) give the byte 0x0d.
  void put(std::uint32_t value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i, ++used) {
      if (used % 8 == 0) bytes.push_back('\0');
      if (value >> i & 1) bytes.back() = static_cast<char>(bytes.back() | 1 << (used % 8));
    }
  }
  // A Huffman code goes first bit first, from its most significant end.
  void put_code(std::uint32_t code, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) put(code >> i & 1, 1);
  }
  // A simple code of the one symbol 0: a read of it takes no bits.
  void one_symbol_code() { put(0b0001, 4); }
  // All 256 literals at 8 bits, symbol s coded as s: a code-length code whose one symbol is 8,
  // read for the first 256 symbols.
  void flat_code() {
    put(0, 1);
    put(12 - 4, 4);  // code length codes in the order 17 18 0 1 2 3 4 5 16 6 7 8
    // Position 11 in that order is length 8. As the only symbol in its code it takes no bits to
    // read, so the 256 lengths that follow need none.
    for (int i = 0; i < 12; ++i) put(i == 11 ? 1 : 0, 3);
    put(1, 1);
    put(3, 3);  // 2 + 2·3 bits of symbol count follow
    // The stored number is the count less 2. The limit matters for green, whose alphabet also has
    // length prefixes after the literals: more than 256 codes of 8 bits could not be told apart.
    put(256 - 2, 8);
  }
};

// The picture's bitstream after its header: no transform, the colour cache, an entropy image of
// side x side pixels each naming a group of its own, the groups, and pixels that take no bits.
void write_groups_stream(BitWriter& w, std::uint32_t side, std::uint32_t cache_bits) {
  if (side < 1 || side > 256 || cache_bits > 11) throw std::runtime_error("webp groups fixture");
  w.put(0, 1);  // no transform
  w.put(cache_bits != 0, 1);
  if (cache_bits != 0) w.put(cache_bits, 4);
  w.put(1, 1);  // an entropy image
  w.put(0, 3);  // of one pixel per 4 x 4 block
  w.put(0, 1);  // its own pixels without a colour cache, coded green, red, blue, alpha, distance
  // Green and red get the full codes because they carry the group number; blue, alpha and distance
  // stay at the single symbol 0.
  w.flat_code();
  w.flat_code();
  for (int i = 0; i < 3; ++i) w.one_symbol_code();
  // The group is the red and green bytes of a pixel.
  for (std::uint32_t i = 0; i < side * side; ++i) {
    // Green is read first and holds the low byte: group 300 is written as 44, then 1.
    w.put_code(i & 0xff, 8);
    w.put_code(i >> 8, 8);
  }
  // Five codes for each group at 4 bits apiece, so 65536 groups take 163840 bytes.
  for (std::uint32_t i = 0; i < side * side * 5; ++i) w.one_symbol_code();
  w.bytes.append(8, '\0');
}

// The length field leaves out the padding byte: 5 bytes of data make a chunk of 14 bytes whose
// length says 5.
std::string riff_chunk(std::string_view type, std::string_view data) {
  std::string chunk(type);
  put32le(chunk, static_cast<std::uint32_t>(data.size()));
  chunk += data;
  if (chunk.size() % 2 != 0) chunk.push_back('\0');
  return chunk;
}

std::string riff_webp(std::string_view chunks) {
  std::string out = "RIFF";
  put32le(out, static_cast<std::uint32_t>(4 + chunks.size()));
  return out + "WEBP" + std::string(chunks);
}

}  // namespace

// A bare VP8L file. The sides are four times `side`, to match the 4 x 4 blocks of the entropy
// image.
std::string lossless_webp_with_groups(std::uint32_t side, std::uint32_t cache_bits) {
  const std::uint32_t size = 4 * side;
  BitWriter w;
  w.put(0x2f, 8);
  w.put(size - 1, 14);
  w.put(size - 1, 14);
  w.put(0, 1 + 3);  // no alpha, version 0
  write_groups_stream(w, side, cache_bits);
  return riff_webp(riff_chunk("VP8L", w.bytes));
}

// Lets libwebp encode a picture with varying alpha, then swaps the contents of its alpha chunk and
// keeps the chunks around it.
std::string lossy_webp_with_alpha_groups(std::uint32_t side) {
  const std::string lossy = write_lossy_webp(pattern(4 * side, 4 * side, PixelLayout::Rgba8));
  // VP8X, ALPH, VP8: the alpha chunk's data becomes the groups, losslessly coded, unfiltered.
  const auto alph = lossy.find("ALPH");
  if (lossy.compare(12, 4, "VP8X") != 0 || alph == std::string::npos) throw std::runtime_error("webp alpha fixture");
  const auto alph_size = static_cast<unsigned char>(lossy[alph + 4]) | static_cast<unsigned char>(lossy[alph + 5]) << 8 |
                         static_cast<unsigned char>(lossy[alph + 6]) << 16 | static_cast<std::uint32_t>(static_cast<unsigned char>(lossy[alph + 7])) << 24;
  // Skips the chunk's 8-byte header and its data rounded up to an even length, to reach the next
  // chunk.
  const auto after = alph + 8 + (alph_size + 1) / 2 * 2;
  BitWriter w;
  w.put(1, 8);
  // An alpha stream has no signature or size of its own and takes the picture's, so the picture
  // above must be 4 * side as well.
  write_groups_stream(w, side, 0);
  // The first 12 bytes are left out because riff_webp writes that header again with the new total
  // size.
  return riff_webp(lossy.substr(12, alph - 12) + riff_chunk("ALPH", w.bytes) + lossy.substr(after));
}

// Rgba8 goes in with alpha and other layouts are read as RGB. libwebp returns size 0 on failure;
// on success the buffer is its own and goes back through WebPFree.
std::string write_lossy_webp(const Raster& raster, float quality) {
  std::uint8_t* out = nullptr;
  const int stride = static_cast<int>(raster.width * bytes_per_pixel(raster.layout));
  const auto w = static_cast<int>(raster.width), h = static_cast<int>(raster.height);
  const std::size_t size = raster.layout == PixelLayout::Rgba8 ? WebPEncodeRGBA(raster.pixels.data(), w, h, stride, quality, &out)
                                                               : WebPEncodeRGB(raster.pixels.data(), w, h, stride, quality, &out);
  if (size == 0) throw std::runtime_error("webp fixture");
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

// Slow waves with light noise on top, nearer to a photograph than pattern. The fixed seed and row
// order make the noise the same on each call.
Raster photo_like(std::uint32_t width, std::uint32_t height) {
  Raster raster{width, height, PixelLayout::Rgb8, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  std::uint32_t seed = 12345;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    // The top four bits, 0 to 15, shifted to -8..7. The unsigned product before it wraps at 32
    // bits by design of such generators.
    return static_cast<int>(seed >> 28) - 8;
  };
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const double v = 128 + 60 * std::sin(x / 97.0) + 40 * std::cos(y / 53.0) + 20 * std::sin((x + y) / 23.0);
      const int n = noise();
      const int samples[] = {static_cast<int>(v) + n, static_cast<int>(v * 0.8 + 30) + n, static_cast<int>(255 - v) + n};
      // The waves stay within 8 to 248, so blue can reach 7 - 8 = -1. Without the clamp the cast
      // would turn that into 255.
      for (int s : samples) raster.pixels[i++] = static_cast<std::uint8_t>(std::clamp(s, 0, 255));
    }
  }
  return raster;
}

}  // namespace zv::add_offer::fixtures
