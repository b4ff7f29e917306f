#pragma once
// What the final wizard step hands on and how it fails: the picture to store and the error
// shared by the picture checks and the publication.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::add_offer {

// A picture ready to be stored.
struct Step4Image {
  std::optional<std::string> image_content_type;  // "image/webp" from both callers
  std::shared_ptr<const std::string> bytes;
};

struct Step4Error {
  enum class Kind { SessionMissing, SessionIncomplete, InvalidFormData, UnsupportedFormatOrAspectRatio, Unexpected };
  Kind kind = Kind::Unexpected;
  bool step2_present = false;  // SessionIncomplete
  bool step3_present = false;  // SessionIncomplete
  std::string message;         // InvalidFormData

  static Step4Error session_missing() { return {Kind::SessionMissing}; }
  static Step4Error session_incomplete(bool step2, bool step3) { return {Kind::SessionIncomplete, step2, step3}; }
  static Step4Error invalid_form_data(std::string message) { return {Kind::InvalidFormData, false, false, std::move(message)}; }
  static Step4Error unsupported_format_or_aspect_ratio() { return {Kind::UnsupportedFormatOrAspectRatio}; }
  static Step4Error unexpected() { return {Kind::Unexpected}; }

  // The variant's name, which is also the error code the page service answers with.
  std::string_view name() const;
  bool operator==(const Step4Error&) const = default;
};

}  // namespace zv::add_offer
