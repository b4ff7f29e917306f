#pragma once
// The multipart bodies that the wizard's forms post, as htmx writes them, with boundary "B".

#include <string>
#include <vector>

namespace zv::add_offer::testing {

struct Part {
  std::string name;
  std::string value;
};

inline constexpr const char* kMultipartType = "multipart/form-data; boundary=B";

inline std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts)
    body += "--B\r\nContent-Disposition: form-data; name=\"" + p.name + "\"\r\n\r\n" + p.value + "\r\n";
  return body + "--B--\r\n";
}

}  // namespace zv::add_offer::testing
