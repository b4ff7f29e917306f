#include "lib/log/log.hpp"
#include "lib/log/console_writer.hpp"
#include "lib/text/text.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_color(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
    case Level::off: return "";
  }
  return "";
}

void append_fields(std::string& out, const Fields& fields, bool colors) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ' ';
    first = false;
    if (colors) fmt::format_to(std::back_inserter(out), "{}{}{}=", kItalic, f.key, kReset);
    else fmt::format_to(std::back_inserter(out), "{}=", f.key);
    text::append_escaped_controls(out, f.value);
  }
}

void append_time(std::string& out, std::chrono::system_clock::time_point tp) {
  auto secs = std::chrono::floor<std::chrono::seconds>(tp);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(tp - secs).count();
  // The date and time of day change once a second; lines come far more often.
  thread_local std::chrono::sys_seconds last{std::chrono::seconds::min()};
  thread_local std::string prefix;  // "2026-12-15T21:07:39."
  if (secs != last) {
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    prefix = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = secs;
  }
  out += prefix;
  char digits[7] = "000000";
  for (int i = 5; i >= 0 && micros > 0; --i, micros /= 10) digits[i] = static_cast<char>('0' + micros % 10);
  out.append(digits, 6);
  out += 'Z';
}

// The lines on their way to one stream and the thread that writes them there, so that a thread
// that logs never waits for the stream. One per stream, not per sink, so that the lines of every
// sink writing to it keep their order; it lives as long as the process.
class Outlet {
 public:
  explicit Outlet(std::FILE* out) : out_(out), writer_([this] { run(); }) { writer_.detach(); }

  void add(std::string_view line) {
    std::unique_lock lock(mutex_);
    // A stream that stops taking lines holds the loggers up, as a direct write would, rather
    // than letting the queue grow without end.
    room_.wait(lock, [this] { return pending_.size() < kMaxPendingBytes; });
    const bool asleep = pending_.empty();
    pending_ += line;
    queued_ += line.size();
    lock.unlock();
    if (asleep) wake_.notify_one();
  }

  // Waits for the lines queued so far, not for an empty queue: other threads may go on logging.
  void flush() {
    std::unique_lock lock(mutex_);
    const auto target = queued_;
    drained_.wait(lock, [this, target] { return written_ >= target; });
  }

 private:
  void run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !pending_.empty(); });
      batch.swap(pending_);
      room_.notify_all();
      lock.unlock();
      std::fwrite(batch.data(), 1, batch.size(), out_);
      std::fflush(out_);
      lock.lock();
      written_ += batch.size();
      batch.clear();
      drained_.notify_all();
    }
  }

  std::FILE* out_;
  std::mutex mutex_;
  static constexpr std::size_t kMaxPendingBytes = 8 << 20;
  std::condition_variable wake_, drained_, room_;
  std::string pending_;          // not yet handed to the stream, in the order they came
  std::uint64_t queued_ = 0;     // bytes ever added
  std::uint64_t written_ = 0;    // bytes ever handed to the stream
  std::thread writer_;    // last: it starts once the rest is there
};

std::mutex g_outlets_mutex;
// Never destroyed: a thread may still log while the process exits.
std::vector<std::pair<std::FILE*, Outlet*>>* g_outlets = nullptr;

Outlet& outlet_of(std::FILE* out) {
  thread_local std::FILE* last = nullptr;
  thread_local Outlet* last_outlet = nullptr;
  if (out == last) return *last_outlet;
  std::lock_guard lock(g_outlets_mutex);
  if (!g_outlets) {
    g_outlets = new std::vector<std::pair<std::FILE*, Outlet*>>();
    std::atexit(detail::flush_console_writers);
  }
  auto it = std::find_if(g_outlets->begin(), g_outlets->end(), [out](const auto& entry) { return entry.first == out; });
  if (it == g_outlets->end()) it = g_outlets->insert(g_outlets->end(), {out, new Outlet(out)});
  last = out;
  last_outlet = it->second;
  return *last_outlet;
}

}  // namespace

ConsoleSink::ConsoleSink(Options options) : options_(options) {}

std::string ConsoleSink::format(const Event& event, bool colors) {
  std::string out;
  out.reserve(128 + event.message.size());
  if (colors) out += kDim;
  append_time(out, event.time);
  if (colors) out += kReset;
  out += ' ';
  auto name = level_name(event.level);
  if (name.size() < 5) out.append(5 - name.size(), ' ');
  if (colors) fmt::format_to(std::back_inserter(out), "{}{}{}", level_color(event.level), name, kReset);
  else out += name;
  out += ' ';

  std::vector<const Span*> chain;
  for (auto s = event.span.get(); s; s = s->parent().get()) chain.insert(chain.begin(), s);
  for (const Span* s : chain) {
    if (colors) fmt::format_to(std::back_inserter(out), "{}{}{}", kBold, s->name(), kReset);
    else out += s->name();
    auto fields = s->fields();
    if (!fields.empty()) {
      out += colors ? std::string(kBold) + "{" + std::string(kReset) : "{";
      append_fields(out, fields, colors);
      out += colors ? std::string(kBold) + "}" + std::string(kReset) : "}";
    }
    out += colors ? std::string(kDim) + ":" + std::string(kReset) : ":";
  }
  if (!chain.empty()) out += ' ';
  if (colors) fmt::format_to(std::back_inserter(out), "{}{}:{} ", kDim, event.target, kReset);
  else out.append(event.target).append(": ");
  // Messages and fields carry texts from outside: one event stays one line.
  text::append_escaped_controls(out, event.message);
  if (!event.fields.empty()) {
    out += ' ';
    append_fields(out, event.fields, colors);
  }
  out += '\n';
  return out;
}

void ConsoleSink::on_event(const Event& event) {
  auto& outlet = outlet_of(options_.out);
  outlet.add(format(event, options_.colors));
  // What went wrong is on the stream, after every line before it, before the caller goes on: it
  // may write to the stream itself next, or stop.
  if (event.level == Level::error || event.level == Level::warn) outlet.flush();
}

void detail::flush_console_writers() {
  std::vector<Outlet*> outlets;
  {
    std::lock_guard lock(g_outlets_mutex);
    if (g_outlets)
      for (const auto& entry : *g_outlets) outlets.push_back(entry.second);
  }
  for (auto* outlet : outlets) outlet->flush();
}

void abort_with(std::string_view reason) {
  detail::flush_console_writers();
  std::fprintf(stderr, "%.*s\n", static_cast<int>(reason.size()), reason.data());
  std::abort();
}

}  // namespace zv::log
