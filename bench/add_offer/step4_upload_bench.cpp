// Eight authors finishing the classic wizard at once: step-4 uploads of a 1280 x 720 PNG with a
// full 16:9 crop, over loopback through the wizard's route, layers and step 4 as "Server" has
// them, into s3rver and PostgreSQL. Prints uploads per second and this process's peak RSS
// (server, clients and decoders; s3rver and PostgreSQL are processes of their own), beside the
// reference: the same eight threads running only the picture work in process.
// Needs ZV_PG_HOST / ZV_PG_PORT / ZV_PG_USER and ZV_NODE_MODULES, as the tests.

#include "src/add_offer/image_fixtures.hpp"
#include "src/add_offer/image_processing.hpp"
#include "tests/add_offer/step4_rig.hpp"

#include <fmt/format.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using namespace zv::add_offer;
using Clock = std::chrono::steady_clock;

constexpr int kAuthors = 8;
constexpr int kUploadsEach = 8;
constexpr std::uint32_t kWidth = 1280, kHeight = 720;

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

template <typename F>
double run_threads(F each) {
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int a = 0; a < kAuthors; ++a) threads.emplace_back(each, a);
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const char* modules = std::getenv("ZV_NODE_MODULES");
  if (std::getenv("ZV_PG_HOST") == nullptr || modules == nullptr) {
    std::puts("skipped: ZV_PG_HOST or ZV_NODE_MODULES is not set");
    return 0;
  }
  const auto png = std::make_shared<const std::string>(fixtures::write_png(fixtures::photo_like(kWidth, kHeight)));
  // The server's blocking pool size (twice the processors).
  testing::Step4Rig rig(modules, 2 * std::max(2u, std::thread::hardware_concurrency()));
  const std::string token = rig.token("user_bench");
  const std::string w = std::to_string(kWidth), h = std::to_string(kHeight);

  // Every author's sessions through steps 1 to 3 first, so that only step 4 is timed.
  std::vector<std::vector<std::string>> sessions(kAuthors);
  run_threads([&](int a) {
    zv::http_client::Client client({.limits = {.connect_timeout = std::chrono::seconds(5),
                                               .total_timeout = std::chrono::seconds(120)}});
    for (int i = 0; i < kUploadsEach; ++i) sessions[a].push_back(rig.session(client));
  });
  // The author's user row exists before the timed run: first sign-ins of one person that race
  // each other are not what is measured here.
  {
    zv::http_client::Client client({});
    rig.post(client, "step4", {}, std::nullopt, token);
  }
  const double rss_before = peak_rss_mib();

  std::atomic<int> ok{0};
  const double upload_seconds = run_threads([&](int a) {
    zv::http_client::Client client({.limits = {.connect_timeout = std::chrono::seconds(5),
                                               .total_timeout = std::chrono::seconds(120)}});
    for (const auto& id : sessions[a]) {
      auto answer = rig.post(client, "step4", testing::picture_parts(*png, w, h, "p.png", "0", "0"), id, token);
      if (answer.status == 200) ++ok;
      else fmt::print(stderr, "session '{}': {} {}\n", id, answer.status, answer.body);
    }
  });
  const double rss_after_uploads = peak_rss_mib();
  const std::string jobs = rig.db().scalar("SELECT count(*) FROM jobs");

  // The reference: the picture work alone, eight threads, nothing else.
  const double reference_seconds = run_threads([&](int) {
    for (int i = 0; i < kUploadsEach; ++i) {
      Step4FormData form{"image/png", png, 0, 0, static_cast<float>(kWidth), static_cast<float>(kHeight)};
      if (!process_step4_image("bench", std::move(form), 16.0 / 9.0)) std::puts("reference processing failed");
    }
  });

  const int total = kAuthors * kUploadsEach;
  const double rps = ok / upload_seconds;
  const double reference_rps = total / reference_seconds;
  fmt::print("picture: {} x {} PNG, {} bytes; decodes at once: {}\n", kWidth, kHeight, png->size(),
             default_decode_concurrency());
  fmt::print("{} concurrent authors x {} step-4 uploads: {} answered 200, {} jobs rows\n", kAuthors, kUploadsEach,
             ok.load(), jobs);
  fmt::print("step-4 uploads: {:.1f} requests/s ({:.2f} s)\n", rps, upload_seconds);
  fmt::print("reference, picture work only on {} threads: {:.1f} pictures/s; ratio {:.2f}\n", kAuthors, reference_rps,
             rps / reference_rps);
  fmt::print("peak RSS: {:.0f} MiB after steps 1-3, {:.0f} MiB after the uploads\n", rss_before, rss_after_uploads);
  return ok == total ? 0 : 1;
}
