#include <csignal>
#include <cstdio>

#include "src/app/main/allocator.hpp"
#include "src/app/main/app.hpp"

int main() {
  // A client that closes its socket mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  zv::app::keep_freed_pages_a_while();
  try {
    auto result = zv::app::run();
    if (!result) {
      std::fprintf(stderr, "Error: %s\n", zv::app_error_debug(result.error()).c_str());
      return 1;
    }
    return 0;
  } catch (const zv::app::FatalStartupError& e) {
    std::fprintf(stderr, "fatal: %s\n", e.message.c_str());
    return 2;
  }
}
