// The decoders: libpng, libjpeg-turbo, libtiff and libwebp, and stb_image for BMP. Each reads
// the picture's header first, checks the raster against the allocation limit, and only then
// allocates it. libpng and libjpeg report errors by longjmp: the guarded sections hold no
// object with a destructor, and everything that owns memory lives in the caller's frame.

#include "src/add_offer/image_raster.hpp"

#include <fmt/format.h>

#include <csetjmp>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// The allocation limit is the bound, not the side length: no picture within it is refused here.
#define STBI_MAX_DIMENSIONS (1 << 29)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace zv::add_offer {

namespace {

std::unexpected<DecodeError> fail(std::string reason) { return std::unexpected(DecodeError{std::move(reason)}); }

std::expected<std::size_t, DecodeError> check_size(std::uint64_t width, std::uint64_t height, PixelLayout layout,
                                                   const DecodeOptions& options) {
  if (width == 0 || height == 0) return fail("picture without pixels");
  if (width > std::numeric_limits<std::uint32_t>::max() || height > std::numeric_limits<std::uint32_t>::max()) {
    return fail("picture too large");
  }
  auto size = raster_bytes_within(width, height, layout, options.allocation_limit);
  if (!size) {
    return fail(fmt::format("a {} x {} picture needs more than the allocation limit of {} bytes", width, height,
                            options.allocation_limit));
  }
  return *size;
}

std::expected<Raster, DecodeError> allocate(std::uint64_t width, std::uint64_t height, PixelLayout layout,
                                            const DecodeOptions& options) {
  auto size = check_size(width, height, layout, options);
  if (!size) return std::unexpected(std::move(size.error()));
  return Raster{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), layout,
                std::vector<std::uint8_t>(*size)};
}

// ---- PNG

struct PngInput {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos;
  char message[160];
};

void png_read_input(png_structp png, png_bytep out, png_size_t count) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (count > input->size - input->pos) png_error(png, "truncated file");
  std::memcpy(out, input->data + input->pos, count);
  input->pos += count;
}

void png_on_error(png_structp png, png_const_charp message) {
  auto* input = static_cast<PngInput*>(png_get_error_ptr(png));
  std::snprintf(input->message, sizeof input->message, "%s", message);
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

struct PngHeader {
  png_uint_32 width;
  png_uint_32 height;
  int channels;
  int bit_depth;
  int passes;
  png_size_t row_bytes;
};

bool png_read_header(png_structp png, png_infop info, PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  // Only IHDR, PLTE, tRNS, IDAT and IEND make the picture. libpng allocates (and zeroes) what
  // any other chunk declares before reading it, so a few bytes could claim a gigabyte: skip them.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  // Palette to RGB, gray below 8 bits to 8 bits, a transparent colour to an alpha channel.
  png_set_expand(png);
  if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
  header->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->channels = png_get_channels(png, info);
  header->bit_depth = png_get_bit_depth(png, info);
  header->row_bytes = png_get_rowbytes(png, info);
  return true;
}

// Interlaced pictures are read pass by pass into the same rows, which libpng combines.
bool png_read_pixels(png_structp png, const PngHeader* header, unsigned char* pixels) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < header->passes; ++pass) {
    for (png_uint_32 y = 0; y < header->height; ++y) png_read_row(png, pixels + y * header->row_bytes, nullptr);
  }
  return true;
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

std::expected<Raster, DecodeError> decode_png(std::string_view bytes, const DecodeOptions& options) {
  PngInput input{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, {}};
  PngReader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &input, png_on_error, png_on_warning);
  if (!reader.png) return fail("out of memory");
  reader.info = png_create_info_struct(reader.png);
  if (!reader.info) return fail("out of memory");
  png_set_read_fn(reader.png, &input, png_read_input);

  PngHeader header{};
  if (!png_read_header(reader.png, reader.info, &header)) return fail(input.message);
  static constexpr PixelLayout k8[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
  static constexpr PixelLayout k16[] = {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16};
  if (header.channels < 1 || header.channels > 4 || (header.bit_depth != 8 && header.bit_depth != 16)) {
    return fail("unexpected PNG sample layout");
  }
  const auto layout = (header.bit_depth == 8 ? k8 : k16)[header.channels - 1];
  auto raster = allocate(header.width, header.height, layout, options);
  if (!raster) return raster;
  if (header.row_bytes != std::size_t{header.width} * bytes_per_pixel(layout)) return fail("unexpected PNG row size");
  if (!png_read_pixels(reader.png, &header, raster->pixels.data())) return fail(input.message);
  return raster;
}

// ---- JPEG

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_on_error(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  errors->manager.format_message(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// A file that ends early would be filled with gray; it is refused instead. Other warnings
// (extra bytes between markers, common in camera files) pass.
void jpeg_on_message(j_common_ptr info, int level) {
  if (level == -1 && info->err->msg_code == JWRN_JPEG_EOF) jpeg_on_error(info);
}

struct JpegHeader {
  JDIMENSION width;
  JDIMENSION height;
  int components;
  bool cmyk;
  int orientation;
};

// The orientation (tag 0x0112) in the first image directory of an APP1 "Exif" segment's TIFF
// structure; 1 (as stored) when it is absent or cannot be read.
int exif_orientation(const unsigned char* data, std::size_t size) {
  static constexpr unsigned char kExif[] = {'E', 'x', 'i', 'f', 0, 0};
  if (size < sizeof kExif + 8 || std::memcmp(data, kExif, sizeof kExif) != 0) return 1;
  const unsigned char* tiff = data + sizeof kExif;
  const std::size_t length = size - sizeof kExif;
  bool little;
  if (tiff[0] == 'I' && tiff[1] == 'I') little = true;
  else if (tiff[0] == 'M' && tiff[1] == 'M') little = false;
  else return 1;
  const auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
  };
  const auto u32 = [&](std::size_t at) -> std::uint64_t { return little ? u16(at) | std::uint64_t{u16(at + 2)} << 16
                                                                         : std::uint64_t{u16(at)} << 16 | u16(at + 2); };
  if (u16(2) != 42) return 1;
  const std::uint64_t directory = u32(4);
  if (directory + 2 > length) return 1;
  const std::uint32_t entries = u16(directory);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint64_t entry = directory + 2 + std::uint64_t{12} * i;
    if (entry + 12 > length) return 1;
    if (u16(entry) != 0x0112) continue;
    constexpr std::uint32_t kShort = 3;
    if (u16(entry + 2) != kShort) return 1;
    const std::uint32_t value = u16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

int jpeg_orientation(const jpeg_decompress_struct* info) {
  for (jpeg_saved_marker_ptr marker = info->marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1) continue;
    if (const int orientation = exif_orientation(marker->data, marker->data_length); orientation != 1) return orientation;
  }
  return 1;
}

bool jpeg_read_header_checked(jpeg_decompress_struct* info, JpegErrors* errors, const std::string_view* bytes,
                              std::uint64_t limit, JpegHeader* header) {
  if (setjmp(errors->jump)) return false;
  jpeg_mem_src(info, reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<unsigned long>(bytes->size()));
  jpeg_save_markers(info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(info, TRUE);
  header->orientation = jpeg_orientation(info);
  header->cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  info->out_color_space = info->jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : header->cmyk ? JCS_CMYK : JCS_RGB;
  // Progressive files keep every coefficient in memory: the library's own pool has the same bound.
  info->mem->max_memory_to_use = static_cast<long>(limit);
  jpeg_calc_output_dimensions(info);
  header->width = info->output_width;
  header->height = info->output_height;
  header->components = info->output_components;
  return true;
}

bool jpeg_read_pixels(jpeg_decompress_struct* info, JpegErrors* errors, const JpegHeader* header,
                      unsigned char* pixels, unsigned char* cmyk_row) {
  if (setjmp(errors->jump)) return false;
  jpeg_start_decompress(info);
  const std::size_t row_bytes = std::size_t{header->width} * (header->cmyk ? 3 : header->components);
  while (info->output_scanline < info->output_height) {
    unsigned char* row = pixels + std::size_t{info->output_scanline} * row_bytes;
    JSAMPROW target = header->cmyk ? cmyk_row : row;
    if (jpeg_read_scanlines(info, &target, 1) != 1) return false;
    if (header->cmyk) {
      // Files with CMYK are written inverted (Adobe); each channel scales by K.
      for (JDIMENSION x = 0; x < header->width; ++x) {
        const unsigned k = cmyk_row[4 * x + 3];
        for (int c = 0; c < 3; ++c) row[3 * x + c] = static_cast<unsigned char>((cmyk_row[4 * x + c] * k + 127) / 255);
      }
    }
  }
  return true;
}

struct JpegReader {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  JpegReader() {
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpeg_on_error;
    errors.manager.emit_message = jpeg_on_message;
    jpeg_create_decompress(&info);
  }
  ~JpegReader() { jpeg_destroy_decompress(&info); }
};

std::expected<Raster, DecodeError> decode_jpeg(std::string_view bytes, const DecodeOptions& options) {
  auto reader = std::make_unique<JpegReader>();
  JpegHeader header{};
  if (!jpeg_read_header_checked(&reader->info, &reader->errors, &bytes, options.allocation_limit, &header)) {
    return fail(reader->errors.message);
  }
  PixelLayout layout;
  if (header.components == 1) {
    layout = PixelLayout::L8;
  } else if (header.components == 3 || (header.cmyk && header.components == 4)) {
    layout = PixelLayout::Rgb8;
  } else {
    return fail("unexpected JPEG components");
  }
  auto raster = allocate(header.width, header.height, layout, options);
  if (!raster) return raster;
  std::vector<unsigned char> cmyk_row(header.cmyk ? std::size_t{header.width} * 4 : 0);
  if (!jpeg_read_pixels(&reader->info, &reader->errors, &header, raster->pixels.data(), cmyk_row.data())) {
    return fail(reader->errors.message[0] ? reader->errors.message : "short read");
  }
  // Browsers show the picture turned, and the crop was made on what they showed.
  return apply_orientation(std::move(*raster), header.orientation);
}

// ---- TIFF

struct TiffInput {
  std::string_view bytes;
  std::uint64_t pos = 0;
  std::string message;
};

tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t count) {
  auto* input = static_cast<TiffInput*>(handle);
  if (count < 0 || input->pos >= input->bytes.size()) return 0;
  const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), input->bytes.size() - input->pos);
  std::memcpy(out, input->bytes.data() + input->pos, n);
  input->pos += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* input = static_cast<TiffInput*>(handle);
  std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? input->pos : input->bytes.size();
  if (offset > std::numeric_limits<std::uint64_t>::max() - base) return static_cast<toff_t>(-1);
  input->pos = base + offset;
  return input->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffInput*>(handle)->bytes.size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* input = static_cast<TiffInput*>(user);
  if (input->message.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    input->message = fmt::format("{}: {}", module ? module : "tiff", text);
  }
  return 1;
}
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// The layouts read row by row as stored; everything else goes through libtiff's RGBA reader.
std::optional<PixelLayout> tiff_direct_layout(TIFF* tiff) {
  std::uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = 0, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
  if (TIFFIsTiled(tiff) || planar != PLANARCONFIG_CONTIG) return std::nullopt;
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK && (samples == 1 || samples == 2);
  const bool rgb = photometric == PHOTOMETRIC_RGB && (samples == 3 || samples == 4);
  if (!gray && !rgb) return std::nullopt;
  if (format == SAMPLEFORMAT_UINT && bits == 8) {
    static constexpr PixelLayout k[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
    return k[samples - 1];
  }
  if (format == SAMPLEFORMAT_UINT && bits == 16) {
    static constexpr PixelLayout k[] = {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16};
    return k[samples - 1];
  }
  if (format == SAMPLEFORMAT_IEEEFP && bits == 32 && rgb) return samples == 3 ? PixelLayout::Rgb32F : PixelLayout::Rgba32F;
  return std::nullopt;
}

// Whether the first extra sample is alpha already multiplied into the colours.
bool tiff_alpha_is_associated(TIFF* tiff) {
  std::uint16_t count = 0;
  const std::uint16_t* types = nullptr;
  return TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &types) && count > 0 && types[0] == EXTRASAMPLE_ASSOCALPHA;
}

// libtiff's RGBA reader multiplies unassociated alpha into the colours and hands associated
// alpha on as stored. Marked associated, straight alpha passes unchanged too, so no colour is
// rounded through a premultiplication and back.
void tiff_mark_alpha_associated(TIFF* tiff) {
  std::uint16_t count = 0;
  const std::uint16_t* types = nullptr;
  if (!TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &types) || count == 0 || types[0] != EXTRASAMPLE_UNASSALPHA) {
    return;
  }
  std::vector<std::uint16_t> marked(types, types + count);
  marked[0] = EXTRASAMPLE_ASSOCALPHA;
  TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, count, marked.data());
}

struct TiffRgbaImage {
  TIFFRGBAImage image{};
  bool begun = false;
  ~TiffRgbaImage() {
    if (begun) TIFFRGBAImageEnd(&image);
  }
};

std::expected<Raster, DecodeError> decode_tiff(std::string_view bytes, const DecodeOptions& options) {
  TiffInput input{bytes};
  std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> open_options(TIFFOpenOptionsAlloc());
  if (!open_options) return fail("out of memory");
  TIFFOpenOptionsSetMaxSingleMemAlloc(open_options.get(), static_cast<tmsize_t>(options.allocation_limit));
  TIFFOpenOptionsSetErrorHandlerExtR(open_options.get(), tiff_on_error, &input);
  TIFFOpenOptionsSetWarningHandlerExtR(open_options.get(), tiff_on_warning, &input);
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("upload", "rm", &input, tiff_read, tiff_write, tiff_seek,
                                                           tiff_close, tiff_size, tiff_map, tiff_unmap,
                                                           open_options.get()));
  auto failed = [&](std::string_view what) { return fail(input.message.empty() ? std::string(what) : input.message); };
  if (!tiff) return failed("not a readable TIFF file");
  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height)) {
    return failed("TIFF file without dimensions");
  }
  // Both paths read the rows as stored; the picture is turned as it is shown afterwards, the
  // same way for every layout, and with straight alpha as the stored WebP has it.
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
  const bool associated = tiff_alpha_is_associated(tiff.get());
  auto shown = [&](Raster raster) {
    if (associated) unpremultiply_alpha(raster);
    return apply_orientation(std::move(raster), orientation);
  };
  if (auto layout = tiff_direct_layout(tiff.get())) {
    auto raster = allocate(width, height, *layout, options);
    if (!raster) return raster;
    const std::size_t row_bytes = std::size_t{width} * bytes_per_pixel(*layout);
    if (TIFFScanlineSize64(tiff.get()) != row_bytes) return failed("unexpected TIFF row size");
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tiff.get(), raster->pixels.data() + y * row_bytes, y, 0) < 0) return failed("short read");
    }
    return shown(std::move(*raster));
  }
  char refusal[1024] = {};
  if (!TIFFRGBAImageOK(tiff.get(), refusal)) return fail(refusal);
  auto raster = allocate(width, height, PixelLayout::Rgba8, options);
  if (!raster) return raster;
  tiff_mark_alpha_associated(tiff.get());
  TiffRgbaImage reader;
  if (!TIFFRGBAImageBegin(&reader.image, tiff.get(), 1, refusal)) return fail(refusal);
  reader.begun = true;
  // Asking for the file's own orientation makes the reader flip nothing.
  reader.image.req_orientation = orientation;
  // Each pixel lands as R, G, B, A bytes (ABGR in a little-endian word).
  static_assert(std::endian::native == std::endian::little);
  if (!TIFFRGBAImageGet(&reader.image, reinterpret_cast<std::uint32_t*>(raster->pixels.data()), width, height)) {
    return failed("short read");
  }
  return shown(std::move(*raster));
}

// ---- WebP

std::expected<Raster, DecodeError> decode_webp(std::string_view bytes, const DecodeOptions& options) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return fail("not a readable WebP file");
  if (features.has_animation) return fail("animated WebP");
  const auto layout = features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  auto raster = allocate(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                         layout, options);
  if (!raster) return raster;
  const int stride = static_cast<int>(std::size_t{raster->width} * bytes_per_pixel(layout));
  auto* out = raster->pixels.data();
  const auto size = raster->pixels.size();
  const bool ok = features.has_alpha ? WebPDecodeRGBAInto(data, bytes.size(), out, size, stride) != nullptr
                                     : WebPDecodeRGBInto(data, bytes.size(), out, size, stride) != nullptr;
  if (!ok) return fail("corrupt or truncated WebP data");
  return raster;
}

// ---- BMP

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}
std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// stb_image keeps a palette picture's colours in an uninitialised array on its stack and fills
// only the entries the file supplies: an index past them would paint stack bytes into the picture.
// The entry count as stb_image computes it; below 1 when the pixel offset lies inside the header.
std::optional<DecodeError> check_bmp_palette(std::string_view bytes, std::uint64_t offset, std::uint32_t header_size,
                                             std::uint64_t width, std::uint64_t rows, std::uint32_t bits,
                                             std::uint64_t stride) {
  const auto start = static_cast<std::int64_t>(offset);
  const std::int64_t entries =
      header_size == 12 ? (start - 38) / 3 : (start - 14 - static_cast<std::int64_t>(header_size)) / 4;
  if (entries < 1) return DecodeError{"BMP palette without entries"};
  if (entries >= std::int64_t{1} << bits) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
  const unsigned per_byte = 8 / bits;
  const unsigned mask = (1u << bits) - 1;
  for (std::uint64_t y = 0; y < rows; ++y) {
    const unsigned char* row = data + y * stride;
    for (std::uint64_t x = 0; x < width; ++x) {
      // The first pixel of a byte is in its high bits.
      const unsigned shift = bits * (per_byte - 1 - static_cast<unsigned>(x % per_byte));
      if (((row[x / per_byte] >> shift) & mask) >= entries) return DecodeError{"BMP pixel index past its palette"};
    }
  }
  return std::nullopt;
}

// stb_image reads zeros past the end of its input; an uncompressed file must hold all its rows.
std::optional<DecodeError> check_bmp(std::string_view bytes) {
  if (bytes.size() < 26) return DecodeError{"truncated BMP header"};
  const std::uint64_t offset = le32(bytes, 10);
  const std::uint32_t header_size = le32(bytes, 14);
  std::int64_t width, height;
  std::uint32_t bits, compression = 0;
  if (header_size == 12) {
    width = le16(bytes, 18);
    height = le16(bytes, 20);
    bits = le16(bytes, 24);
  } else {
    if (bytes.size() < 34) return DecodeError{"truncated BMP header"};
    width = static_cast<std::int32_t>(le32(bytes, 18));
    height = static_cast<std::int32_t>(le32(bytes, 22));
    bits = le16(bytes, 28);
    compression = le32(bytes, 30);
  }
  if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min()) {
    return DecodeError{"BMP dimensions out of range"};
  }
  if (bits == 0 || bits > 32) return DecodeError{"BMP bit count out of range"};
  // stb_image reads the field as a signed int and decodes a negative one as raw rows, past
  // the end of the file; only raw rows and bit fields are pictures here.
  if (compression != 0 && compression != 3) return DecodeError{"BMP compression not supported"};
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
  const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
  if (rows > (std::numeric_limits<std::uint64_t>::max() - offset) / stride || offset + stride * rows > bytes.size()) {
    return DecodeError{"truncated BMP pixel data"};
  }
  if (bits == 1 || bits == 4 || bits == 8) {
    return check_bmp_palette(bytes, offset, header_size, static_cast<std::uint64_t>(width), rows, bits, stride);
  }
  return std::nullopt;
}

struct StbFree {
  void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

std::expected<Raster, DecodeError> decode_bmp(std::string_view bytes, const DecodeOptions& options) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("file too large");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  int width = 0, height = 0, components = 0;
  if (!stbi_info_from_memory(data, size, &width, &height, &components)) return fail(stbi_failure_reason());
  const auto layout = components == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  const std::uint64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
  if (auto size = check_size(static_cast<std::uint32_t>(width), rows, layout, options); !size) {
    return std::unexpected(std::move(size.error()));
  }
  if (auto error = check_bmp(bytes)) return std::unexpected(*error);
  auto raster = allocate(static_cast<std::uint32_t>(width), rows, layout, options);
  if (!raster) return raster;
  int got_width = 0, got_height = 0, got_components = 0;
  std::unique_ptr<stbi_uc, StbFree> pixels(
      stbi_load_from_memory(data, size, &got_width, &got_height, &got_components, static_cast<int>(channel_count(layout))));
  if (!pixels) return fail(stbi_failure_reason());
  if (static_cast<std::uint32_t>(got_width) != raster->width || static_cast<std::uint32_t>(got_height) != raster->height) {
    return fail("BMP dimensions changed while decoding");
  }
  std::memcpy(raster->pixels.data(), pixels.get(), raster->pixels.size());
  return raster;
}

}  // namespace

std::expected<Raster, DecodeError> decode_image(ImageFormat format, std::string_view bytes, const DecodeOptions& options) {
  switch (format) {
    case ImageFormat::Png: return decode_png(bytes, options);
    case ImageFormat::Jpeg: return decode_jpeg(bytes, options);
    case ImageFormat::Tiff: return decode_tiff(bytes, options);
    case ImageFormat::WebP: return decode_webp(bytes, options);
    case ImageFormat::Bmp: return decode_bmp(bytes, options);
    default: return fail(fmt::format("no decoder for {}", format_name(format)));
  }
}

}  // namespace zv::add_offer
