// The decoders: libpng, libjpeg-turbo, libtiff and libwebp, and stb_image for BMP. Each reads
// the picture's header first, and what it will deliver and hold is counted from that read; the
// reader keeps its state and decodes from it later, after the step has been granted that much.
// libpng and libjpeg report errors by longjmp: the guarded sections hold no object with a
// destructor, and everything that owns memory lives in the reader.

#include "src/add_offer/image_raster.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <bit>
#include <chrono>
#include <ctime>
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

// The CPU time the decoding thread has spent since the decode began, against the decode's limit.
// Reading that clock is a system call: it is read at the first look and at every 64th.
class DecodeClock {
 public:
  explicit DecodeClock(std::chrono::nanoseconds limit) : limit_(limit), start_(now()) {}

  // Once past, always past.
  bool past_limit() {
    if (!past_ && looks_++ % 64 == 0) past_ = now() - start_ >= limit_;
    return past_;
  }
  bool past() const { return past_; }
  std::string reason() const {
    return fmt::format("decoding took more than its time limit of {} ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count());
  }

 private:
  static std::chrono::nanoseconds now() {
    timespec spent{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
  }
  std::chrono::nanoseconds limit_;
  std::chrono::nanoseconds start_;
  std::uint64_t looks_ = 0;
  bool past_ = false;
};

// libpng and libtiff hand out one row a call, and a call costs about what 16 pixels of it do: past
// a million calls a picture must bring that many pixels a row, or its rows cost far more than its
// pixels (a picture one pixel wide and half a billion high takes a core for half a minute).
std::optional<DecodeError> check_row_calls(std::uint64_t width, std::uint64_t height, std::uint64_t passes) {
  constexpr std::uint64_t kFreeCalls = 1 << 20, kPixelsPerCall = 16;
  const std::uint64_t calls = height * passes;
  if (calls <= kFreeCalls || calls <= width * height / kPixelsPerCall) return std::nullopt;
  return DecodeError{fmt::format("a {} x {} picture read in {} row calls", width, height, calls)};
}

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
bool png_read_pixels(png_structp png, const PngHeader* header, unsigned char* pixels, DecodeClock* clock) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < header->passes; ++pass) {
    for (png_uint_32 y = 0; y < header->height; ++y) {
      if (clock->past_limit()) return false;
      png_read_row(png, pixels + y * header->row_bytes, nullptr);
    }
  }
  return true;
}

struct PngReader final : OpenedPicture::Reader {
  PngInput input;
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngHeader header{};
  PixelLayout layout = PixelLayout::Rgb8;

  explicit PngReader(std::string_view bytes) : input{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, {}} {}
  ~PngReader() override { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }

  std::expected<Raster, DecodeError> decode(const DecodeOptions& options) override {
    auto raster = allocate(header.width, header.height, layout, options);
    if (!raster) return raster;
    if (header.row_bytes != std::size_t{header.width} * bytes_per_pixel(layout)) return fail("unexpected PNG row size");
    DecodeClock clock(options.time_limit);
    if (!png_read_pixels(png, &header, raster->pixels.data(), &clock)) {
      return fail(clock.past() ? clock.reason() : input.message);
    }
    return raster;
  }
};

// libpng's row and previous-row buffers, and zlib's window and state.
constexpr std::uint64_t kPngInflateBytes = 64 << 10;

std::expected<OpenedPicture, DecodeError> open_png(std::string_view bytes, const DecodeOptions& options) {
  auto reader = std::make_unique<PngReader>(bytes);
  reader->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader->input, png_on_error, png_on_warning);
  if (!reader->png) return fail("out of memory");
  reader->info = png_create_info_struct(reader->png);
  if (!reader->info) return fail("out of memory");
  png_set_read_fn(reader->png, &reader->input, png_read_input);

  PngHeader& header = reader->header;
  if (!png_read_header(reader->png, reader->info, &header)) return fail(reader->input.message);
  static constexpr PixelLayout k8[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
  static constexpr PixelLayout k16[] = {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16};
  if (header.channels < 1 || header.channels > 4 || (header.bit_depth != 8 && header.bit_depth != 16)) {
    return fail("unexpected PNG sample layout");
  }
  reader->layout = (header.bit_depth == 8 ? k8 : k16)[header.channels - 1];
  if (auto size = check_size(header.width, header.height, reader->layout, options); !size) {
    return std::unexpected(std::move(size.error()));
  }
  if (auto error = check_row_calls(header.width, header.height, header.passes)) return std::unexpected(*error);
  const PictureParameters parameters{header.width, header.height, reader->layout,
                                     2 * (std::uint64_t{header.row_bytes} + 64) + kPngInflateBytes};
  return OpenedPicture(parameters, std::move(reader));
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
  bool multiple_scans;  // every coefficient is kept until the last scan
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

// libjpeg only warns of scans that repeat what earlier ones gave, and walks every block again for
// each: past this many scans the file is refused, as libjpeg-turbo's own scan limit does. Its
// standard progressions have 10 scans (6 for gray); this leaves three times that.
constexpr int kMaxJpegScans = 32;

// What a scan costs, per block of each component in it: a visit (about as much as eight
// coefficients), and a step for each coefficient position of its band, which a refinement scan
// takes at every block, even one of zeros. A sequential scan decodes the whole block.
constexpr std::uint64_t kJpegBlockVisit = 8;

std::uint64_t jpeg_component_blocks(const jpeg_component_info& component) {
  const auto round_up = [](std::uint64_t n, std::uint64_t m) { return (n + m - 1) / m * m; };
  return round_up(component.width_in_blocks, component.h_samp_factor) *
         round_up(component.height_in_blocks, component.v_samp_factor);
}

std::uint64_t jpeg_scan_work(const jpeg_decompress_struct* info) {
  const std::uint64_t band = info->progressive_mode ? static_cast<std::uint64_t>(info->Se - info->Ss + 1) : DCTSIZE2;
  std::uint64_t blocks = 0;
  for (int i = 0; i < info->comps_in_scan; ++i) blocks += jpeg_component_blocks(*info->cur_comp_info[i]);
  return blocks * (band + kJpegBlockVisit);
}

// What libjpeg's standard progression of this frame costs (jpeg_simple_progression): for YCbCr,
// the luma in six scans covering 191 coefficient positions and each chroma in four covering 128;
// any other component in six covering 191. A file may cost twice that: other encoders' scripts
// (mozjpeg's among them) cost less than half again as much.
std::uint64_t jpeg_work_allowance(const jpeg_decompress_struct* info) {
  const bool ycbcr = info->num_components == 3 && info->jpeg_color_space == JCS_YCbCr;
  std::uint64_t standard = 0;
  for (int c = 0; c < info->num_components; ++c) {
    const bool chroma = ycbcr && c > 0;
    standard += jpeg_component_blocks(info->comp_info[c]) * (chroma ? 128 + 4 * kJpegBlockVisit : 191 + 6 * kJpegBlockVisit);
  }
  return 2 * standard;
}

// The decode's progress, looked at by libjpeg's progress monitor before each row of blocks it
// reads and each row of pixels it delivers: every scan is counted as it begins, before its data
// is decoded, and the decode ends past the scan limit, the allowance or the time limit.
struct JpegProgress {
  jpeg_progress_mgr manager{};  // first: libjpeg hands the monitor a pointer to it
  std::uint64_t allowance = 0;
  std::uint64_t work = 0;
  int counted_scans = 0;
  std::optional<DecodeClock> clock;  // from the start of the decode
};

// Nothing with a destructor may be alive here: the refusal leaves by longjmp.
[[noreturn, gnu::format(printf, 2, 3)]] void jpeg_refuse(j_common_ptr common, const char* format, ...) {
  auto* errors = reinterpret_cast<JpegErrors*>(common->err);
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(errors->message, sizeof errors->message, format, args);
  va_end(args);
  std::longjmp(errors->jump, 1);
}

void jpeg_on_progress(j_common_ptr common) {
  const auto* info = reinterpret_cast<j_decompress_ptr>(common);
  auto* progress = reinterpret_cast<JpegProgress*>(common->progress);
  if (info->input_scan_number > progress->counted_scans) {
    progress->counted_scans = info->input_scan_number;
    if (info->input_scan_number > kMaxJpegScans) jpeg_refuse(common, "JPEG with more than %d scans", kMaxJpegScans);
    progress->work += jpeg_scan_work(info);
    if (progress->work > progress->allowance) {
      jpeg_refuse(common, "JPEG whose scans cost more than twice its standard progression (%llu > %llu)",
                  static_cast<unsigned long long>(progress->work), static_cast<unsigned long long>(progress->allowance));
    }
  }
  // The reason is the clock's own, given when the decode fails.
  if (progress->clock && progress->clock->past_limit()) jpeg_refuse(common, "past the time limit");
}

bool jpeg_read_header_checked(jpeg_decompress_struct* info, JpegErrors* errors, std::string_view bytes,
                              JpegHeader* header) {
  if (setjmp(errors->jump)) return false;
  jpeg_mem_src(info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(info, TRUE);
  header->orientation = jpeg_orientation(info);
  header->cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  info->out_color_space = info->jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : header->cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_calc_output_dimensions(info);
  header->width = info->output_width;
  header->height = info->output_height;
  header->components = info->output_components;
  header->multiple_scans = jpeg_has_multiple_scans(info);
  return true;
}

// What libjpeg's own pool holds for the decode, from the state its header read left: the
// markers it kept, a file of several scans' coefficients for every block (two bytes a sample,
// over whole MCUs), and a few row groups of samples for the upsampling and colour conversion.
std::uint64_t jpeg_pool_bytes(const jpeg_decompress_struct* info, bool multiple_scans) {
  std::uint64_t bytes = 64 << 10;  // tables and the state of each stage
  for (jpeg_saved_marker_ptr marker = info->marker_list; marker != nullptr; marker = marker->next) {
    bytes += marker->data_length + sizeof *marker;
  }
  for (int c = 0; c < info->num_components; ++c) {
    const jpeg_component_info& component = info->comp_info[c];
    const auto round_up = [](std::uint64_t n, std::uint64_t m) { return (n + m - 1) / m * m; };
    if (multiple_scans) {
      bytes += round_up(component.width_in_blocks, component.h_samp_factor) *
               round_up(component.height_in_blocks, component.v_samp_factor) * sizeof(JBLOCK);
    }
    bytes += std::uint64_t{info->output_width} * info->max_v_samp_factor * DCTSIZE * 4;
  }
  return bytes;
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

struct JpegReader final : OpenedPicture::Reader {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  JpegProgress progress{};
  JpegHeader header{};
  PixelLayout layout = PixelLayout::Rgb8;

  JpegReader() {
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpeg_on_error;
    errors.manager.emit_message = jpeg_on_message;
    jpeg_create_decompress(&info);
    progress.manager.progress_monitor = jpeg_on_progress;
    info.progress = &progress.manager;
  }
  ~JpegReader() override { jpeg_destroy_decompress(&info); }

  std::expected<Raster, DecodeError> decode(const DecodeOptions& options) override {
    auto raster = allocate(header.width, header.height, layout, options);
    if (!raster) return raster;
    std::vector<unsigned char> cmyk_row(header.cmyk ? std::size_t{header.width} * 4 : 0);
    progress.clock.emplace(options.time_limit);
    if (!jpeg_read_pixels(&info, &errors, &header, raster->pixels.data(), cmyk_row.data())) {
      if (progress.clock->past()) return fail(progress.clock->reason());
      return fail(errors.message[0] ? errors.message : "short read");
    }
    // Browsers show the picture turned, and the crop was made on what they showed.
    return apply_orientation(std::move(*raster), header.orientation);
  }
};

// What turning a picture holds beside it: a bit a pixel.
std::uint64_t turning_bytes(std::uint64_t width, std::uint64_t height, int orientation) {
  return orientation >= 2 && orientation <= 8 ? (width * height + 63) / 64 * 8 : 0;
}

std::expected<OpenedPicture, DecodeError> open_jpeg(std::string_view bytes, const DecodeOptions& options) {
  auto reader = std::make_unique<JpegReader>();
  JpegHeader& header = reader->header;
  if (!jpeg_read_header_checked(&reader->info, &reader->errors, bytes, &header)) return fail(reader->errors.message);
  // No browser shows one, so it is no picture an author cropped; and every scan of it decodes
  // every block in full, whatever its bytes hold.
  if (reader->info.arith_code) return fail("arithmetic-coded JPEG");
  reader->progress.allowance = jpeg_work_allowance(&reader->info);
  if (header.components == 1) {
    reader->layout = PixelLayout::L8;
  } else if (header.components == 3 || (header.cmyk && header.components == 4)) {
    reader->layout = PixelLayout::Rgb8;
  } else {
    return fail("unexpected JPEG components");
  }
  if (auto size = check_size(header.width, header.height, reader->layout, options); !size) {
    return std::unexpected(std::move(size.error()));
  }
  const std::uint64_t pool = jpeg_pool_bytes(&reader->info, header.multiple_scans);
  // The pool may not grow past what was counted: libjpeg refuses (it has no backing store).
  reader->info.mem->max_memory_to_use = static_cast<long>(pool);
  const bool turned = header.orientation >= 5 && header.orientation <= 8;
  const std::uint64_t extra = pool + (header.cmyk ? std::uint64_t{header.width} * 4 : 0) +
                              turning_bytes(header.width, header.height, header.orientation);
  const PictureParameters parameters{turned ? header.height : header.width, turned ? header.width : header.height,
                                     reader->layout, extra};
  return OpenedPicture(parameters, std::move(reader));
}

// ---- TIFF

struct TiffInput {
  std::string_view bytes;
  std::uint64_t pos = 0;
  std::string message;
  DecodeClock* clock = nullptr;  // while decoding
};

// libtiff reads a strip or tile at a time, in both of the reader's paths: a decode past its time
// limit reads nothing more and fails.
tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t count) {
  auto* input = static_cast<TiffInput*>(handle);
  if (input->clock && input->clock->past_limit()) return 0;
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

// The compressions of ordinary pictures, whose decoders hold no more than a strip or tile of
// samples and walk each sample once. Other codecs libtiff has (LZMA, ZSTD, WebP, JBIG, LERC,
// the log-luminance ones) keep buffers of their own sizes, and its JPEG ones would decode
// progressive strips of any number of scans (libtiff 4.5 has no scan limit of its own).
bool is_tiff_compression_read(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS: return true;
    default: return false;
  }
}

// The RGBA reader's tables (a gray map, the YCbCr conversion, the 16-to-8 and alpha maps).
constexpr std::uint64_t kTiffTableBytes = 256 << 10;
// Samples of more than 16 bytes a pixel (four of 32 bits) are no picture's.
constexpr std::uint64_t kMostTiffPixelBytes = 16;
// A tile may cover the picture's edges, or the whole of a small picture; one much larger than
// the picture would be allocated and decoded for nothing.
constexpr std::uint64_t kTileSlackPixels = 1 << 20;

// The compressed bytes of a strip or tile are read whole into one buffer, grown to the largest:
// at most the file. Past a few thousand strips or tiles the file is counted instead of asking
// for each count.
std::uint64_t tiff_raw_bytes(TIFF* tiff, std::uint64_t file_size) {
  constexpr std::uint32_t kMostLookedAt = 4096;
  const std::uint32_t count = TIFFNumberOfStrips(tiff);  // of tiles, in a tiled file
  if (count > kMostLookedAt) return file_size;
  std::uint64_t most = 0;
  for (std::uint32_t i = 0; i < count; ++i) most = std::max(most, TIFFGetStrileByteCount(tiff, i));
  return std::min(most + 1024, file_size);
}

struct TiffReader final : OpenedPicture::Reader {
  TiffInput input;
  std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> open_options{TIFFOpenOptionsAlloc()};
  std::unique_ptr<TIFF, TiffCloser> tiff;
  std::uint32_t width = 0, height = 0;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  std::optional<PixelLayout> direct;  // read row by row as stored; otherwise through the RGBA reader

  explicit TiffReader(std::string_view bytes) : input{bytes} {}

  std::unexpected<DecodeError> failed(std::string_view what) const {
    if (input.clock && input.clock->past()) return fail(input.clock->reason());
    return fail(input.message.empty() ? std::string(what) : input.message);
  }

  std::expected<Raster, DecodeError> decode(const DecodeOptions& options) override {
    DecodeClock clock(options.time_limit);
    input.clock = &clock;
    auto decoded = decode_rows(options);
    input.clock = nullptr;
    return decoded;
  }

  std::expected<Raster, DecodeError> decode_rows(const DecodeOptions& options) {
    // Both paths read the rows as stored; the picture is turned as it is shown afterwards, the
    // same way for every layout, and with straight alpha as the stored WebP has it.
    const bool associated = tiff_alpha_is_associated(tiff.get());
    auto shown = [&](Raster raster) {
      if (associated) unpremultiply_alpha(raster);
      return apply_orientation(std::move(raster), orientation);
    };
    if (direct) {
      auto raster = allocate(width, height, *direct, options);
      if (!raster) return raster;
      const std::size_t row_bytes = std::size_t{width} * bytes_per_pixel(*direct);
      if (TIFFScanlineSize64(tiff.get()) != row_bytes) return failed("unexpected TIFF row size");
      for (std::uint32_t y = 0; y < height; ++y) {
        if (input.clock->past_limit() || TIFFReadScanline(tiff.get(), raster->pixels.data() + y * row_bytes, y, 0) < 0) {
          return failed("short read");
        }
      }
      return shown(std::move(*raster));
    }
    auto raster = allocate(width, height, PixelLayout::Rgba8, options);
    if (!raster) return raster;
    tiff_mark_alpha_associated(tiff.get());
    char refusal[1024] = {};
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
};

std::expected<OpenedPicture, DecodeError> open_tiff(std::string_view bytes, const DecodeOptions& options) {
  auto reader = std::make_unique<TiffReader>(bytes);
  TiffInput& input = reader->input;
  if (!reader->open_options) return fail("out of memory");
  TIFFOpenOptionsSetMaxSingleMemAlloc(reader->open_options.get(), static_cast<tmsize_t>(options.allocation_limit));
  TIFFOpenOptionsSetErrorHandlerExtR(reader->open_options.get(), tiff_on_error, &input);
  TIFFOpenOptionsSetWarningHandlerExtR(reader->open_options.get(), tiff_on_warning, &input);
  // "O": the strip and tile offsets are read when a strip or tile is, so a directory declaring
  // millions of them allocates nothing for them here.
  reader->tiff.reset(TIFFClientOpenExt("upload", "rmO", &input, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                       tiff_map, tiff_unmap, reader->open_options.get()));
  TIFF* tiff = reader->tiff.get();
  if (!tiff) return reader->failed("not a readable TIFF file");
  std::uint32_t& width = reader->width;
  std::uint32_t& height = reader->height;
  if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height)) {
    return reader->failed("TIFF file without dimensions");
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &reader->orientation);
  std::uint16_t compression = COMPRESSION_NONE, samples = 1, bits = 1, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  if (!is_tiff_compression_read(compression)) return fail(fmt::format("TIFF compression {} is not read", compression));
  if (std::uint64_t{samples} * bits > 8 * kMostTiffPixelBytes) {
    return fail(fmt::format("TIFF with {} samples of {} bits a pixel", samples, bits));
  }
  reader->direct = tiff_direct_layout(tiff);
  if (!reader->direct) {
    char refusal[1024] = {};
    if (!TIFFRGBAImageOK(tiff, refusal)) return fail(refusal);
  }
  const PixelLayout layout = reader->direct.value_or(PixelLayout::Rgba8);
  if (auto size = check_size(width, height, layout, options); !size) return std::unexpected(std::move(size.error()));
  if (auto error = check_row_calls(width, height, 1)) return std::unexpected(*error);

  const std::uint64_t pixels = std::uint64_t{width} * height;
  std::uint64_t unit = 0;  // the samples of one strip or tile
  if (TIFFIsTiled(tiff)) {
    std::uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
    if (std::uint64_t{tile_width} * tile_height > std::max(2 * pixels, kTileSlackPixels)) {
      return fail(fmt::format("a {} x {} TIFF tile for a {} x {} picture", tile_width, tile_height, width, height));
    }
    unit = TIFFTileSize64(tiff);
  } else {
    unit = TIFFStripSize64(tiff);
  }
  if (unit == 0) return reader->failed("TIFF without a strip or tile size");
  std::uint64_t buffers = tiff_raw_bytes(tiff, bytes.size()) + kTiffTableBytes;
  // Rows are read one at a time into the raster; the RGBA reader decodes a whole strip or tile
  // at a time, a buffer per plane (up to four).
  buffers += reader->direct ? TIFFScanlineSize64(tiff) : unit * (planar == PLANARCONFIG_SEPARATE ? 4 : 1);
  const bool turned = reader->orientation >= 5 && reader->orientation <= 8;
  const PictureParameters parameters{turned ? height : width, turned ? width : height, layout,
                                     buffers + turning_bytes(width, height, reader->orientation)};
  return OpenedPicture(parameters, std::move(reader));
}

// ---- WebP

// A lossless bitstream names its groups of Huffman codes in an entropy image, and libwebp builds
// every group it names before decoding a pixel; the header read does not tell how many. A group
// is named by a pixel of that image (one per 4 x 4 block at the finest), at most 65536 of them,
// and each costs at least 20 bits (five one-symbol codes) to read. Each holds at most the largest
// table set libwebp 1.2 allocates for one (5004 four-byte entries, with an 11-bit colour cache)
// and its own 568-byte record; those it allocates but never reads into are never touched.
std::uint64_t webp_huffman_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t file_bytes) {
  constexpr std::uint64_t kMostGroups = 1 << 16, kLeastGroupBits = 20, kMostGroupBytes = 5004 * 4 + 568;
  const std::uint64_t named = ((width + 3) / 4) * ((height + 3) / 4);
  const std::uint64_t groups = std::min({kMostGroups, named, 8 * file_bytes / kLeastGroupBits + 1});
  // Beside them, an index from the named groups to the ones used.
  return groups * kMostGroupBytes + 4 * kMostGroups;
}

struct WebpReader final : OpenedPicture::Reader {
  std::string_view bytes;
  PixelLayout layout = PixelLayout::Rgb8;
  std::uint32_t width = 0, height = 0;

  std::expected<Raster, DecodeError> decode(const DecodeOptions& options) override {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto raster = allocate(width, height, layout, options);
    if (!raster) return raster;
    const int stride = static_cast<int>(std::size_t{raster->width} * bytes_per_pixel(layout));
    auto* out = raster->pixels.data();
    const auto size = raster->pixels.size();
    const bool ok = layout == PixelLayout::Rgba8 ? WebPDecodeRGBAInto(data, bytes.size(), out, size, stride) != nullptr
                                                 : WebPDecodeRGBInto(data, bytes.size(), out, size, stride) != nullptr;
    if (!ok) return fail("corrupt or truncated WebP data");
    return raster;
  }
};

std::expected<OpenedPicture, DecodeError> open_webp(std::string_view bytes, const DecodeOptions& options) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features) != VP8_STATUS_OK) {
    return fail("not a readable WebP file");
  }
  if (features.has_animation) return fail("animated WebP");
  auto reader = std::make_unique<WebpReader>();
  reader->bytes = bytes;
  reader->layout = features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  reader->width = static_cast<std::uint32_t>(features.width);
  reader->height = static_cast<std::uint32_t>(features.height);
  if (auto size = check_size(reader->width, reader->height, reader->layout, options); !size) {
    return std::unexpected(std::move(size.error()));
  }
  const std::uint64_t width = reader->width, pixels = width * reader->height;
  constexpr int kLossy = 1;
  // The lossy decoder keeps a few macroblock rows, and an alpha plane beside them decoded as a
  // lossless picture; the lossless one the whole picture as ARGB words (and 32 cached rows),
  // its transforms and entropy image at a quarter of the sides or less.
  const bool lossless_coded = features.format != kLossy || features.has_alpha;
  const std::uint64_t decoder = (features.format == kLossy ? 64 * width + (features.has_alpha ? 5 * pixels : 0)
                                                           : 4 * pixels + 128 * width + 2 * pixels) +
                                (lossless_coded ? webp_huffman_bytes(reader->width, reader->height, bytes.size()) : 0);
  const PictureParameters parameters{reader->width, reader->height, reader->layout, decoder + (256 << 10)};
  return OpenedPicture(parameters, std::move(reader));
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

struct BmpReader final : OpenedPicture::Reader {
  std::string_view bytes;
  std::uint32_t width = 0, height = 0;
  PixelLayout layout = PixelLayout::Rgb8;

  std::expected<Raster, DecodeError> decode(const DecodeOptions& options) override {
    if (auto error = check_bmp(bytes)) return std::unexpected(*error);
    auto raster = allocate(width, height, layout, options);
    if (!raster) return raster;
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    int got_width = 0, got_height = 0, got_components = 0;
    std::unique_ptr<stbi_uc, StbFree> pixels(stbi_load_from_memory(data, static_cast<int>(bytes.size()), &got_width,
                                                                   &got_height, &got_components,
                                                                   static_cast<int>(channel_count(layout))));
    if (!pixels) return fail(stbi_failure_reason());
    if (static_cast<std::uint32_t>(got_width) != raster->width || static_cast<std::uint32_t>(got_height) != raster->height) {
      return fail("BMP dimensions changed while decoding");
    }
    std::memcpy(raster->pixels.data(), pixels.get(), raster->pixels.size());
    return raster;
  }
};

std::expected<OpenedPicture, DecodeError> open_bmp(std::string_view bytes, const DecodeOptions& options) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("file too large");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int width = 0, height = 0, components = 0;
  if (!stbi_info_from_memory(data, static_cast<int>(bytes.size()), &width, &height, &components)) {
    return fail(stbi_failure_reason());
  }
  auto reader = std::make_unique<BmpReader>();
  reader->bytes = bytes;
  reader->layout = components == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  reader->width = static_cast<std::uint32_t>(width);
  reader->height = static_cast<std::uint32_t>(height < 0 ? -static_cast<std::int64_t>(height) : height);
  auto size = check_size(reader->width, reader->height, reader->layout, options);
  if (!size) return std::unexpected(std::move(size.error()));
  // stb_image decodes into a buffer of its own, which is then copied.
  const PictureParameters parameters{reader->width, reader->height, reader->layout, *size};
  return OpenedPicture(parameters, std::move(reader));
}

}  // namespace

std::expected<OpenedPicture, DecodeError> open_picture(ImageFormat format, std::string_view bytes,
                                                       const DecodeOptions& options) {
  switch (format) {
    case ImageFormat::Png: return open_png(bytes, options);
    case ImageFormat::Jpeg: return open_jpeg(bytes, options);
    case ImageFormat::Tiff: return open_tiff(bytes, options);
    case ImageFormat::WebP: return open_webp(bytes, options);
    case ImageFormat::Bmp: return open_bmp(bytes, options);
    default: return fail(fmt::format("no decoder for {}", format_name(format)));
  }
}

std::expected<Raster, DecodeError> decode_image(ImageFormat format, std::string_view bytes, const DecodeOptions& options) {
  auto opened = open_picture(format, bytes, options);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(*opened).decode(options);
}

}  // namespace zv::add_offer
