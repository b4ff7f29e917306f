#pragma once
// A body made once and answered many times: its bytes, its compressed forms (each made on
// first use and kept) and its validators, so that nothing is rendered or compressed again.

#include "lib/http/compression.hpp"
#include "lib/http/router.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zv::http {

struct KeptBodyOptions {
  // Sent as Content-Type; with the size it decides, as compression_layer() does for any
  // answer, whether the body is ever compressed.
  std::string content_type;
  // Sent as Last-Modified and compared with If-Modified-Since when set.
  std::optional<std::chrono::system_clock::time_point> last_modified;
  // Never compressed (a body not worth keeping forms of); it is then sent as it is.
  bool never_compress = false;
};

class KeptBody {
 public:
  KeptBody(std::string bytes, KeptBodyOptions options);
  KeptBody(const KeptBody&) = delete;
  KeptBody& operator=(const KeptBody&) = delete;

  const std::string& bytes() const { return bytes_; }
  const std::string& content_type() const { return content_type_; }
  bool compressible() const { return compressible_; }
  // The bytes in that coding, compressed on the first call and kept; null when the body is
  // not compressible or the coder failed.
  const std::string* encoded(Encoding encoding) const;
  // The strong validator (quoted) of the bytes as sent in that coding (nothing: as they are);
  // each coding is its own representation, so each has its own tag.
  const std::string& etag(std::optional<Encoding> encoding) const;
  // An HTTP-date, or empty when no modification time was given.
  const std::string& last_modified() const { return last_modified_text_; }
  std::optional<std::chrono::system_clock::time_point> last_modified_time() const { return last_modified_; }

 private:
  struct Form {
    std::once_flag once;
    std::optional<std::string> bytes;
  };
  std::string bytes_;
  std::string content_type_;
  std::optional<std::chrono::system_clock::time_point> last_modified_;
  std::string last_modified_text_;
  bool compressible_;
  std::array<std::string, 5> etags_;  // identity, then by Encoding
  mutable std::array<Form, 4> forms_;
};

using KeptBodyPtr = std::shared_ptr<const KeptBody>;

struct KeptResponseOptions {
  Status status = Status::ok;
  // ETag and Last-Modified are sent, and a conditional GET or HEAD that names this version
  // answers 304.
  bool validators = true;
};

// The answer with the kept body. Behind compression_layer() it carries the form the request's
// Accept-Encoding picks, with Content-Encoding and Vary as the layer sets them, and the layer
// does not compress it again; elsewhere the bytes as they are.
Response kept_response(const Request& request, const KeptBody& body, KeptResponseOptions options = {});

}  // namespace zv::http
