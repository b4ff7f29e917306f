#include "lib/http/static_files.hpp"

#include "lib/http/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace zv::http {
namespace {

struct FileData {
  std::string data;
  bool is_index = false;
};

// Reads a regular file whole; a directory yields its index.html.
std::optional<FileData> read_file(const std::string& path, bool allow_directory) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    if (!allow_directory) return std::nullopt;
    auto index = read_file(path + "/index.html", false);
    if (index) index->is_index = true;
    return index;
  }
  if (!S_ISREG(st.st_mode)) {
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
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(done);
  return FileData{std::move(data)};
}

}  // namespace

StaticFiles::StaticFiles(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<Response> StaticFiles::lookup(std::string_view encoded_path) const {
  auto decoded = percent_decode(encoded_path);
  if (!decoded || decoded->find('\\') != std::string::npos || decoded->find('\0') != std::string::npos)
    return std::nullopt;
  std::string path = root_.string();
  std::string_view rest(*decoded);
  std::string_view last;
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
  auto file = read_file(path, true);
  if (!file) return std::nullopt;
  return make_response(Status::ok, std::move(file->data), content_type_for(file->is_index ? "index.html" : last));
}

std::string_view content_type_for(std::string_view file_name) {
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

Handler serve_dir(std::filesystem::path root) {
  auto files = std::make_shared<const StaticFiles>(std::move(root));
  return [files](Request& req) -> asio::awaitable<Response> {
    if (req.method() != Method::get && req.method() != Method::head) {
      auto res = empty_response(Status::method_not_allowed);
      res.set(Field::allow, "GET, HEAD");
      co_return res;
    }
    // A broken escape is a malformed request, as it is for routed paths.
    if (!percent_decode(req.nested_path())) co_return text_response(Status::bad_request, "Invalid URL");
    if (auto res = files->lookup(req.nested_path())) co_return std::move(*res);
    co_return empty_response(Status::not_found);
  };
}

}  // namespace zv::http
