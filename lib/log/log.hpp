#pragma once
// Structured logging: events with a target (a module path such as "server::apperror"),
// a level, a formatted message and optional fields, emitted inside an explicit span chain.
// Spans travel explicitly through request and task contexts: coroutines hop threads, so
// nothing here relies on thread-local "current span" state.

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zv::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...
std::optional<Level> parse_level(std::string_view text);  // case-insensitive; "off" included

struct Field {
  std::string key;
  std::string value;
  // Exported as an integer attribute rather than text (the console shows both alike).
  bool integer = false;
};
using Fields = std::vector<Field>;

// A span: a named, timed unit of work with fields that may be recorded after creation.
// Parent links form the chain shown on console lines and exported as span parents.
class Span : public std::enable_shared_from_this<Span> {
 public:
  struct RemoteParent {
    std::array<std::uint8_t, 16> trace_id{};
    std::array<std::uint8_t, 8> span_id{};
    std::uint8_t flags = 1;
    std::string trace_state;
  };

  static std::shared_ptr<Span> start(std::string name, std::string target, Level level,
                                     std::shared_ptr<Span> parent, Fields fields = {});
  ~Span();  // ends the span if end() was not called
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Records (or replaces) a field. Declared-but-empty fields are simply not recorded yet.
  void record(std::string_view key, std::string value);
  void record(std::string_view key, std::uint64_t value);
  void end();

  const std::string& name() const { return name_; }
  const std::string& target() const { return target_; }
  Level level() const { return level_; }
  const std::shared_ptr<Span>& parent() const { return parent_; }
  Fields fields() const;
  // Calls f(const Field&) for each field under the span's lock, without copying them.
  template <typename F>
  void for_each_field(F&& f) const {
    std::lock_guard lock(mutex_);
    for (const auto& field : fields_) f(field);
  }
  std::optional<std::string> field(std::string_view key) const;

  // Identity for export: a 16-byte trace id shared along the chain and an 8-byte span id.
  const std::array<std::uint8_t, 16>& trace_id() const { return trace_id_; }
  const std::array<std::uint8_t, 8>& span_id() const { return span_id_; }
  // The parent span id: the local parent's, or the remote parent's when attached.
  std::optional<std::array<std::uint8_t, 8>> parent_span_id() const;
  std::uint8_t trace_flags() const { return trace_flags_; }
  const std::string& trace_state() const { return trace_state_; }
  // Attaches a remote parent (from a stored trace carrier); call before child spans start.
  void set_remote_parent(const RemoteParent& remote);

  // Whether the trace is sampled (bit 0 of the W3C trace flags).
  bool sampled() const { return (trace_flags_ & 1) != 0; }

  std::chrono::system_clock::time_point start_time() const { return start_; }
  std::chrono::system_clock::time_point end_time() const { return end_; }
  bool enabled() const { return enabled_; }

 private:
  Span(std::string name, std::string target, Level level, std::shared_ptr<Span> parent,
       Fields fields);
  void set_field(std::string_view key, std::string value, bool integer);

  std::string name_;
  std::string target_;
  Level level_;
  std::shared_ptr<Span> parent_;
  mutable std::mutex mutex_;
  Fields fields_;
  std::array<std::uint8_t, 16> trace_id_{};
  std::array<std::uint8_t, 8> span_id_{};
  std::optional<std::array<std::uint8_t, 8>> remote_parent_span_id_;
  std::uint8_t trace_flags_ = 1;
  std::string trace_state_;
  std::chrono::system_clock::time_point start_;
  std::chrono::system_clock::time_point end_;
  std::atomic<bool> ended_{false};
  bool enabled_ = true;
};
using SpanPtr = std::shared_ptr<Span>;

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  const Fields& fields;
  const SpanPtr& span;  // innermost enclosing span, may be null
  std::chrono::system_clock::time_point time;
  std::source_location location;
};

// Where events and finished spans go: the console, and the OTLP exporter when export is on.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_event(const Event& event) = 0;
  virtual void on_span_end(const Span& /*span*/) {}
};

// Directive filter: "info", "server=debug,server::db=warn", prefix matching on "::" boundaries;
// the longest matching target prefix wins, the bare level is the default.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  static Filter from_env_or_default(const char* variable, std::string_view fallback);
  void add_directive(std::string target, Level level);
  bool enabled(Level level, std::string_view target) const;
  Level max_level() const;

 private:
  Level default_level_ = Level::info;
  std::vector<std::pair<std::string, Level>> directives_;  // sorted by target length, longest first
};

// Process-wide logger set-up. Before install() nothing is emitted anywhere.
struct Setup {
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
  // Decides the sampled flag of a span that starts a new trace; unset: every trace is sampled.
  std::function<bool(const std::array<std::uint8_t, 16>& trace_id)> sample_root;
};
// Returns false when a logger was already installed.
bool install(Setup setup);
// Test hook: replaces the installed logger unconditionally (nullptr-free Setup uninstalls).
void reinstall_for_tests(std::optional<Setup> setup);
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, const SpanPtr& span, std::string message,
          const Fields& fields = {}, std::source_location location = std::source_location::current());

// Console formatter: "2026-12-15T21:07:39.123456Z  INFO span{k=v}:inner: target: message k=v".
class ConsoleSink final : public Sink {
 public:
  struct Options {
    bool colors = true;
    std::FILE* out = stdout;
  };
  explicit ConsoleSink(Options options);
  void on_event(const Event& event) override;
  static std::string format(const Event& event, bool colors);

 private:
  Options options_;
};

// True unless NO_COLOR holds a non-empty value.
bool colors_from_env();

// Ends the process at once for what cannot go on: the lines the console writers still hold go
// to their streams first, so the log shows what led here, then `reason` straight to stderr.
[[noreturn]] void abort_with(std::string_view reason);

namespace detail {
// A format string that also remembers where the log statement stands.
template <typename... Args>
struct FormatAt {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& text, std::source_location location = std::source_location::current())
      : format(text), location(location) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};
template <typename... Args>
using Format = FormatAt<std::type_identity_t<Args>...>;

template <typename... Args>
void log_fmt(Level level, std::string_view target, const SpanPtr& span, const Format<Args...>& format,
             Args&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, span, fmt::format(format.format, std::forward<Args>(args)...), {}, format.location);
}
}  // namespace detail

// log::info("server", "Starting server at http://{}:{}", host, port);
// log::info(span, "server::add_offer::flow", "...", ...) to log inside a span.
#define ZV_LOG_LEVEL_FN(fn, lvl)                                                              \
  template <typename... Args>                                                                 \
  void fn(std::string_view target, detail::Format<Args...> format, Args&&... args) {          \
    detail::log_fmt<Args...>(lvl, target, nullptr, format, std::forward<Args>(args)...);      \
  }                                                                                           \
  template <typename... Args>                                                                 \
  void fn(const SpanPtr& span, std::string_view target, detail::Format<Args...> format,       \
          Args&&... args) {                                                                   \
    detail::log_fmt<Args...>(lvl, target, span, format, std::forward<Args>(args)...);         \
  }
ZV_LOG_LEVEL_FN(error, Level::error)
ZV_LOG_LEVEL_FN(warn, Level::warn)
ZV_LOG_LEVEL_FN(info, Level::info)
ZV_LOG_LEVEL_FN(debug, Level::debug)
ZV_LOG_LEVEL_FN(trace, Level::trace)
#undef ZV_LOG_LEVEL_FN

// Collects events in memory; tests install it to assert exact log lines.
class CaptureSink final : public Sink {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
    Fields fields;
    std::vector<std::string> spans;  // outermost first
    std::source_location location;   // of the log statement
  };
  // Who an ended span is: enough to check parent links and traces.
  struct SpanIds {
    std::array<std::uint8_t, 16> trace_id{};
    std::array<std::uint8_t, 8> span_id{};
    std::optional<std::array<std::uint8_t, 8>> parent_span_id;
  };
  void on_event(const Event& event) override;
  void on_span_end(const Span& span) override;
  std::vector<Record> records() const;
  std::vector<std::string> messages() const;
  std::vector<std::string> ended_spans() const;
  std::vector<Fields> ended_span_fields() const;  // in the order of ended_spans()
  std::vector<SpanIds> ended_span_ids() const;    // in the order of ended_spans()
  bool contains(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::vector<std::string> ended_;
  std::vector<Fields> ended_fields_;
  std::vector<SpanIds> ended_ids_;
};

// RAII for tests: installs a CaptureSink (and optionally a filter) for the scope.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter = "trace");
  ~ScopedCapture();
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace zv::log
