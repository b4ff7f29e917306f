#include "lib/log/log.hpp"
#include "lib/text/text.hpp"

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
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
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(tp - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// The lines on their way to one stream. Kept per stream, not per sink, so that the lines of
// every sink writing to it keep their order; a stream's outlet lives as long as the process.
struct Outlet {
  std::mutex mutex;
  std::string pending;   // not yet handed to the stream, in the order they came
  bool writing = false;  // a thread is writing; it also writes what comes in meanwhile
};

Outlet& outlet_of(std::FILE* out) {
  thread_local std::FILE* last = nullptr;
  thread_local Outlet* last_outlet = nullptr;
  if (out == last) return *last_outlet;
  static std::mutex registry_mutex;
  static std::vector<std::pair<std::FILE*, std::unique_ptr<Outlet>>> registry;
  std::lock_guard lock(registry_mutex);
  auto it = std::find_if(registry.begin(), registry.end(), [out](const auto& entry) { return entry.first == out; });
  if (it == registry.end()) it = registry.insert(registry.end(), {out, std::make_unique<Outlet>()});
  last = out;
  last_outlet = it->second.get();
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
  else fmt::format_to(std::back_inserter(out), "{}: ", event.target);
  // Messages and fields carry texts from outside: one event stays one line.
  text::append_escaped_controls(out, event.message);
  if (!event.fields.empty()) {
    out += ' ';
    append_fields(out, event.fields, colors);
  }
  out += '\n';
  return out;
}

// One thread writes to a stream at a time, outside the lock: the others add their lines to its
// next batch instead of waiting for the stream, and it returns only when nothing is left.
void ConsoleSink::on_event(const Event& event) {
  auto line = format(event, options_.colors);
  Outlet& outlet = outlet_of(options_.out);
  std::unique_lock lock(outlet.mutex);
  outlet.pending += line;
  if (outlet.writing) return;
  outlet.writing = true;
  std::string batch;
  while (!outlet.pending.empty()) {
    batch.swap(outlet.pending);
    lock.unlock();
    std::fwrite(batch.data(), 1, batch.size(), options_.out);
    std::fflush(options_.out);
    batch.clear();
    lock.lock();
  }
  outlet.writing = false;
}

}  // namespace zv::log
