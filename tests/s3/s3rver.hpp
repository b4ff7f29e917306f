#pragma once
// One s3rver (npm) on a port of its choosing, with a fresh data folder and the two buckets of
// the local configuration, stopped with its owner.

#include "tests/process/child.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zv::s3::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::testing::ChildOptions;
using zv::testing::RunningChild;

constexpr std::string_view kListening = "S3rver listening on 127.0.0.1:";

// One s3rver on a port of its choosing, with a fresh data folder, stopped with the test.
class S3rver {
 public:
  static std::unique_ptr<S3rver> start(const std::string& modules) {
    auto server = std::unique_ptr<S3rver>(new S3rver());
    std::string base = (fs::temp_directory_path() / "zv-s3rver-XXXXXX").string();
    if (!::mkdtemp(base.data())) throw std::runtime_error("mkdtemp");
    server->root_ = base;
    fs::create_directory(server->root_ / "data");
    server->child_ = std::make_unique<RunningChild>(ChildOptions{
        .program = "/usr/bin/env",
        .cwd = server->root_.string(),
        .args = {"node", modules + "/s3rver/bin/s3rver.js", "-d", (server->root_ / "data").string(), "-a", "127.0.0.1",
                 "-p", "0", "-s", "--configure-bucket", "unverified-offer-images", "--configure-bucket", "offer-images"}});
    if (!server->child_->wait_for_output(kListening, 20s)) return nullptr;
    // Read on until the line with the port is whole.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
      const std::string& out = server->child_->out();
      auto at = out.find(kListening) + kListening.size();
      auto end = out.find('\n', at);
      if (end != std::string::npos) {
        server->port_ = out.substr(at, end - at);
        while (!server->port_.empty() && server->port_.back() == '\r') server->port_.pop_back();
        return server;
      }
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      server->child_->wait_for_output(out.substr(at) + "\n", 100ms);
    }
  }

  ~S3rver() {
    child_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + port_; }
  // The objects of one bucket: s3rver keeps each as "<key>._S3rver_object" beside its metadata.
  std::size_t stored_objects(std::string_view bucket) const {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "data" / bucket))
      if (entry.is_regular_file() && entry.path().filename().string().ends_with("._S3rver_object")) ++count;
    return count;
  }
  // The files s3rver keeps for one bucket's objects.
  std::size_t stored_files(std::string_view bucket) const {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "data" / bucket))
      if (entry.is_regular_file()) ++count;
    return count;
  }

 private:
  S3rver() = default;
  fs::path root_;
  std::unique_ptr<RunningChild> child_;
  std::string port_;
};

}  // namespace zv::s3::testing
