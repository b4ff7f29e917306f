// Writes the sample IP2Location file (indexed, IPv4 and IPv6) for the local run.
// Usage: make_test_db <path>. The file appears under its name only once it is complete.

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "lib/ip2location/test_db.hpp"

int main(int argc, char** argv) {
  namespace db = zv::ip2location::test_db;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path path = argv[1];
  std::error_code error;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  const std::filesystem::path partial = path.string() + ".partial";
  if (!db::write(partial, db::build(db::sample_rows()))) {
    std::fprintf(stderr, "make_test_db: cannot write %s\n", partial.c_str());
    return 1;
  }
  std::filesystem::rename(partial, path, error);
  if (error) {
    std::fprintf(stderr, "make_test_db: cannot rename to %s: %s\n", path.c_str(),
                 error.message().c_str());
    return 1;
  }
  return 0;
}
