#pragma once
// Decoded pictures: the ten pixel layouts the decoders deliver, the formats told apart by
// their leading bytes, the decoders with an allocation limit, the crop and the 8-bit narrowing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::add_offer {

enum class PixelLayout : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

std::size_t channel_count(PixelLayout layout);
std::size_t bytes_per_sample(PixelLayout layout);
inline std::size_t bytes_per_pixel(PixelLayout layout) { return channel_count(layout) * bytes_per_sample(layout); }
bool is_8bit(PixelLayout layout);

// Rows top to bottom, tightly packed; 16-bit and float samples in the machine's byte order.
struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb8;
  std::vector<std::uint8_t> pixels;
};

// The size in bytes of a raster, or nothing when it exceeds `limit` (no overflow on the way).
std::optional<std::size_t> raster_bytes_within(std::uint64_t width, std::uint64_t height, PixelLayout layout,
                                               std::uint64_t limit);

enum class ImageFormat : std::uint8_t {
  Png, Jpeg, Gif, WebP, Pnm, Tiff, Tga, Dds, Bmp, Ico, Hdr, OpenExr, Farbfeld, Avif, Qoi, Pcx
};
std::string_view format_name(ImageFormat format);  // "Png", "OpenExr", ...

// The format of the first signature in table order that the leading bytes match.
std::optional<ImageFormat> sniff_format(std::string_view bytes);
// Png, Jpeg, Tiff, WebP and Bmp are decoded; every other format is refused by name.
bool is_accepted_format(ImageFormat format);

inline constexpr std::uint64_t kDecodeAllocationLimit = 512ull * 1024 * 1024;
// The costliest pictures the other limits let through take a core for two to four seconds (the
// slowest, a 23170 x 23170 gray interlaced PNG, 3.8 s here); a decode still running past this is cut.
inline constexpr std::chrono::milliseconds kDecodeTimeLimit{4000};

struct DecodeOptions {
  // The decoded raster (width x height x bytes per pixel) must fit, checked before allocating.
  std::uint64_t allocation_limit = kDecodeAllocationLimit;
  // CPU time of the decoding thread, checked where the decoder hands back control between rows
  // or scans.
  std::chrono::nanoseconds time_limit = kDecodeTimeLimit;
};

// Why a decoder gave up, in words (corrupt or truncated data, the allocation limit).
struct DecodeError {
  std::string reason;
};

// What a picture's decoder says, from its own header read, it will deliver and hold.
struct PictureParameters {
  // As the picture is shown: turned as its orientation says.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb8;  // of the raster delivered
  // The most the decoder holds beside that raster while it decodes: its own buffers (a whole
  // tile or strip, a progressive JPEG's coefficients, a copy of the pixels), the markers it
  // keeps, and the bit a pixel that turning takes.
  std::uint64_t decoder_bytes = 0;
};

// A picture whose header its decoder has read. Decoding goes on from that state, so what was
// counted from it is what is decoded. It reads the bytes it was opened on, which must outlive it.
class OpenedPicture {
 public:
  struct Reader {
    virtual ~Reader() = default;
    virtual std::expected<Raster, DecodeError> decode(const DecodeOptions& options) = 0;
  };
  OpenedPicture(PictureParameters parameters, std::unique_ptr<Reader> reader)
      : parameters_(parameters), reader_(std::move(reader)) {}

  const PictureParameters& parameters() const { return parameters_; }
  // The raster, once.
  std::expected<Raster, DecodeError> decode(const DecodeOptions& options = {}) && { return reader_->decode(options); }

 private:
  PictureParameters parameters_;
  std::unique_ptr<Reader> reader_;
};

// Reads the header of one of the accepted formats with its decoder. Refused here: a header the
// decoder cannot read, a raster past the allocation limit, and a file whose decoding would
// cost far more than an ordinary one of the same pixels (a tile much larger than the picture,
// a TIFF compression or sample layout no ordinary picture has, an arithmetic-coded JPEG, more
// rows than their pixels pay for). While decoding, a JPEG whose scans cost more than twice
// libjpeg's standard progression of it is refused at the scan that passes that, and any decode
// at its time limit.
std::expected<OpenedPicture, DecodeError> open_picture(ImageFormat format, std::string_view bytes,
                                                       const DecodeOptions& options = {});

// Opens and decodes one of the accepted formats. A JPEG comes turned as its EXIF orientation
// says, and a TIFF as its Orientation tag says, the way the picture is shown, so that a crop
// made on the shown picture fits. Alpha comes straight, never multiplied into the colours.
std::expected<Raster, DecodeError> decode_image(ImageFormat format, std::string_view bytes,
                                                const DecodeOptions& options = {});

// The most that decoding, cropping to a `crop_width` x `crop_height` rectangle and encoding that
// crop losslessly hold at once, in bytes (a crop past the picture counts as its part inside).
std::uint64_t step4_work_bytes(const PictureParameters& picture, std::uint32_t crop_width, std::uint32_t crop_height);

// The region must lie inside the raster.
Raster crop_raster(const Raster& raster, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                   std::uint32_t height);

// The picture as it is shown for an EXIF orientation (tag 0x0112): 2 to 8 mirror and turn the
// stored rows, 5 to 8 swap width and height; 1 and any other value leave it as stored. The
// pixels move within the raster: besides it, only one bit a pixel is held.
Raster apply_orientation(Raster raster, int orientation);

// Colours stored multiplied by their alpha (associated alpha) become straight colours, as the
// stored WebP has them. Where alpha is 0 the colour is black.
void unpremultiply_alpha(Raster& raster);

// 16-bit and float pictures become the 8-bit layout with the same channels; 8-bit ones are moved.
Raster to_8bit(Raster raster);

}  // namespace zv::add_offer
