#pragma once
// A batch processor: a bounded queue filled by any thread and emptied by its own export
// thread, in batches, on a schedule or as soon as a batch is full. A full queue drops the new
// item and counts it: producers (the request path) never wait for the network.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::otlp {

struct BatchOptions {
  std::string thread_name;  // the OS keeps the first 15 characters
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5'000};
  std::chrono::milliseconds export_timeout{30'000};
};

template <typename T>
class BatchProcessor {
 public:
  // Called on the export thread, one batch at a time, with the deadline of that export.
  using ExportFn = std::function<void(std::vector<T>& batch, std::chrono::steady_clock::time_point deadline)>;

  BatchProcessor(BatchOptions options, ExportFn export_fn)
      : options_(std::move(options)), export_(std::move(export_fn)) {
    options_.max_export_batch_size = std::max<std::size_t>(1, std::min(options_.max_export_batch_size,
                                                                       std::max<std::size_t>(1, options_.max_queue_size)));
    thread_ = std::thread([this] { run(); });
  }
  ~BatchProcessor() { shutdown(); }
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  // Never blocks on the export; false (and counted) when the queue is full or shut down.
  bool try_push(T item) {
    std::unique_lock lock(mutex_);
    if (stopping_ || queue_.size() >= options_.max_queue_size) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(item));
    if (queue_.size() == options_.max_export_batch_size) {
      lock.unlock();
      wake_.notify_one();
    }
    return true;
  }

  // Exports everything queued so far; false when that did not finish within `timeout`.
  bool force_flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (finished_) return queue_.empty();
    auto generation = ++flush_requested_;
    wake_.notify_one();
    return flushed_.wait_for(lock, timeout, [&] { return flush_done_ >= generation || finished_; });
  }

  // Exports what is queued, then stops the export thread. Blocking; idempotent.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    std::lock_guard join_lock(join_mutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  std::uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  const BatchOptions& options() const { return options_; }

 private:
  void run() {
    pthread_setname_np(pthread_self(), options_.thread_name.substr(0, 15).c_str());
    std::vector<T> batch;  // its storage goes back and forth with the queue's
    std::unique_lock lock(mutex_);
    auto next_export = std::chrono::steady_clock::now() + options_.schedule_delay;
    for (;;) {
      wake_.wait_until(lock, next_export, [&] {
        return stopping_ || flush_requested_ > flush_done_ || queue_.size() >= options_.max_export_batch_size;
      });
      const bool draining = stopping_ || flush_requested_ > flush_done_;
      const auto generation = flush_requested_;
      const bool due = std::chrono::steady_clock::now() >= next_export;
      while (!queue_.empty() && (draining || due || queue_.size() >= options_.max_export_batch_size)) {
        take_batch(batch);
        lock.unlock();
        export_(batch, std::chrono::steady_clock::now() + options_.export_timeout);
        batch.clear();  // the items die here, not under the lock producers wait on
        lock.lock();
        if (!draining && queue_.size() < options_.max_export_batch_size) break;
      }
      if (due || draining) next_export = std::chrono::steady_clock::now() + options_.schedule_delay;
      if (draining) {
        flush_done_ = generation;
        flushed_.notify_all();
      }
      if (stopping_ && queue_.empty()) break;
    }
    finished_ = true;
    flushed_.notify_all();
  }

  // Under the lock. A queue no longer than a batch is handed over whole, so the lock is held
  // for a swap rather than for moving every item.
  void take_batch(std::vector<T>& batch) {
    const auto n = options_.max_export_batch_size;
    if (queue_.size() <= n) {
      batch.swap(queue_);
      return;
    }
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
    queue_.erase(queue_.begin(), queue_.begin() + n);
  }

  BatchOptions options_;
  ExportFn export_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::vector<T> queue_;
  std::uint64_t dropped_ = 0;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_done_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  std::mutex join_mutex_;
  std::thread thread_;
};

}  // namespace zv::otlp
