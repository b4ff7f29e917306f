#pragma once
// The final wizard step's picture: the upload is checked by its leading bytes, decoded, cropped
// to the author's rectangle, checked against the configured aspect ratio and stored as a
// lossless WebP file. Decoding runs on the blocking pool, a few pictures at a time and within
// a memory budget.

#include "lib/channel/async_budget.hpp"
#include "lib/channel/async_semaphore.hpp"
#include "src/add_offer/image_raster.hpp"
#include "src/add_offer/step4_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace zv::add_offer {

// The picture part of the step-4 form.
struct Step4FormData {
  std::string image_content_type;  // as the browser declared it; not trusted for the format
  std::shared_ptr<const std::string> image_file;
  float crop_x = 0;
  float crop_y = 0;
  float crop_width = 0;
  float crop_height = 0;
};

// The precise reason a picture is refused; it only reaches the log.
struct ImageProcessingError {
  enum class Kind {
    UnsupportedFormat,
    DecodingError,
    FormatGuessingError,
    CropParameterError,
    CropOutOfBounds,
    CroppedAspectRatioMismatch
  };
  Kind kind;
  std::string format_description;  // UnsupportedFormat
  std::string cause;               // DecodingError: the decoder's words, kept for debugging

  // `UnsupportedFormat { format_description: "Gif" }`, otherwise the bare variant name.
  std::string debug() const;
};

struct WebpEncodeError {
  std::string code;  // the encoder's error name, or why the raster was not handed to it
  std::string debug() const;
};

// Rounded half away from zero, then saturated to [0, 4294967295]; NaN gives 0.
std::uint32_t round_crop_number(float value);

struct WebpEncoding {
  int method = 0;      // libwebp effort, 0 (fastest) to 6
  float quality = 0;   // in lossless mode: how hard to search, 0 to 100
};
// The effort of every stored picture: libwebp's fastest lossless method; method 1 makes files
// about 12% smaller for nearly three times the CPU per upload.
inline constexpr WebpEncoding kStep4WebpEncoding{.method = 0, .quality = 25};

// A complete lossless (VP8L) WebP file of an 8-bit raster with sides of 1 to 16383 pixels.
std::expected<std::string, WebpEncodeError> encode_webp_lossless(const Raster& raster,
                                                                  WebpEncoding encoding = kStep4WebpEncoding);

struct Step4ImageOptions {
  DecodeOptions decode;
  WebpEncoding encoding = kStep4WebpEncoding;
};

using Step4ImageFailure = std::variant<ImageProcessingError, WebpEncodeError>;

// Every check and the encoding, with the precise failure.
std::expected<Step4Image, Step4ImageFailure> prepare_step4_image(const Step4FormData& form, double aspect_ratio,
                                                                 const Step4ImageOptions& options = {});

// The same with the failure logged and made coarse: a refusal is UnsupportedFormatOrAspectRatio,
// an encoder failure Unexpected. CPU work only; the session id only names the log lines.
std::expected<Step4Image, Step4Error> process_step4_image(std::string_view session_id, Step4FormData form,
                                                          double aspect_ratio,
                                                          const Step4ImageOptions& options = {});

// A finished picture from the newer front end, which crops and encodes in the browser: a WebP
// file whose header libwebp reads, 16:9 within one pixel of rounding, and no larger than the
// classic step would decode (the decoder's allocation limit). The pixels are not decoded.
bool is_submittable_webp(std::string_view bytes, const DecodeOptions& options = {});

// What decoding, cropping and encoding the upload will hold, from what its decoder's header
// read said and the crop its form asks for.
std::uint64_t step4_work_bytes(const OpenedPicture& picture, const Step4FormData& form);

struct Step4ImageLimits {
  std::size_t max_concurrent = 1;   // pictures worked on at once: about one per processor
  std::uint64_t memory_budget = 0;  // bytes the pictures being worked on may hold together
};

// Runs process_step4_image on the blocking pool, at most `max_concurrent` at a time and within
// the memory budget: each upload first waits, in the order they came, until what its decoder's
// header read says decoding, cropping and encoding will hold is free; the decode goes on from
// that read. An upload goes ahead of larger ones that wait where it delays none of them, so an
// ordinary photo does not wait behind pictures of hundreds of megabytes. A picture that needs
// more than the whole budget is refused as undecodable, unread.
class Step4ImageProcessor {
 public:
  Step4ImageProcessor(boost::asio::thread_pool& blocking, Step4ImageLimits limits);

  boost::asio::awaitable<std::expected<Step4Image, Step4Error>> process(std::string session_id, Step4FormData form,
                                                                        double aspect_ratio) const;

  // What is held and who waits, for tests and benchmarks to look at.
  channel::AsyncBudget& memory() const { return *memory_; }

 private:
  boost::asio::thread_pool* blocking_;
  std::shared_ptr<channel::AsyncSemaphore> permits_;
  std::shared_ptr<channel::AsyncBudget> memory_;
};

// About one decode per processor.
std::size_t default_decode_concurrency();

}  // namespace zv::add_offer
