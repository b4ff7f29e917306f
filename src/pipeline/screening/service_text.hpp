#pragma once
// Texts that several outside-service clients write into their error messages.

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <string>

namespace zv::pipeline {

// The status with its reason phrase: "503 Service Unavailable".
inline std::string http_status_text(long status) {
  namespace http = boost::beast::http;
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") reason = "<unknown status code>";
  return fmt::format("{} {}", status, reason);
}

}  // namespace zv::pipeline
