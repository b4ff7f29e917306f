/*
 * Turns a percent-encoded path into a response for a file under one root directory, with an
 * in-memory cache in between. A request passes the method and escape checks in serve_dir, then
 * lookup cleans the path, calls stat on it, and takes the body from the cache or reads it from
 * disk. stat runs on each lookup, and its result is the key that decides whether a cached body
 * still matches the file. The cache is shared by concurrent requests and touched only under its
 * mutex, while disk reads happen outside the lock.
 */
#include "lib/http/static_files.hpp"

#include "lib/http/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace zv::http {
namespace {

// Every file up to this size is kept with its compressed forms; the whole cache holds at most
// kMaxKeptBytes of files (their compressed forms come on top, each smaller than its file).
constexpr std::size_t kMaxKeptFileSize = 8 * 1024 * 1024;
constexpr std::size_t kMaxKeptBytes = 64 * 1024 * 1024;

// What identifies one version of a file on disk.
struct FileKey {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t mtime_ns;
  bool operator==(const FileKey&) const = default;
};

// Folds seconds and nanoseconds into one number: 2 s and 5 ns give 2'000'000'005. Two writes
// within the same second therefore still give different keys if the file system records the
// difference.
FileKey key_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Drops the nanoseconds, because an HTTP date such as Last-Modified counts whole seconds.
std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec)));
}

struct KeptFile {
  FileKey key;
  KeptBodyPtr body;
};

// Reads a regular file whole.
std::optional<std::string> read_file(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // fstat asks about the open descriptor, so st describes the very file being read even if the
  // path was renamed over after the caller's stat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // The file shrank after fstat; the resize below cuts off the zero bytes that were never
    // filled.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(done);
  return data;
}

}  // namespace

// Reached through a pointer, so the const lookup can still change it. bytes is the sum of the
// uncompressed body sizes in files and must change together with the map, under mutex.
struct StaticFiles::Cache {
  std::mutex mutex;
  std::unordered_map<std::string, KeptFile> files;
  std::size_t bytes = 0;
};

StaticFiles::StaticFiles(std::filesystem::path root, StaticFilesOptions options)
    : root_(std::move(root)), options_(std::move(options)), cache_(std::make_unique<Cache>()) {}
// Defined here because unique_ptr needs the complete Cache to delete it, and the header only
// declares that type.
StaticFiles::~StaticFiles() = default;

std::optional<Response> StaticFiles::lookup(const Request& request, std::string_view encoded_path) const {
  auto decoded = percent_decode(encoded_path);
  if (!decoded || decoded->find('\\') != std::string::npos || decoded->find('\0') != std::string::npos)
    return std::nullopt;
  std::string path = root_.string();
  const std::size_t below = path.size();
  std::string_view rest(*decoded);
  std::string_view last;
  // Rebuilds the path segment by segment after decoding, so an encoded slash splits like a plain
  // one and ".." is caught in either spelling. "/css//./site.css" becomes root + "/css/site.css",
  // which also gives both spellings one cache entry.
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    path += '/';
    path += segment;
    last = segment;
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    path += "/index.html";
    last = "index.html";
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  }
  // Checked before opening, since open on a FIFO would block until a writer came.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  KeptBodyPtr body;
  {
    std::lock_guard lock(cache_->mutex);
    auto it = cache_->files.find(path);
    if (it != cache_->files.end() && it->second.key == key_of(st)) body = it->second.body;
  }
  if (!body) {
    // Overwrites st, so the key and Last-Modified below belong to the bytes actually read and not
    // to the earlier stat.
    auto data = read_file(path, st);
    if (!data) return std::nullopt;
    const bool keep = data->size() <= kMaxKeptFileSize;
    body = std::make_shared<const KeptBody>(
        std::move(*data),
        KeptBodyOptions{.content_type = std::string(content_type_for(last)), .last_modified = mtime_of(st), .never_compress = !keep});
    if (keep) {
      std::lock_guard lock(cache_->mutex);
      // The entry about to be replaced must leave the count first, or its size would be counted
      // twice. It may be an outdated version or one that another thread stored after the same
      // miss.
      if (auto it = cache_->files.find(path); it != cache_->files.end()) cache_->bytes -= it->second.body->bytes().size();
      // No eviction order: when the new body does not fit, everything goes. With 62 MiB held, a 4
      // MiB file empties the cache and leaves 4 MiB counted. Requests still using a dropped body
      // hold their own shared_ptr.
      if (cache_->bytes + body->bytes().size() > kMaxKeptBytes) {
        cache_->files.clear();
        cache_->bytes = 0;
      }
      cache_->files.insert_or_assign(path, KeptFile{key_of(st), body});
      cache_->bytes += body->bytes().size();
    }
  }
  auto response = kept_response(request, *body);
  // The path without the root, such as "/css/site.css"; for a directory it ends in "/index.html",
  // so that is the form immutable_paths must list.
  const std::string_view relative = std::string_view(path).substr(below);
  const bool immutable = std::ranges::find(options_.immutable_paths, relative) != options_.immutable_paths.end();
  response.set(Field::cache_control, immutable ? kImmutableCacheControl : kRevalidateCacheControl);
  return response;
}

std::string_view content_type_for(std::string_view file_name) {
  // Extensions must be lowercase, as only the file name's letters are folded when comparing. The
  // array size must equal the number of rows: spare rows would be empty and match a name ending in
  // a dot.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain"},
      {"xml", "text/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"webmanifest", "application/manifest+json"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  }};
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto ext = file_name.substr(dot + 1);
  for (const auto& [e, type] : kTypes)
    if (ext.size() == e.size() && std::equal(ext.begin(), ext.end(), e.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        }))
      return type;
  return "application/octet-stream";
}

Handler serve_dir(std::filesystem::path root, StaticFilesOptions options) {
  // Shared, so copies of the handler use one cache.
  auto files = std::make_shared<const StaticFiles>(std::move(root), std::move(options));
  return [files](Request& req) -> asio::awaitable<Response> {
    if (req.method() != Method::get && req.method() != Method::head) {
      auto res = empty_response(Status::method_not_allowed);
      res.set(Field::allow, "GET, HEAD");
      co_return res;
    }
    // A broken escape is a malformed request, as it is for routed paths.
    if (!percent_decode(req.nested_path())) co_return text_response(Status::bad_request, "Invalid URL");
    // The escapes are known to be valid here, so an empty result means a missing or refused path.
    if (auto res = files->lookup(req, req.nested_path())) co_return std::move(*res);
    co_return empty_response(Status::not_found);
  };
}

}  // namespace zv::http
