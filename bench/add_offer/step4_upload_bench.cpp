// Eight authors finishing the classic wizard at once: step-4 uploads of a 1280 x 720 PNG with a
// full 16:9 crop, over loopback through the wizard's route, layers and step 4 as "Server" has
// them, into s3rver and PostgreSQL. Prints uploads per second and this process's peak RSS
// (server, clients and decoders; s3rver and PostgreSQL are processes of their own), beside the
// reference: the same eight threads running only the picture work in process.
//
// The machine is often shared, so uploads and reference alternate for a few rounds and the
// best round of each is compared as well. Beside them, where an upload's time goes: the stored
// object PUT bare to s3rver and through our client at the same concurrency (this also warms
// s3rver's JIT, which a real store does not have to do, before anything is timed), the CPU
// each upload costs this process, its io thread and s3rver, and one more round through a
// handler that times each stage of step 4, once against s3rver and once against a stub store.
// With `--largest=N` it measures instead the largest picture the step stores, one upload alone
// and then N at once: their times and the process's peak resident size during each
// (`--budget-mib=M` after it sets the memory budget, which by default refuses such a picture).
// `--photos` does the same for a 12-megapixel photo with a small and a full crop, one alone and
// eight at once, and `--crafted` for eight at once of each misleading or costly file, then each
// file small on the wire and long to decode alone, and three of it with an ordinary photo sent a
// second after them (`--crafted=WORD` of those whose name holds WORD).
// Needs ZV_PG_HOST / ZV_PG_PORT / ZV_PG_USER and ZV_NODE_MODULES, as the tests.

#include "lib/http_client/loopback_server.hpp"
#include "src/app/main/allocator.hpp"
#include "src/add_offer/image_fixtures.hpp"
#include "src/add_offer/image_processing.hpp"
#include "src/add_offer/session_cookie.hpp"
#include "src/auth/user_sync.hpp"
#include "src/core/telemetry/http_trace.hpp"
#include "tests/add_offer/step4_rig.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace zv::add_offer;
using Clock = std::chrono::steady_clock;

constexpr int kAuthors = 8;
constexpr int kUploadsEach = 8;
constexpr int kTotal = kAuthors * kUploadsEach;
constexpr int kRounds = 3;
constexpr std::uint32_t kWidth = 1280, kHeight = 720;

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// User and system seconds from a /proc stat line, whose fields after the name start with the state.
double stat_cpu_seconds(const std::string& line) {
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) rest >> skip;
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The children of this process (s3rver is one).
double children_cpu_seconds() {
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string line = first_line(entry.path() / "stat");
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) total += stat_cpu_seconds(line);
  }
  return total;
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long page_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// CPU spent between its construction and print(), per item.
class CpuMark {
 public:
  explicit CpuMark(pid_t io_thread) : io_thread_(io_thread) {}
  std::string per(int items) const {
    const CpuMark now(io_thread_);
    return fmt::format("CPU ms each: ours {:.1f} (io thread {:.1f}), s3rver {:.1f}; page faults each {}",
                       (now.ours_ - ours_) * 1000 / items, (now.io_ - io_) * 1000 / items,
                       (now.children_ - children_) * 1000 / items, (now.faults_ - faults_) / items);
  }

 private:
  pid_t io_thread_;
  double ours_ = process_cpu_seconds();
  double io_ = stat_cpu_seconds(first_line(fmt::format("/proc/self/task/{}/stat", io_thread_)));
  double children_ = children_cpu_seconds();
  long faults_ = page_faults();
};

template <typename F>
double run_threads(F each) {
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int a = 0; a < kAuthors; ++a) threads.emplace_back(each, a);
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The stages of step 4 in the order the step runs them, in milliseconds per upload.
struct Stages {
  static constexpr std::array<const char*, 6> kNames{"sign-in", "body", "form", "picture", "publish", "whole"};
  std::mutex mutex;
  std::vector<std::array<double, 6>> uploads;

  std::string medians() {
    std::lock_guard lock(mutex);
    std::string out;
    for (std::size_t k = 0; k < kNames.size(); ++k) {
      std::vector<double> v;
      for (const auto& u : uploads) v.push_back(u[k]);
      std::sort(v.begin(), v.end());
      out += fmt::format(" {} {:.1f}", kNames[k], v.empty() ? 0.0 : v[v.size() / 2]);
    }
    return out;
  }
};

// Step 4 as the step runs it for a sound upload, with a clock between the stages; nothing but
// the status is answered.
zv::http::Handler timed_step4(testing::Step4Rig& rig, Stages& stages, std::shared_ptr<const zv::s3::Client> store) {
  auto images = std::make_shared<const Step4ImageProcessor>(
      rig.blocking(),
      Step4ImageLimits{default_decode_concurrency(), rig.config()->image_processing_config.memory_budget_bytes()});
  PublishContext publish{rig.state().add_offer_session_repository, std::move(store), rig.config(),
                         rig.state().jobs_repository, rig.state().add_offer_session_claims};
  return [&rig, &stages, images, publish](zv::http::Request& request) -> boost::asio::awaitable<zv::http::Response> {
    std::array<double, 6> took{};
    const auto start = Clock::now();
    auto last = start;
    auto lap = [&](std::size_t stage) {
      const auto now = Clock::now();
      took[stage] = std::chrono::duration<double, std::milli>(now - last).count();
      last = now;
    };
    const auto failed = zv::http::empty_response(zv::http::Status::internal_server_error);
    const auto* claims = request.extensions().get<zv::auth::OptionalUserClaims>();
    if (claims == nullptr || !claims->claims) co_return failed;
    auto user = co_await zv::auth::sync_user(*rig.state().user_repository, *claims->claims);
    lap(0);
    auto body = co_await request.read_body();
    lap(1);
    if (!user || !body) co_return failed;
    auto multipart = co_await zv::http::read_multipart(request);
    if (!multipart) co_return failed;
    auto form = parse_step4_form(*multipart);
    lap(2);
    if (!form || !*form) co_return failed;
    const auto session = read_session_cookie(zv::http::CookieJar::from(request));
    auto image = co_await images->process(session.value_or(""), std::move(**form), 16.0 / 9.0);
    lap(3);
    if (!image) co_return failed;
    auto published =
        co_await publish_step4(publish, *user, session, std::move(*image), zv::telemetry::request_span(request));
    lap(4);
    took[5] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    {
      std::lock_guard lock(stages.mutex);
      stages.uploads.push_back(took);
    }
    co_return zv::http::empty_response(published ? zv::http::Status::ok : zv::http::Status::unprocessable_entity);
  };
}

// The peak resident size since the last reset, and the reset (Linux: clear_refs 5).
double resident_peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;  // kilobytes
  }
  return 0;
}
void reset_resident_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The largest picture the encoder takes at 16:9, 16383 x 9215, as an author could send it:
// flat enough to fit the body limit. The pixels change along each row and every 16 rows.
std::string largest_side_png() {
  constexpr std::uint32_t kSide = 16383, kOther = 9215;
  return fixtures::write_png_by_rows(kSide, kOther, [](std::uint32_t y, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      row[3 * x] = static_cast<std::uint8_t>(x >> 6);
      row[3 * x + 1] = static_cast<std::uint8_t>(y >> 4);
      row[3 * x + 2] = static_cast<std::uint8_t>((x >> 8) ^ (y >> 8));
    }
  });
}

// Uploads sent at once through the server's step 4, each in a session of its own, and what
// they made the process hold: the time of each answer and the peak resident size meanwhile.
class Rounds {
 public:
  Rounds(testing::Step4Rig& rig, int sessions) : rig_(rig), token_(rig.token("user_bench")) {
    zv::http_client::Client client({});
    for (int i = 0; i < sessions; ++i) sessions_.push_back(rig.session(client));
    rig.post(client, "step4", {}, std::nullopt, token_);  // the user row exists first
  }

  void round(std::string_view what, const std::vector<testing::Part>& parts, int at_once) {
    round(what, std::vector<Send>(at_once, Send{&parts}));
  }

  // One upload each, from a session of its own, each sent `after` the round began.
  struct Send {
    const std::vector<testing::Part>* parts;
    std::chrono::milliseconds after{0};
    std::string label;
  };
  void round(std::string_view what, const std::vector<Send>& sends) {
    reset_resident_peak();
    const double before = resident_peak_mib();
    std::vector<std::thread> threads;
    struct Answer {
      std::string label;
      int status;
      double took;
    };
    std::vector<Answer> answers(sends.size());
    const auto start = Clock::now();
    for (std::size_t i = 0; i < sends.size(); ++i) {
      threads.emplace_back([&, i, session = sessions_.at(next_++)] {
        std::this_thread::sleep_until(start + sends[i].after);
        zv::http_client::Client client({.limits = {.connect_timeout = std::chrono::seconds(5),
                                                   .total_timeout = std::chrono::seconds(600)}});
        auto answer = rig_.post(client, "step4", *sends[i].parts, session, token_);
        answers[i] = {sends[i].label, answer.status, std::chrono::duration<double>(Clock::now() - start).count()};
        if (answer.status != 200 && i == 0) fmt::print(stderr, "{}: {}\n", answer.status, answer.body.substr(0, 300));
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(answers.begin(), answers.end(), [](auto& a, auto& b) { return a.took < b.took; });
    std::string each;
    for (const auto& [label, status, took] : answers) each += fmt::format(" {}{} in {:.2f} s;", label, status, took);
    fmt::print("{}, {} at once: all answered in {:.2f} s;{} peak RSS {:.0f} MiB (from {:.0f} MiB)\n", what, sends.size(),
               seconds, each, resident_peak_mib(), before);
    std::fflush(stdout);
  }

 private:
  testing::Step4Rig& rig_;
  std::string token_;
  std::vector<std::string> sessions_;
  int next_ = 0;
};

testing::Step4Rig bench_rig(const char* modules, std::optional<std::uint64_t> budget_mib) {
  return testing::Step4Rig(modules, 2 * std::max(2u, std::thread::hardware_concurrency()),
                           [&](zv::config::AppConfig& config) {
                             if (budget_mib) config.image_processing_config.memory_budget_mib = *budget_mib;
                           });
}

std::vector<testing::Part> parts_of(std::string file, std::uint32_t w, std::uint32_t h) {
  return testing::picture_parts(std::move(file), std::to_string(w), std::to_string(h), "p", "0", "0");
}

// `--largest=N`: one largest-side upload alone, then N at once, through the server's step 4;
// the time of each and the process's peak resident size during each.
int largest_uploads(const char* modules, int n, std::optional<std::uint64_t> budget_mib) {
  const auto png = largest_side_png();
  auto rig = bench_rig(modules, budget_mib);
  Rounds rounds(rig, n + 1);
  fmt::print("picture: 16383 x 9215 PNG, {} bytes; decodes at once: {}, memory budget {} MiB\n", png.size(),
             default_decode_concurrency(), rig.config()->image_processing_config.memory_budget_mib);
  const auto parts = parts_of(png, 16383, 9215);
  rounds.round("largest", parts, 1);
  rounds.round("largest", parts, n);
  return 0;
}

// `--photos`: a 12-megapixel photo (4000 x 3000 JPEG, within the rig's 2 MiB body limit) with a
// small and with a full 16:9 crop, one alone and eight at once.
int photo_uploads(const char* modules, std::optional<std::uint64_t> budget_mib) {
  const auto jpeg = fixtures::write_jpeg(fixtures::photo_like(4000, 3000), 70);
  auto rig = bench_rig(modules, budget_mib);
  Rounds rounds(rig, 2 * (1 + kAuthors));
  fmt::print("picture: 4000 x 3000 JPEG, {} bytes; decodes at once: {}, memory budget {} MiB\n", jpeg.size(),
             default_decode_concurrency(), rig.config()->image_processing_config.memory_budget_mib);
  for (const auto& [what, w, h] : {std::tuple{"small crop 320 x 180", 320u, 180u}, {"full crop 4000 x 2250", 4000u, 2250u}}) {
    rounds.round(what, parts_of(jpeg, w, h), 1);
    rounds.round(what, parts_of(jpeg, w, h), kAuthors);
  }
  return 0;
}

// `--crafted`: eight at once of each file whose header misleads a reader or whose decode costs
// more than its pixels, each with a crop of the wrong shape (decoded in full, then refused), and
// the two large plain pictures with a small crop.
int crafted_uploads(const char* modules, std::string_view only, std::optional<std::uint64_t> budget_mib) {
  namespace fx = fixtures;
  using zv::add_offer::PixelLayout;
  const auto flat = [](std::uint32_t w, std::uint32_t h, PixelLayout layout) {
    return Raster{w, h, layout, std::vector<std::uint8_t>(std::size_t{w} * h * bytes_per_pixel(layout), 0x80)};
  };
  struct File {
    std::string name;
    std::string bytes;
    std::uint32_t w, h;
  };
  std::vector<File> files;
  files.push_back({"16 x 16 RGBA TIFF with one 8192 x 8192 tile",
                   fx::tiff_with_one_large_tile(8192),
                   16, 16});
  files.push_back({"8000 x 8000 TIFF naming 16 x 16 after", fx::with_tiff_size_named_again(fx::write_tiff(flat(8000, 8000, PixelLayout::Rgb8)), 16, 16), 16, 16});
  files.push_back({"11000 x 11000 progressive JPEG behind a 16 x 16 decoy",
                   fx::with_jpeg_decoy_frame(fx::with_jpeg_frame_size(fx::write_progressive_jpeg(fx::pattern(16, 16, PixelLayout::Rgb8)), 11000, 11000)),
                   16, 16});
  files.push_back({"6000 x 6000 gray progressive JPEG, last scan 1000 times more",
                   fx::with_last_scan_repeated(fx::write_progressive_jpeg(flat(6000, 6000, PixelLayout::L8)), 1000), 16, 16});
  files.push_back({"flat 4000 x 3000 JPEG, small crop", fx::write_jpeg(flat(4000, 3000, PixelLayout::Rgb8)), 320, 180});
  files.push_back({"6000 x 6000 Adam7 PNG, small crop", fx::write_png(flat(6000, 6000, PixelLayout::Rgb8), {.interlaced = true}), 320, 180});
  // Small on the wire and long to decode, each alone: the time it holds a core; made only when named.
  const auto arithmetic = [&](std::uint32_t side) {
    return [&flat, side] {
      return fx::with_last_scan_repeated(
          fx::with_jpeg_frame_size(fx::write_arithmetic_jpeg(flat(16, 16, PixelLayout::L8)), side, side), 26);
    };
  };
  struct Costly {
    std::string name;
    std::function<std::string()> make;
  };
  std::vector<Costly> alone;
  alone.push_back({"16000 x 16000 gray progressive arithmetic-coded JPEG, 32 scans", arithmetic(16000)});
  alone.push_back({"18000 x 18000 gray progressive arithmetic-coded JPEG, 32 scans", arithmetic(18000)});
  alone.push_back({"16000 x 16000 gray progressive JPEG, 32 scans", [&flat] {
                     return fx::with_last_scan_repeated(fx::write_progressive_jpeg(flat(16000, 16000, PixelLayout::L8)), 26);
                   }});
  alone.push_back({"1 x 67108864 gray PNG", [] {
                     return fx::write_png_by_rows(1, 1 << 26, [](std::uint32_t, std::uint8_t* row) { std::memset(row, 0x80, 3); });
                   }});
  const auto photo = fixtures::write_jpeg(fixtures::photo_like(4000, 3000), 70);
  const auto photo_parts = parts_of(photo, 4000, 2250);
  auto rig = bench_rig(modules, budget_mib);
  Rounds rounds(rig, kAuthors * static_cast<int>(files.size()) + static_cast<int>(alone.size()) * (1 + 3 + 1) + 1);
  fmt::print("decodes at once: {}, memory budget {} MiB\n", default_decode_concurrency(),
             rig.config()->image_processing_config.memory_budget_mib);
  for (const auto& file : files) {
    if (file.name.find(only) == std::string::npos) continue;
    rounds.round(fmt::format("{} ({} bytes)", file.name, file.bytes.size()), parts_of(file.bytes, file.w, file.h), kAuthors);
  }
  bool photo_alone = false;  // the reference for the photo's answer, once in the run
  for (const auto& costly : alone) {
    if (costly.name.find(only) == std::string::npos) continue;
    if (!std::exchange(photo_alone, true)) {
      rounds.round(fmt::format("a 4000 x 3000 photo, full crop ({} bytes)", photo.size()), photo_parts, 1);
    }
    const auto bytes = costly.make();
    const auto parts = parts_of(bytes, 16, 16);
    rounds.round(fmt::format("{} ({} bytes)", costly.name, bytes.size()), parts, 1);
    // Three of them, then an ordinary photo a second later from another session.
    std::vector<Rounds::Send> sends(3, Rounds::Send{&parts, {}, "crafted "});
    sends.push_back({&photo_parts, std::chrono::seconds(1), "photo "});
    rounds.round("three of them, then a 4000 x 3000 photo 1 s later", sends);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zv::app::keep_freed_pages_a_while();  // as the server does
  const char* modules = std::getenv("ZV_NODE_MODULES");
  if (std::getenv("ZV_PG_HOST") == nullptr || modules == nullptr) {
    std::puts("skipped: ZV_PG_HOST or ZV_NODE_MODULES is not set");
    return 0;
  }
  // `--budget-mib=M` last sets the memory budget.
  std::optional<std::uint64_t> budget_mib;
  if (argc > 2 && std::string_view(argv[argc - 1]).starts_with("--budget-mib=")) budget_mib = std::stoull(argv[argc - 1] + 13);
  if (argc > 1 && std::string_view(argv[1]).starts_with("--largest=")) {
    return largest_uploads(modules, std::max(1, std::atoi(argv[1] + 10)), budget_mib);
  }
  if (argc > 1 && std::string_view(argv[1]) == "--photos") return photo_uploads(modules, budget_mib);
  if (argc > 1 && std::string_view(argv[1]).starts_with("--crafted")) {
    return crafted_uploads(modules, std::string_view(argv[1]).substr(std::min<std::size_t>(10, std::strlen(argv[1]))), budget_mib);
  }
  const auto png = std::make_shared<const std::string>(fixtures::write_png(fixtures::photo_like(kWidth, kHeight)));
  // The server's blocking pool size (twice the processors).
  testing::Step4Rig rig(modules, 2 * std::max(2u, std::thread::hardware_concurrency()));
  const std::string token = rig.token("user_bench");
  const std::string w = std::to_string(kWidth), h = std::to_string(kHeight);
  const auto parts = testing::picture_parts(*png, w, h, "p.png", "0", "0");
  const pid_t io_thread = rig.await([]() -> boost::asio::awaitable<pid_t> { co_return ::gettid(); }());

  zv::http_client::testing::LoopbackServer stub_store_server([](const auto&) { return zv::http_client::testing::Reply{}; });
  auto stub_store = zv::s3::Client::create({.endpoint = stub_store_server.base_url(),
                                            .region = "us-east-1",
                                            .credentials = {.access_key_id = "S3RVER", .secret_access_key = "S3RVER"},
                                            .force_path_style = true},
                                           {});
  if (!stub_store) return 1;
  std::vector<std::pair<std::string, const testing::Running*>> timed_routes;
  std::vector<std::unique_ptr<Stages>> stages;
  for (auto store : {rig.state().object_store, std::make_shared<const zv::s3::Client>(std::move(*stub_store))}) {
    stages.push_back(std::make_unique<Stages>());
    timed_routes.emplace_back(timed_routes.empty() ? "s3rver" : "a stub store",
                              &rig.serve_extra(timed_step4(rig, *stages.back(), std::move(store))));
  }

  // Every author's sessions through steps 1 to 3 first, so that only step 4 is timed.
  const int rounds_with_sessions = kRounds + static_cast<int>(timed_routes.size());
  std::vector<std::vector<std::string>> sessions(kAuthors);
  run_threads([&](int a) {
    zv::http_client::Client client({.limits = {.connect_timeout = std::chrono::seconds(5),
                                               .total_timeout = std::chrono::seconds(120)}});
    for (int i = 0; i < kUploadsEach * rounds_with_sessions; ++i) sessions[a].push_back(rig.session(client));
  });
  // The author's user row exists before the timed run: first sign-ins of one person that race
  // each other are not what is measured here.
  {
    zv::http_client::Client client({});
    rig.post(client, "step4", {}, std::nullopt, token);
  }
  const double rss_before = peak_rss_mib();

  // The stored object, PUT bare and through our client, eight at once.
  auto encoded = process_step4_image("bench", {"image/png", png, 0, 0, float(kWidth), float(kHeight)}, 16.0 / 9.0);
  if (!encoded) return 1;
  const std::string& object = *encoded->bytes;
  auto put_rate = [&](const char* what, auto put) {
    std::atomic<int> stored{0};
    const CpuMark cpu(io_thread);
    const double seconds = run_threads([&](int a) {
      for (int i = 0; i < kUploadsEach; ++i) stored += put(fmt::format("{}-{}-{}.webp", what, a, i)) ? 1 : 0;
    });
    fmt::print("{} PUTs of the {}-byte object: {} stored, {:.1f}/s; {}\n", what, object.size(), stored.load(),
               stored / seconds, cpu.per(kTotal));
  };
  put_rate("bare", [&](const std::string& key) {
    thread_local zv::http_client::Client client({});
    auto put = client.perform({"PUT", fmt::format("{}/{}/{}", rig.s3_endpoint(), testing::kBucket, key),
                               {{"Content-Type", "image/webp"}}, object});
    return put && put->status == 200;
  });
  put_rate("s3 client", [&](const std::string& key) {
    return rig.await(rig.state().object_store->put_object(std::string(testing::kBucket), key, object, "image/webp"))
        .has_value();
  });

  fmt::print("picture: {} x {} PNG, {} bytes; decodes at once: {}\n", kWidth, kHeight, png->size(),
             default_decode_concurrency());
  int next_session = 0;
  auto upload_round = [&](const testing::Running* to) {
    std::atomic<int> ok{0};
    const int first = next_session;
    next_session += kUploadsEach;
    const double seconds = run_threads([&](int a) {
      zv::http_client::Client client({.limits = {.connect_timeout = std::chrono::seconds(5),
                                                 .total_timeout = std::chrono::seconds(120)}});
      for (int i = first; i < first + kUploadsEach; ++i) {
        auto answer = rig.post(client, "step4", parts, sessions[a][i], token, true, to);
        if (answer.status == 200) ++ok;
        else fmt::print(stderr, "session '{}': {} {}\n", sessions[a][i], answer.status, answer.body);
      }
    });
    return std::pair{ok.load(), ok / seconds};
  };

  double best_uploads = 0, best_reference = 0;
  std::vector<double> ratios;
  bool all_ok = true;
  double rss_after_uploads = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const CpuMark upload_cpu(io_thread);
    const auto [ok, rps] = upload_round(nullptr);
    const std::string upload_cost = upload_cpu.per(kTotal);
    if (round == 1) rss_after_uploads = peak_rss_mib();
    all_ok = all_ok && ok == kTotal;

    // The reference: the picture work alone, eight threads, nothing else.
    const CpuMark reference_cpu(io_thread);
    const double reference_seconds = run_threads([&](int) {
      for (int i = 0; i < kUploadsEach; ++i) {
        Step4FormData form{"image/png", png, 0, 0, static_cast<float>(kWidth), static_cast<float>(kHeight)};
        if (!process_step4_image("bench", std::move(form), 16.0 / 9.0)) std::puts("reference processing failed");
      }
    });
    const double reference_rps = kTotal / reference_seconds;
    best_uploads = std::max(best_uploads, rps);
    best_reference = std::max(best_reference, reference_rps);
    ratios.push_back(rps / reference_rps);
    fmt::print("round {}: {} concurrent authors x {} step-4 uploads: {} answered 200, {:.1f} requests/s; "
               "reference, picture work only on {} threads: {:.1f} pictures/s; ratio {:.2f}\n",
               round, kAuthors, kUploadsEach, ok, rps, kAuthors, reference_rps, rps / reference_rps);
    fmt::print("  uploads {}\n  reference {}\n", upload_cost, reference_cpu.per(kTotal));
  }
  std::sort(ratios.begin(), ratios.end());
  fmt::print("step-4 uploads: best {:.1f} requests/s; reference best {:.1f} pictures/s; ratio of the bests {:.2f}, "
             "median ratio {:.2f}\n",
             best_uploads, best_reference, best_uploads / best_reference, ratios[ratios.size() / 2]);
  fmt::print("jobs rows: {}\n", rig.db().scalar("SELECT count(*) FROM jobs"));

  for (std::size_t i = 0; i < timed_routes.size(); ++i) {
    const auto [ok, rps] = upload_round(timed_routes[i].second);
    fmt::print("stages, object store {}: {} answered 200, {:.1f} requests/s; median ms:{}\n", timed_routes[i].first,
               ok, rps, stages[i]->medians());
  }
  fmt::print("peak RSS: {:.0f} MiB after steps 1-3, {:.0f} MiB after the first {} uploads\n", rss_before,
             rss_after_uploads, kTotal);
  return all_ok ? 0 : 1;
}
