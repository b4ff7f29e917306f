/*
 * Turns an uploaded picture into a cropped, lossless WebP and turns each failure into a logged
 * detail plus a coarse error for the caller. The path has two halves: opening checks the
 * signature, the format and the header, and finishing decodes, crops, compares the aspect ratio
 * and encodes. The synchronous functions run both halves in one go on the caller's thread. The
 * processor's coroutine puts two waits between them, first for memory and then for a work slot,
 * and finishes on the blocking pool. An opened picture reads the form's bytes in place, so the
 * form has to live until decoding ends.
 */
#include "src/add_offer/image_processing.hpp"

#include "lib/asio/blocking.hpp"
#include "lib/error/error.hpp"
#include "lib/log/log.hpp"

#include <fmt/format.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zv::add_offer {

namespace {

constexpr std::string_view kLogTarget = "server::next::add_offer::handlers::step4";

// The switch has no default label, so a compiler that checks enum switches can point out a new
// kind left out here; the last return serves values outside the enumerators.
std::string_view kind_name(ImageProcessingError::Kind kind) {
  using K = ImageProcessingError::Kind;
  switch (kind) {
    case K::UnsupportedFormat: return "UnsupportedFormat";
    case K::DecodingError: return "DecodingError";
    case K::FormatGuessingError: return "FormatGuessingError";
    case K::CropParameterError: return "CropParameterError";
    case K::CropOutOfBounds: return "CropOutOfBounds";
    case K::CroppedAspectRatioMismatch: return "CroppedAspectRatioMismatch";
  }
  return "Unknown";
}

// VP8_ENC_ERROR_LAST is libwebp's end-of-list marker, not an error of its own, so it shares the
// unknown name with codes this list does not have.
std::string_view encoding_error_name(WebPEncodingError code) {
  switch (code) {
    case VP8_ENC_OK: return "VP8_ENC_OK";
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "VP8_ENC_ERROR_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "VP8_ENC_ERROR_NULL_PARAMETER";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "VP8_ENC_ERROR_INVALID_CONFIGURATION";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "VP8_ENC_ERROR_BAD_DIMENSION";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "VP8_ENC_ERROR_PARTITION0_OVERFLOW";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "VP8_ENC_ERROR_PARTITION_OVERFLOW";
    case VP8_ENC_ERROR_BAD_WRITE: return "VP8_ENC_ERROR_BAD_WRITE";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "VP8_ENC_ERROR_FILE_TOO_BIG";
    case VP8_ENC_ERROR_USER_ABORT: return "VP8_ENC_ERROR_USER_ABORT";
    case VP8_ENC_ERROR_LAST: break;
  }
  return "VP8_ENC_ERROR_UNKNOWN";
}

// libwebp calls this repeatedly during WebPEncode, each time with the next piece of the file, so
// it has to append rather than assign. custom_ptr must point to a live std::string, and a return
// of 0 would make the encoding fail as a bad write.
int append_to_string(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
  static_cast<std::string*>(picture->custom_ptr)->append(reinterpret_cast<const char*>(data), size);
  return 1;
}

// Frees the pixel buffers libwebp attached to the picture on every way out of the encoder, early
// error returns included. It keeps a bare pointer, so it is declared after the picture and is
// therefore destroyed before it.
struct PictureBuffers {
  WebPPicture* picture;
  ~PictureBuffers() { WebPPictureFree(picture); }
};

// Gray pictures have no WebP form of their own: each sample becomes R = G = B.
void fill_gray(WebPPicture& picture, const Raster& raster, bool alpha) {
  const std::size_t pixel = alpha ? 2 : 1;
  for (std::uint32_t y = 0; y < raster.height; ++y) {
    const std::uint8_t* in = raster.pixels.data() + std::size_t{y} * raster.width * pixel;
    // argb_stride counts 32-bit pixels, not bytes, and may be larger than the width, whereas the
    // raster's rows follow each other without padding.
    std::uint32_t* out = picture.argb + std::size_t{y} * static_cast<std::size_t>(picture.argb_stride);
    for (std::uint32_t x = 0; x < raster.width; ++x) {
      const std::uint32_t v = in[x * pixel];
      const std::uint32_t a = alpha ? in[x * pixel + 1] : 0xffu;
      // One word is A, R, G, B from the top byte down: a sample of 0x80 with alpha 0x40 gives
      // 0x40808080, and without an alpha channel 0xff808080.
      out[x] = a << 24 | v << 16 | v << 8 | v;
    }
  }
}

// The view copies nothing and lasts no longer than the form's file. A form without a file gives an
// empty view, which goes through the same signature check as any upload.
std::string_view uploaded_bytes(const Step4FormData& form) {
  return form.image_file ? std::string_view(*form.image_file) : std::string_view{};
}

// The checks before decoding: a signature among the leading bytes, and a format that is decoded.
std::expected<ImageFormat, ImageProcessingError> accepted_format(std::string_view file) {
  using K = ImageProcessingError::Kind;
  // An unrecognised signature and a recognised format that is not accepted are kept apart: the
  // second carries the format's name, which debug() prints.
  const auto format = sniff_format(file);
  if (!format) return std::unexpected(ImageProcessingError{K::FormatGuessingError, {}, {}});
  if (!is_accepted_format(*format)) {
    return std::unexpected(ImageProcessingError{K::UnsupportedFormat, std::string(format_name(*format)), {}});
  }
  return *format;
}

}  // namespace

std::string_view Step4Error::name() const {
  switch (kind) {
    case Kind::SessionMissing: return "SessionMissing";
    case Kind::SessionIncomplete: return "SessionIncomplete";
    case Kind::InvalidFormData: return "InvalidFormData";
    case Kind::UnsupportedFormatOrAspectRatio: return "UnsupportedFormatOrAspectRatio";
    case Kind::Unexpected: return "Unexpected";
  }
  return "Unexpected";
}

// Doubled braces are fmt's escape for literal ones. The cause is not part of this text, so a
// decoding failure reads as its kind alone.
std::string ImageProcessingError::debug() const {
  if (kind == Kind::UnsupportedFormat) {
    return fmt::format("UnsupportedFormat {{ format_description: {} }}", quote_debug(format_description));
  }
  return std::string(kind_name(kind));
}

std::string WebpEncodeError::debug() const { return fmt::format("WebpEncodeError {{ code: {} }}", quote_debug(code)); }

// Halves round away from zero, so 2.5 gives 3 and 0.4 gives 0. Converting a float outside the
// target's range is undefined, hence both ends are clamped first: -3 becomes 0 and infinity
// 4294967295. The upper test uses 2^32 because a float cannot represent 4294967295 exactly.
std::uint32_t round_crop_number(float value) {
  const float rounded = std::round(value);
  if (!(rounded > 0.0f)) return 0;  // NaN included
  if (rounded >= 4294967296.0f) return 4294967295u;
  return static_cast<std::uint32_t>(rounded);
}

std::expected<std::string, WebpEncodeError> encode_webp_lossless(const Raster& raster, WebpEncoding encoding) {
  // 16-bit and float samples have to go through to_8bit first; this code is our own, not one of
  // libwebp's.
  if (!is_8bit(raster.layout)) return std::unexpected(WebpEncodeError{"UnsupportedPixelLayout"});
  WebPConfig config;
  // Fills in the defaults for the many settings not assigned below, so it has to come before them.
  if (!WebPConfigInit(&config)) return std::unexpected(WebpEncodeError{"VP8_ENC_ERROR_INVALID_CONFIGURATION"});
  config.lossless = 1;
  config.method = encoding.method;
  config.quality = encoding.quality;
  // Lossless means every pixel, including the colour under fully transparent ones.
  config.exact = 1;
  // Catches a method outside 0 to 6 or a quality outside 0 to 100 before any pixel buffer is
  // allocated.
  if (!WebPValidateConfig(&config)) return std::unexpected(WebpEncodeError{"VP8_ENC_ERROR_INVALID_CONFIGURATION"});

  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::unexpected(WebpEncodeError{"VP8_ENC_ERROR_INVALID_CONFIGURATION"});
  // Done on the unsigned sides, before they are narrowed to int: WebP stores at most 16383 a side,
  // so 16384 is refused here.
  if (raster.width == 0 || raster.height == 0 || raster.width > WEBP_MAX_DIMENSION ||
      raster.height > WEBP_MAX_DIMENSION) {
    return std::unexpected(WebpEncodeError{"VP8_ENC_ERROR_BAD_DIMENSION"});
  }
  // Has to be set before the import or allocation below, because it decides which buffers they
  // make. Without it the pixels would be converted to YUV, which loses colour detail.
  picture.use_argb = 1;
  picture.width = static_cast<int>(raster.width);
  picture.height = static_cast<int>(raster.height);
  PictureBuffers buffers{&picture};
  // In bytes, unlike argb_stride. The widest row, 16383 RGBA pixels, is 65532 bytes and fits an
  // int easily.
  const int stride = static_cast<int>(std::size_t{raster.width} * bytes_per_pixel(raster.layout));
  int imported = 0;
  switch (raster.layout) {
    case PixelLayout::Rgb8: imported = WebPPictureImportRGB(&picture, raster.pixels.data(), stride); break;
    case PixelLayout::Rgba8: imported = WebPPictureImportRGBA(&picture, raster.pixels.data(), stride); break;
    default:
      // The gray layouts end up here. The allocation sets picture.argb, which fill_gray writes
      // through, so filling waits for its success.
      imported = WebPPictureAlloc(&picture);
      if (imported) fill_gray(picture, raster, raster.layout == PixelLayout::La8);
      break;
  }
  if (!imported) return std::unexpected(WebpEncodeError{std::string(encoding_error_name(picture.error_code))});

  std::string out;
  // The output string has to outlive WebPEncode, which writes through this pointer; if encoding
  // fails, whatever was already appended is dropped with it.
  picture.writer = append_to_string;
  picture.custom_ptr = &out;
  if (!WebPEncode(&config, &picture)) {
    return std::unexpected(WebpEncodeError{std::string(encoding_error_name(picture.error_code))});
  }
  return out;
}

namespace {

// Rounded to whole pixels but not yet compared with the picture, so it may be empty or reach
// outside.
struct Crop {
  std::uint32_t x, y, width, height;
};

// Both the memory estimate and the crop itself take their numbers from here, so the two cannot
// round differently.
Crop crop_of(const Step4FormData& form) {
  return {round_crop_number(form.crop_x), round_crop_number(form.crop_y), round_crop_number(form.crop_width),
          round_crop_number(form.crop_height)};
}

std::unexpected<Step4ImageFailure> refusal(ImageProcessingError::Kind kind, std::string cause = {}) {
  return std::unexpected(Step4ImageFailure(ImageProcessingError{kind, {}, std::move(cause)}));
}

// The checks before decoding: a signature among the leading bytes, a format that is decoded, and
// a header its decoder reads.
std::expected<OpenedPicture, Step4ImageFailure> open_upload(const Step4FormData& form, const DecodeOptions& options) {
  const std::string_view file = uploaded_bytes(form);
  const auto format = accepted_format(file);
  if (!format) return std::unexpected(Step4ImageFailure(format.error()));
  auto opened = open_picture(*format, file, options);
  if (!opened) return refusal(ImageProcessingError::Kind::DecodingError, std::move(opened.error().reason));
  return std::move(*opened);
}

// Decoding, the crop checks, the crop and the encoding, from the opened picture.
std::expected<Step4Image, Step4ImageFailure> finish_step4_image(OpenedPicture picture, Crop crop, double aspect_ratio,
                                                                const Step4ImageOptions& options) {
  using K = ImageProcessingError::Kind;
  // Decoding uses up the opened picture. It also comes before the crop checks, so a broken file
  // with a bad crop is reported as a decoding error.
  auto decoded = std::move(picture).decode(options.decode);
  if (!decoded) return refusal(K::DecodingError, std::move(decoded.error().reason));

  const auto [x, y, w, h] = crop;
  if (w == 0 || h == 0) return refusal(K::CropParameterError);
  // In 64 bits the sums of two 32-bit numbers cannot wrap.
  if (std::uint64_t{x} + w > decoded->width || std::uint64_t{y} + h > decoded->height) return refusal(K::CropOutOfBounds);

  // A crop of the whole picture is the picture itself; anything else is copied and the full
  // raster dropped at once.
  const bool whole = x == 0 && y == 0 && w == decoded->width && h == decoded->height;
  Raster cropped = whole ? std::move(*decoded) : crop_raster(*decoded, x, y, w, h);
  // Assigning an error destroys the raster held inside, so a cropped copy and the full picture are
  // not both in memory during encoding. Nothing below may read decoded again.
  decoded = std::unexpected(DecodeError{});

  // The zero check above keeps this division finite. For 16:9 (1.7778), 1608 x 900 gives 1.7867
  // and passes, while 1610 x 900 gives 1.7889 and is refused, before the costly encoding.
  const float ratio = static_cast<float>(w) / static_cast<float>(h);
  if (std::fabs(ratio - static_cast<float>(aspect_ratio)) > 0.01f) return refusal(K::CroppedAspectRatioMismatch);

  auto encoded = encode_webp_lossless(to_8bit(std::move(cropped)), options.encoding);
  if (!encoded) return std::unexpected(Step4ImageFailure(std::move(encoded.error())));
  return Step4Image{std::string("image/webp"), std::make_shared<const std::string>(std::move(*encoded))};
}

}  // namespace

// Returns the detailed failure and logs nothing, leaving that to the caller.
std::expected<Step4Image, Step4ImageFailure> prepare_step4_image(const Step4FormData& form, double aspect_ratio,
                                                                 const Step4ImageOptions& options) {
  auto opened = open_upload(form, options.decode);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return finish_step4_image(std::move(*opened), crop_of(form), aspect_ratio, options);
}

std::uint64_t step4_work_bytes(const OpenedPicture& picture, const Step4FormData& form) {
  const Crop crop = crop_of(form);
  return step4_work_bytes(picture.parameters(), crop.width, crop.height);
}

// Judges by the header alone: the pixels are not decoded, so true does not promise that they can
// be.
bool is_submittable_webp(std::string_view bytes, const DecodeOptions& options) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features) != VP8_STATUS_OK)
    return false;
  const std::int64_t width = features.width, height = features.height;
  if (width <= 0 || height <= 0) return false;
  // Height within one pixel of width * 9 / 16.
  if (std::abs(16 * height - 9 * width) > 16) return false;
  const auto layout = features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  return raster_bytes_within(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), layout,
                             options.allocation_limit)
      .has_value();
}

namespace {

// Each refusal's log line and its coarse error.
Step4Error report_failure(std::string_view session_id, const Step4ImageFailure& failure) {
  // A refused picture is the upload's doing and is a warning; a failed encoding is ours and is an
  // error. The std::get below relies on WebpEncodeError being the one other alternative, since it
  // throws for anything else.
  if (const auto* refusal = std::get_if<ImageProcessingError>(&failure)) {
    log::warn(kLogTarget, "Image processing failed for session_id {}: {}", session_id, refusal->debug());
    return Step4Error::unsupported_format_or_aspect_ratio();
  }
  log::error(kLogTarget, "Failed to encode image to WebP for session_id {}: {}", session_id,
             std::get<WebpEncodeError>(failure).debug());
  return Step4Error::unexpected();
}

}  // namespace

std::expected<Step4Image, Step4Error> process_step4_image(std::string_view session_id, Step4FormData form,
                                                          double aspect_ratio, const Step4ImageOptions& options) {
  // Keeps the upload alive while decoding reads it and releases it on return.
  const Step4FormData consumed = std::move(form);
  auto result = prepare_step4_image(consumed, aspect_ratio, options);
  if (result) return std::move(*result);
  return std::unexpected(report_failure(session_id, result.error()));
}

Step4ImageProcessor::Step4ImageProcessor(boost::asio::thread_pool& blocking, Step4ImageLimits limits)
    : blocking_(&blocking),
      permits_(std::make_shared<channel::AsyncSemaphore>(std::max<std::size_t>(1, limits.max_concurrent))),
      memory_(std::make_shared<channel::AsyncBudget>(std::max<std::uint64_t>(1, limits.memory_budget))) {}

boost::asio::awaitable<std::expected<Step4Image, Step4Error>> Step4ImageProcessor::process(std::string session_id,
                                                                                            Step4FormData form,
                                                                                            double aspect_ratio) const {
  // The decoder reads the header here, and what it says the work will hold is claimed before
  // any of it is taken. A file refused before decoding, and a picture beyond the whole budget,
  // wait for nothing.
  auto opened = open_upload(form, {});
  if (!opened) co_return std::unexpected(report_failure(session_id, opened.error()));
  // The crop's size counts too, because a cropped copy may sit beside the decoded picture.
  const std::uint64_t needs = step4_work_bytes(*opened, form);
  // A claim above the capacity could not be met even with every other job finished, so it is
  // refused instead of queued.
  if (needs > memory_->capacity()) {
    const auto& picture = opened->parameters();
    co_return std::unexpected(report_failure(
        session_id, ImageProcessingError{ImageProcessingError::Kind::DecodingError, {},
                                         fmt::format("a {} x {} picture needs {} bytes to process, more than the memory "
                                                     "budget of {}", picture.width, picture.height, needs,
                                                     memory_->capacity())}));
  }
  // Held until the work is done and its rasters are freed, whichever way it ends.
  auto memory = co_await memory_->acquire(needs);
  // Taken after the memory, so a large picture waiting for its share does not occupy a work slot
  // meanwhile. Keep this order wherever both are taken, or two jobs could each wait for what the
  // other holds.
  auto permit = co_await permits_->acquire();
  struct Work {
    std::string session_id;
    Step4FormData form;  // holds the bytes the opened picture reads
    // Declared after the form, so it is destroyed before the bytes it reads.
    OpenedPicture picture;
    double aspect_ratio;
    // Runs on a blocking thread and can be called once, since it moves the picture out.
    std::expected<Step4Image, Step4Error> operator()() {
      auto result = finish_step4_image(std::move(picture), crop_of(form), aspect_ratio, {});
      if (result) return std::move(*result);
      return std::unexpected(report_failure(session_id, result.error()));
    }
  };
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  Work work{std::move(session_id), std::move(form), std::move(*opened), aspect_ratio};
  // Decoding and encoding are long computations, so they leave the coroutine's own executor free.
  // The session id, the form and the opened picture have been moved away by now.
  auto result = co_await run_blocking(*blocking_, std::move(work));
  co_return result;
}

// hardware_concurrency may return 0 when the count is unknown, which becomes 1.
std::size_t default_decode_concurrency() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace zv::add_offer
