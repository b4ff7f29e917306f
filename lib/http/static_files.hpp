#pragma once
// Files served from one directory, never from outside it.

#include "lib/http/kept_body.hpp"
#include "lib/http/router.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::http {

struct StaticFilesOptions {
  // Paths below the root ("/pkg/app.3f2a9c.js", decoded) whose names change with their
  // content: a browser may keep them a year without asking again. Every other file is
  // revalidated on each use.
  std::vector<std::string> immutable_paths;
};

inline constexpr std::string_view kImmutableCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view kRevalidateCacheControl = "no-cache";

class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path root, StaticFilesOptions options = {});
  ~StaticFiles();
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  // The file for a percent-encoded path below the root ("/css/site.css"); a directory gives
  // its "index.html". The path is decoded once; a "..", a backslash, a NUL byte, a broken
  // escape or a missing file gives nothing. The answer is a kept_response(): 200 with the file,
  // its Content-Type, ETag, Last-Modified and Cache-Control, or 304 to a conditional request
  // naming this version; for HEAD the body is still filled so that its length is known.
  // Files are kept in memory (with their compressed forms) and served again while their inode,
  // size and modification time are unchanged, so a file changed on disk is served fresh on the
  // next request. A file too large to keep is read for each request and sent uncompressed.
  std::optional<Response> lookup(const Request& request, std::string_view encoded_path) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  StaticFilesOptions options_;
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// "image/png" for "x.png" and so on; application/octet-stream when unknown.
std::string_view content_type_for(std::string_view file_name);

// A handler for Router::nest: GET and HEAD serve the file at the nested path, a missing one
// (or one outside the root) answers 404 with an empty body, a broken escape 400 "Invalid URL",
// other methods 405 with "Allow: GET, HEAD".
Handler serve_dir(std::filesystem::path root, StaticFilesOptions options = {});

}  // namespace zv::http
