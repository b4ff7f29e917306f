/*
 * Keeps the process-wide logger, gives spans their identity and times, and passes events and ended
 * spans to the sinks. install() publishes a logger under g_mutex and raises g_generation;
 * current() compares that number with the thread's own and takes the lock only when they differ.
 * enabled(), emit() and the spans reach the logger through current(). The capture classes at the
 * end keep copies of what they receive, and ScopedCapture swaps them in and out through
 * reinstall_for_tests().
 */
#include "lib/log/log.hpp"
#include "lib/log/console_writer.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <random>
#include <shared_mutex>

namespace zv::log {
namespace {

// Not changed once published, so threads read the filter and the sink list without a lock. Several
// threads may call the same sink at once, so a sink guards its own state.
struct Logger {
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::function<bool(const std::array<std::uint8_t, 16>&)> sample_root;
};

std::shared_mutex g_mutex;
std::shared_ptr<const Logger> g_logger;  // null until install()
// Upper bound over the filter's directives, read without a lock; off until install() makes
// enabled() refuse early.
std::atomic<Level> g_max_level{Level::off};
std::atomic<std::uint64_t> g_generation{0};  // counts the installs, so threads see a new logger

// Every span and event asks for the logger: each thread keeps its own reference, so that the
// threads do not all write the one lock and reference count. A thread gives up an old logger
// the next time it asks after an install.
struct HeldLogger {
  // Zero equals the starting g_generation, so before the first install a thread keeps its null
  // logger without locking.
  std::uint64_t generation = 0;
  std::shared_ptr<const Logger> logger;
};
thread_local HeldLogger t_held;

// The reference points into this thread's slot, and a later call on the same thread may replace
// the logger there.
const std::shared_ptr<const Logger>& current() {
  if (t_held.generation != g_generation.load(std::memory_order_acquire)) {
    std::shared_lock lock(g_mutex);
    t_held.logger = g_logger;
    // Relaxed is enough here: the number is raised under the exclusive lock, so under the shared
    // lock it belongs to the pointer just copied.
    t_held.generation = g_generation.load(std::memory_order_relaxed);
  }
  return t_held.logger;
}

// Ids need to be unique, not secret: one generator per thread, seeded once from the system's
// randomness, keeps the cost of a span away from the crypto library (it ran on every span).
std::mt19937_64& id_generator() {
  thread_local std::mt19937_64 generator = [] {
    std::array<std::uint32_t, 8> seed{};
    // RAND_bytes returns 1 on success; otherwise the seed comes from std::random_device.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(sizeof seed)) != 1) {
      std::random_device device;
      for (auto& s : seed) s = device();
    }
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937_64(sequence);
  }();
  return generator;
}

template <std::size_t N>
void random_bytes(std::array<std::uint8_t, N>& out) {
  auto& generator = id_generator();
  // Each 64-bit word fills up to eight bytes, lowest byte first: a 16-byte trace id takes two
  // words, a span id one.
  for (std::size_t i = 0; i < N; i += 8) {
    auto word = generator();
    for (std::size_t k = 0; k < 8 && i + k < N; ++k) out[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& a) {
  for (auto b : a)
    if (b) return false;
  return true;
}

}  // namespace

bool install(Setup setup) {
  std::unique_lock lock(g_mutex);
  if (g_logger) return false;
  // Read before the filter is moved into the Logger below.
  g_max_level = setup.filter.max_level();
  g_logger = std::make_shared<Logger>(
      Logger{std::move(setup.filter), std::move(setup.sinks), std::move(setup.sample_root)});
  g_generation.fetch_add(1, std::memory_order_release);
  return true;
}

void reinstall_for_tests(std::optional<Setup> setup) {
  detail::flush_console_writers();  // what the old sinks wrote is on its streams
  // The generation falls back to 0, which no longer matches, so this thread's next current()
  // fetches afresh. Other threads keep the old sinks alive until they ask again.
  t_held = {};  // the old sinks go now, as far as this thread holds them
  std::unique_lock lock(g_mutex);
  // Raised before the pointer changes, yet a thread that sees the new number waits for g_mutex and
  // so gets the new logger.
  g_generation.fetch_add(1, std::memory_order_release);
  if (!setup) {
    g_logger.reset();
    g_max_level = Level::off;
    return;
  }
  g_max_level = setup->filter.max_level();
  g_logger = std::make_shared<Logger>(
      Logger{std::move(setup->filter), std::move(setup->sinks), std::move(setup->sample_root)});
}

bool enabled(Level level, std::string_view target) {
  if (level == Level::off || level > g_max_level.load(std::memory_order_relaxed)) return false;
  const auto& logger = current();
  return logger && logger->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, const SpanPtr& span, std::string message,
          const Fields& fields, std::source_location location) {
  const auto& logger = current();
  // Checked again because emit() can be called without enabled() before it.
  if (!logger || !logger->filter.enabled(level, target)) return;
  // Holds views and references to the arguments of this call, so a sink must copy what it keeps
  // beyond on_event().
  Event event{level, target, message, fields, span, std::chrono::system_clock::now(), location};
  for (const auto& sink : logger->sinks) sink->on_event(event);
}

Span::Span(std::string name, std::string target, Level level, std::shared_ptr<Span> parent,
           Fields fields)
    : name_(std::move(name)),
      target_(std::move(target)),
      level_(level),
      parent_(std::move(parent)),
      fields_(std::move(fields)),
      start_(std::chrono::system_clock::now()) {
  if (parent_) {
    // Copied at creation: a later set_remote_parent() on the parent does not reach this span.
    trace_id_ = parent_->trace_id_;
    trace_flags_ = parent_->trace_flags_;
    trace_state_ = parent_->trace_state_;
  } else {
    // Zero ids are drawn again, since W3C trace context treats an all-zero id as invalid.
    do random_bytes(trace_id_);
    while (all_zero(trace_id_));
  }
  do random_bytes(span_id_);
  while (all_zero(span_id_));
  const auto& logger = current();
  // Settled once, at creation. A disabled span still has ids and fields and can be a parent; end()
  // just does not report it.
  enabled_ = logger && logger->filter.enabled(level_, target_);
  // Sampling is decided at the root; children have inherited its flag above.
  if (!parent_ && logger && logger->sample_root) trace_flags_ = logger->sample_root(trace_id_) ? 1 : 0;
}

SpanPtr Span::start(std::string name, std::string target, Level level, SpanPtr parent, Fields fields) {
  // The constructor is private, so std::make_shared cannot reach it.
  return SpanPtr(new Span(std::move(name), std::move(target), level, std::move(parent), std::move(fields)));
}

// When the span ends here, no shared_ptr owns it any more, so a sink cannot obtain one in
// on_span_end() and has to copy what it needs.
Span::~Span() { end(); }

void Span::set_field(std::string_view key, std::string value, bool integer) {
  std::lock_guard lock(mutex_);
  for (auto& f : fields_) {
    if (f.key == key) {
      f.value = std::move(value);
      f.integer = integer;
      return;
    }
  }
  fields_.push_back(Field{std::string(key), std::move(value), integer});
}

void Span::record(std::string_view key, std::string value) { set_field(key, std::move(value), false); }

void Span::record(std::string_view key, std::uint64_t value) { set_field(key, std::to_string(value), true); }

void Span::end() {
  // The exchange lets one caller through, so an explicit end() followed by the destructor reports
  // the span once and keeps the first end time.
  if (ended_.exchange(true)) return;
  end_ = std::chrono::system_clock::now();
  if (!enabled_) return;
  const auto& logger = current();
  if (!logger) return;
  for (const auto& sink : logger->sinks) sink->on_span_end(*this);
}

Fields Span::fields() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

std::optional<std::string> Span::field(std::string_view key) const {
  std::lock_guard lock(mutex_);
  for (const auto& f : fields_)
    if (f.key == key) return f.value;
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 8>> Span::parent_span_id() const {
  if (parent_) return parent_->span_id_;
  return remote_parent_span_id_;
}

void Span::set_remote_parent(const RemoteParent& remote) {
  // Replaces the trace id and flags made at construction, including any sample_root decision; the
  // span keeps its own span id.
  trace_id_ = remote.trace_id;
  remote_parent_span_id_ = remote.span_id;
  trace_flags_ = remote.flags;
  trace_state_ = remote.trace_state;
}

bool colors_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

void CaptureSink::on_event(const Event& event) {
  Record r{event.level, std::string(event.target), std::string(event.message), event.fields, {}, event.location};
  // Walks from the innermost span outwards and inserts at the front, which leaves the outermost
  // first.
  for (auto s = event.span; s; s = s->parent()) r.spans.insert(r.spans.begin(), s->name());
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(r));
}

void CaptureSink::on_span_end(const Span& span) {
  // Taken before this sink's lock, so the span's mutex and the sink's are not held together.
  auto fields = span.fields();
  std::lock_guard lock(mutex_);
  // The three lists grow under one lock, so the same index means the same span in each.
  ended_.push_back(span.name());
  ended_fields_.push_back(std::move(fields));
  ended_ids_.push_back(SpanIds{span.trace_id(), span.span_id(), span.parent_span_id()});
}

std::vector<CaptureSink::Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> CaptureSink::ended_spans() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::vector<Fields> CaptureSink::ended_span_fields() const {
  std::lock_guard lock(mutex_);
  return ended_fields_;
}

std::vector<CaptureSink::SpanIds> CaptureSink::ended_span_ids() const {
  std::lock_guard lock(mutex_);
  return ended_ids_;
}

bool CaptureSink::contains(std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.message == message) return true;
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
  ended_.clear();
  ended_fields_.clear();
  ended_ids_.clear();
}

ScopedCapture::ScopedCapture(std::string_view filter) : sink_(std::make_shared<CaptureSink>()) {
  auto parsed = Filter::parse(filter);
  // A filter text that does not parse falls back to the default Filter, which passes info and
  // below in number.
  reinstall_for_tests(Setup{parsed ? *parsed : Filter{}, {sink_}});
}

// Uninstalls instead of restoring an earlier logger, so after a nested capture ends the outer one
// receives nothing more.
ScopedCapture::~ScopedCapture() { reinstall_for_tests(std::nullopt); }

}  // namespace zv::log
