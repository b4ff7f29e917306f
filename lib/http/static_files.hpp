#pragma once
// Files served from one directory, never from outside it.

#include "lib/http/router.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace zv::http {

class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path root);
  ~StaticFiles();
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  // The file for a percent-encoded path below the root ("/css/site.css"); a directory gives
  // its "index.html". The path is decoded once; a "..", a backslash, a NUL byte, a broken
  // escape or a missing file gives nothing. The answer is 200 with the file and its
  // Content-Type; for HEAD the body is still filled so that its length is known.
  // Small files are kept in memory and served again while their inode, size and modification
  // time are unchanged, so a file changed on disk is served fresh on the next request.
  std::optional<Response> lookup(std::string_view encoded_path) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// "image/png" for "x.png" and so on; application/octet-stream when unknown.
std::string_view content_type_for(std::string_view file_name);

// A handler for Router::nest: GET and HEAD serve the file at the nested path, a missing one
// (or one outside the root) answers 404 with an empty body, a broken escape 400 "Invalid URL",
// other methods 405 with "Allow: GET, HEAD".
Handler serve_dir(std::filesystem::path root);

}  // namespace zv::http
