/*
 * Derives the exporter's URL, batching, headers, resource and sampler from environment variables,
 * fixed defaults and values passed in by the caller. Variables are read through a Getenv function,
 * so a map can stand in for the process environment. The shared helpers first_of(), number() and
 * parse_key_values() report unusable text as nullopt, and the callers then fall back to a default
 * or ignore the variable instead of failing.
 */
#include "lib/otlp/settings.hpp"

#include "lib/text/text.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zv::otlp {
namespace {

using text::trim;

std::string_view signal_name(Signal signal) { return signal == Signal::traces ? "TRACES" : "LOGS"; }

// The order of the names is their priority. A blank variable counts as unset, so the search moves
// on to the next name.
std::optional<std::string> first_of(const Getenv& env, std::initializer_list<std::string> names) {
  for (const auto& name : names)
    if (auto v = env(name); v && !trim(*v).empty()) return std::string(trim(*v));
  return std::nullopt;
}

// The whole text must be decimal digits: "30s", "-5", surrounding blanks and values beyond 64 bits
// all give nullopt. Taking an optional lets a lookup be passed in directly.
std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// One bad escape rejects the whole text: "a%20b" becomes "a b", while "a%2" gives nullopt. A plus
// sign is kept as it is.
std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    // Both digits were checked above, so stoi cannot throw here.
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace

Getenv process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  };
}

// The returned function owns the map, so it stays usable after the caller's variables are gone.
Getenv env_from(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<std::string> signal_url(std::string_view base, Signal signal) {
  base = trim(base);
  while (base.ends_with('/')) base.remove_suffix(1);
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return std::nullopt;
  auto scheme = text::ascii_lower(parsed->scheme());
  // A query or fragment is refused because the signal path is appended to the end of the text and
  // would become part of it.
  if ((scheme != "http" && scheme != "https") || parsed->encoded_host().empty() || parsed->has_query() ||
      parsed->has_fragment())
    return std::nullopt;
  return std::string(base) + (signal == Signal::traces ? "/v1/traces" : "/v1/logs");
}

BatchOptions batch_options(Signal signal, std::size_t buffer_size, const Getenv& env) {
  const std::string prefix = signal == Signal::traces ? "OTEL_BSP_" : "OTEL_BLRP_";
  BatchOptions o;
  o.thread_name = signal == Signal::traces ? "OpenTelemetry.Traces.BatchProcessor" : "OpenTelemetry.Logs.BatchProcessor";
  // A buffer size of 0 still leaves room for one item.
  o.max_queue_size = std::max<std::size_t>(1, buffer_size);
  auto batch = number(env(prefix + "MAX_EXPORT_BATCH_SIZE")).value_or(512);
  // A batch cannot exceed the queue: with a buffer of 100, the default of 512 becomes 100. A
  // configured 0 is raised to 1.
  o.max_export_batch_size = std::max<std::size_t>(1, std::min<std::size_t>(o.max_queue_size, batch));
  o.schedule_delay = std::chrono::milliseconds(
      number(env(prefix + "SCHEDULE_DELAY")).value_or(signal == Signal::traces ? 5'000 : 1'000));
  o.export_timeout = std::chrono::milliseconds(number(env(prefix + "EXPORT_TIMEOUT")).value_or(30'000));
  return o;
}

ExporterOptions exporter_options(Signal signal, std::string url,
                                 const std::vector<std::pair<std::string, std::string>>& configured_headers,
                                 const Getenv& env) {
  const std::string own = "OTEL_EXPORTER_OTLP_" + std::string(signal_name(signal)) + "_";
  ExporterOptions o;
  o.url = std::move(url);
  // A later header replaces an earlier one of the same name, ignoring case as HTTP does. The order
  // of the calls below therefore sets the priority: the general variable, then the signal's own,
  // then the configured headers, which win.
  auto add = [&](const std::string& name, const std::string& value) {
    std::erase_if(o.headers, [&](const auto& h) { return text::ascii_lower(h.name) == text::ascii_lower(name); });
    o.headers.push_back({name, value});
  };
  for (const auto& variable : {std::string("OTEL_EXPORTER_OTLP_HEADERS"), own + "HEADERS"}) {
    // A list with one malformed member contributes no headers at all.
    if (auto text = env(variable))
      if (auto pairs = parse_key_values(*text))
        for (const auto& [k, v] : *pairs) add(k, v);
  }
  for (const auto& [k, v] : configured_headers) add(k, v);
  if (auto ms = number(first_of(env, {own + "TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"})))
    o.timeout = std::chrono::milliseconds(*ms);
  // The signal's own variable hides the general one. Values other than gzip, such as "none",
  // switch compression off.
  if (auto compression = first_of(env, {own + "COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION"}))
    o.gzip = text::ascii_lower(*compression) == "gzip";
  return o;
}

// Splitting comes before decoding, so an encoded comma stays inside its value: "a=1,,b=x%2Cy"
// gives a = "1" and b = "x,y". Empty members are skipped, and empty text gives an empty list, not
// nullopt. Duplicate keys are kept in order for the caller to resolve.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_key_values(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    auto member = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // One past the size ends the loop after the last member.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (member.empty()) continue;
    // Only the first equals sign separates, so a value may contain more of them.
    auto eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = trim(member.substr(0, eq));
    auto value = percent_decoded(trim(member.substr(eq + 1)));
    if (key.empty() || !value) return std::nullopt;
    out.emplace_back(std::string(key), std::move(*value));
  }
  return out;
}

Resource build_resource(const Attributes& fixed, const Getenv& env) {
  Resource r{fixed};
  // Existing keys are left alone, so whatever is added first wins and the caller's fixed
  // attributes cannot be overridden.
  auto add_missing = [&](const std::string& key, Value value) {
    if (std::none_of(r.attributes.begin(), r.attributes.end(), [&](const auto& kv) { return kv.key == key; }))
      r.attributes.push_back({key, std::move(value)});
  };
  add_missing("telemetry.sdk.name", std::string("zelvora-otlp"));
  add_missing("telemetry.sdk.language", std::string("cpp"));
  add_missing("telemetry.sdk.version", std::string("0.1.0"));
  if (auto text = env("OTEL_RESOURCE_ATTRIBUTES"))
    if (auto pairs = parse_key_values(*text))
      for (auto& [k, v] : *pairs) add_missing(k, std::move(v));
  if (auto name = first_of(env, {"OTEL_SERVICE_NAME"})) add_missing("service.name", *name);
  // Takes effect only if no earlier source supplied a service name.
  add_missing("service.name", std::string("unknown_service"));
  return r;
}

// The ratio decision depends only on the trace id, so the same id gets the same answer each time.
bool Sampler::sample(const TraceId& trace_id) const {
  switch (root) {
    case Root::always_on: return true;
    case Root::always_off: return false;
    case Root::ratio: break;
  }
  if (ratio >= 1.0) return true;
  if (ratio <= 0.0) return false;
  // The low 8 bytes of the id as a number, compared with the ratio's share of the range.
  std::uint64_t value = 0;
  for (std::size_t i = 8; i < 16; ++i) value = (value << 8) | trace_id[i];
  // Dropping 11 bits leaves 53, which a double holds exactly. With a ratio of 0.5 the limit is
  // 2^52, so ids whose byte 8 is below 0x80 are sampled.
  return static_cast<double>(value >> 11) < ratio * static_cast<double>(std::uint64_t{1} << 53);
}

Sampler sampler_from_env(const Getenv& env) {
  Sampler s;
  auto name = text::ascii_lower(first_of(env, {"OTEL_TRACES_SAMPLER"}).value_or("parentbased_always_on"));
  double ratio = 1.0;
  if (auto arg = first_of(env, {"OTEL_TRACES_SAMPLER_ARG"})) {
    char* end = nullptr;
    double v = std::strtod(arg->c_str(), &end);
    // The argument must be a number from 0 to 1 with nothing after it; "0.25x" or "2" leaves the
    // ratio at 1.0.
    if (end && *end == '\0' && std::isfinite(v) && v >= 0.0 && v <= 1.0) ratio = v;
  }
  // The bool is true for the parentbased_ names. Both parentbased_always_on and unknown names
  // match no branch and keep the defaults of Sampler.
  if (name == "always_on") s = {Sampler::Root::always_on, false, 1.0};
  else if (name == "always_off") s = {Sampler::Root::always_off, false, 1.0};
  else if (name == "traceidratio") s = {Sampler::Root::ratio, false, ratio};
  else if (name == "parentbased_always_off") s = {Sampler::Root::always_off, true, 1.0};
  else if (name == "parentbased_traceidratio") s = {Sampler::Root::ratio, true, ratio};
  return s;
}

// A configured 0 is kept as 0; only unset or non-numeric text gives 128.
std::size_t span_attribute_limit(const Getenv& env) {
  return number(first_of(env, {"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT"})).value_or(128);
}

}  // namespace zv::otlp
