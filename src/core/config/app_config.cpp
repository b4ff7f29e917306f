/*
 * Turns config/app.yml and the environment into a checked AppConfig. The YAML text becomes a tree
 * of Value nodes, environment variables with the right prefix are laid over it, and convert walks
 * the result through Reader objects that know their dotted path for error messages. The public key
 * file is read last, because its path comes from the converted settings. A ".env" file is applied
 * to the process environment before that environment is collected, so its entries act as overrides
 * too. The first failure ends the load, and its message travels up unchanged as a ConfigError.
 */
#include "src/core/config/app_config.hpp"

#include "lib/text/text.hpp"
#include "lib/utf8/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace zv::config {
namespace {

// Written in lower case because variable names are lowered before the comparison.
// RADAV__SERVER_CONFIG__PORT thus addresses the key port in the section server_config.
constexpr std::string_view kPrefix = "radav";
constexpr std::string_view kSeparator = "__";

// The configuration tree after merging file and environment; scalars remember whether
// they were typed (a plain YAML scalar) or are plain text (quoted in YAML, or from the environment).
struct Value {
  // The kind decides which of the members below carries the content: text and is_text for Scalar,
  // seq for Seq, map for Map.
  enum class Kind { Null, Scalar, Seq, Map } kind = Kind::Null;
  std::string text;
  bool is_text = false;
  std::vector<Value> seq;
  // A list of pairs keeps the keys in insertion order. Lookups scan from the front, so if a key
  // occurs twice the first one answers.
  std::vector<std::pair<std::string, Value>> map;

  // Gives null for an absent key, and also for a value that is not a map, as its list is empty. A
  // key whose value is null is still found.
  const Value* find(std::string_view key) const {
    for (const auto& [k, v] : map)
      if (k == key) return &v;
    return nullptr;
  }
  // Appends a Null value when the key is missing. The reference points into the vector, so adding
  // another key to the same node can invalidate it.
  Value& entry(const std::string& key) {
    for (auto& [k, v] : map)
      if (k == key) return v;
    map.emplace_back(key, Value{});
    return map.back().second;
  }
};

// The error used inside the loader. It becomes a ConfigError with the same message at the public
// functions.
struct Failure {
  std::string message;
};

// Copies a YAML node and its children into Values by recursion, so the tree doesn't depend on the
// parser's nodes afterwards. A map key that cannot be read as a string throws, which
// load_app_config_from_text catches together with syntax errors.
Value from_yaml(const YAML::Node& node) {
  Value v;
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      v.kind = Value::Kind::Null;
      break;
    case YAML::NodeType::Scalar:
      v.kind = Value::Kind::Scalar;
      v.text = node.Scalar();
      // The parser tags a quoted scalar with "!", so "8080" in quotes counts as text while a plain
      // 8080 does not. The difference matters for error wording and for numbers read as booleans.
      v.is_text = node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
      break;
    case YAML::NodeType::Sequence:
      v.kind = Value::Kind::Seq;
      for (const auto& item : node) v.seq.push_back(from_yaml(item));
      break;
    case YAML::NodeType::Map:
      v.kind = Value::Kind::Map;
      for (const auto& kv : node) v.map.emplace_back(kv.first.as<std::string>(), from_yaml(kv.second));
      break;
  }
  return v;
}


// Lays the prefixed variables over the tree, in list order, so a later variable for the same path
// replaces an earlier one. A path that is not in the file is created. The value is stored as a
// text scalar, whatever it looks like, and replaces the whole value that stood there.
std::expected<void, Failure> apply_overrides(Value& root,
                                             const std::vector<std::pair<std::string, std::string>>& env) {
  for (const auto& [name, value] : env) {
    auto lname = text::ascii_lower(name);
    // Testing the prefix first guarantees that substr starts within the name. The bare name
    // "radav" leaves an empty piece, which differs from the separator, so it is skipped, as is a
    // longer word that merely begins with the prefix.
    if (!lname.starts_with(kPrefix) || lname.substr(kPrefix.size(), kSeparator.size()) != kSeparator) continue;
    if (!utf8::valid(value)) {
      return std::unexpected(Failure{fmt::format("env variable {} contains non-Unicode data: {}", name, value)});
    }
    std::string rest = lname.substr(kPrefix.size() + kSeparator.size());
    std::vector<std::string> path;
    std::size_t pos = 0;
    while (true) {
      // Cuts the rest at each separator. For "server_config__port" the first cut is at 13, giving
      // "server_config", and the scan resumes at 15, giving "port". Single underscores stay inside
      // a name.
      auto next = rest.find(kSeparator, pos);
      path.push_back(rest.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
      if (next == std::string::npos) break;
      pos = next + kSeparator.size();
    }
    // A doubled or trailing separator gives an empty piece, as in "a____b", which splits into "a",
    // "" and "b". Such a variable is ignored rather than reported.
    if (std::any_of(path.begin(), path.end(), [](const auto& p) { return p.empty(); })) continue;
    Value* node = &root;
    for (std::size_t i = 0; i < path.size(); ++i) {
      // A scalar, list or null in the way of a deeper path is dropped and replaced by an empty
      // map. An override therefore cannot reach into a list: trying to address an entry turns the
      // list into a map, which text_list then refuses.
      if (node->kind != Value::Kind::Map) {
        *node = Value{};
        node->kind = Value::Kind::Map;
      }
      node = &node->entry(path[i]);
    }
    *node = Value{Value::Kind::Scalar, value, true, {}, {}};
  }
  return {};
}

// What a value looks like, for "invalid type: {}, expected {}".
std::string found(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "unit value";
    case Value::Kind::Seq: return "sequence";
    case Value::Kind::Map: return "map";
    case Value::Kind::Scalar: break;
  }
  // Only plain scalars are sorted into number or boolean. A plain 3.5 is described as floating
  // point `3.5`, while the same characters in quotes or from the environment are described as
  // string "3.5".
  if (!v.is_text) {
    static const std::regex integer(R"([-+]?[0-9]+)");
    static const std::regex floating(R"([-+]?([0-9]+\.[0-9]*|\.[0-9]+|[0-9]+)([eE][-+]?[0-9]+)?)");
    auto l = text::ascii_lower(v.text);
    // Must come before the floating pattern, which also matches bare digits and would call 42 a
    // floating point value.
    if (std::regex_match(v.text, integer)) return fmt::format("integer `{}`", v.text);
    if (std::regex_match(v.text, floating)) return fmt::format("floating point `{}`", v.text);
    if (l == "true" || l == "false") return fmt::format("boolean `{}`", l);
  }
  return fmt::format("string \"{}\"", v.text);
}

// A view of one tree node together with its dotted path. Conversions return a Failure naming that
// path, so callers don't have to add where the problem was. It refers to the node without owning
// it, so the tree must outlive its readers.
class Reader {
 public:
  Reader(const Value& v, std::string path) : v_(v), path_(std::move(path)) {}

  const Value& value() const { return v_; }
  const std::string& path() const { return path_; }

  // The root has an empty path and adds no leading dot: server_config below the root stays
  // "server_config", and port below that becomes "server_config.port".
  std::string child_path(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  std::expected<void, Failure> expect_section(std::string_view name) const {
    if (v_.kind == Value::Kind::Map) return {};
    return std::unexpected(type_error(fmt::format("struct {}", name)));
  }

  // Required child; "missing configuration field a.b" when absent.
  std::expected<Reader, Failure> at(std::string_view key) const {
    // Only an absent key counts as missing. A key written with no value is found, and the
    // conversion that follows then complains about a unit value instead.
    const Value* c = v_.find(key);
    if (!c) return std::unexpected(Failure{fmt::format("missing configuration field {}", child_path(key))});
    return Reader(*c, child_path(key));
  }
  // Empty only when the key is absent. A null value still yields a Reader, so callers that treat
  // null as unset have to test for it themselves.
  std::optional<Reader> maybe(std::string_view key) const {
    const Value* c = v_.find(key);
    if (!c) return std::nullopt;
    return Reader(*c, child_path(key));
  }

  Failure type_error(std::string_view expected) const {
    return Failure{fmt::format("invalid type: {}, expected {} for key `{}`", found(v_), expected, path_)};
  }

  // Accepts typed scalars as well as quoted ones and returns the characters as written, so a plain
  // 80 reads as "80".
  std::expected<std::string, Failure> text() const {
    if (v_.kind != Value::Kind::Scalar) return std::unexpected(type_error("a string"));
    return v_.text;
  }

  // Reads a whole number that must fit U. The caller's text for the expected type is used in each
  // failure, so a negative number, a fraction and a value too large all get the same form of
  // message.
  template <typename U>
  std::expected<U, Failure> unsigned_int(std::string_view expected) const {
    if (v_.kind != Value::Kind::Scalar) return std::unexpected(type_error(expected));
    auto l = text::ascii_lower(v_.text);
    // Boolean words count as 1 and 0, whatever their letter case, so "yes" is accepted where a
    // number is wanted.
    if (l == "true" || l == "on" || l == "yes") return U{1};
    if (l == "false" || l == "off" || l == "no") return U{0};
    std::string_view digits = v_.text;
    // from_chars does not take a plus sign, so it is removed first. "+8" reads as 8, while "+"
    // alone leaves nothing and is refused by the next test.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(type_error(expected));
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The limit is compared in 64 bits before the cast. For an 8 bit field 300 is refused here,
    // where a bare cast would have turned it into 44.
    if (ec != std::errc{} || ptr != digits.data() + digits.size() || n > std::numeric_limits<U>::max())
      return std::unexpected(type_error(expected));
    return static_cast<U>(n);
  }

  std::expected<bool, Failure> boolean() const {
    if (v_.kind != Value::Kind::Scalar) return std::unexpected(type_error("a boolean"));
    auto l = text::ascii_lower(v_.text);
    if (l == "1" || l == "true" || l == "on" || l == "yes") return true;
    if (l == "0" || l == "false" || l == "off" || l == "no") return false;
    // Other numbers count as booleans only when they are plain YAML scalars: 2 is true and 0.0 is
    // false. The same "2" in quotes or from the environment is refused.
    if (!v_.is_text) {
      double d = 0;
      auto [ptr, ec] = std::from_chars(v_.text.data(), v_.text.data() + v_.text.size(), d);
      if (ec == std::errc{} && ptr == v_.text.data() + v_.text.size()) return d != 0;
    }
    return std::unexpected(type_error("a boolean"));
  }

  std::expected<float, Failure> float32() const {
    if (v_.kind != Value::Kind::Scalar) return std::unexpected(type_error("a float"));
    float f = 0;
    auto [ptr, ec] = std::from_chars(v_.text.data(), v_.text.data() + v_.text.size(), f);
    // The whole text has to be consumed, so "0.7x" fails instead of reading as 0.7.
    if (ec != std::errc{} || ptr != v_.text.data() + v_.text.size()) return std::unexpected(type_error("a float"));
    return f;
  }

  // Needs a real YAML sequence. An environment override is a scalar, so it cannot supply such a
  // list and leads to a type error.
  std::expected<std::vector<std::string>, Failure> text_list() const {
    if (v_.kind != Value::Kind::Seq) return std::unexpected(type_error("a sequence"));
    std::vector<std::string> out;
    for (std::size_t i = 0; i < v_.seq.size(); ++i) {
      // Gives each entry its own path, such as live_reload_watch_paths[1], so the message points
      // at the entry and not just the list.
      Reader item(v_.seq[i], fmt::format("{}[{}]", path_, i));
      auto t = item.text();
      if (!t) return std::unexpected(t.error());
      out.push_back(*t);
    }
    return out;
  }

  std::expected<std::map<std::string, std::string>, Failure> text_map() const {
    if (v_.kind != Value::Kind::Map) return std::unexpected(type_error("a map"));
    std::map<std::string, std::string> out;
    for (const auto& [k, val] : v_.map) {
      auto t = Reader(val, child_path(k)).text();
      if (!t) return std::unexpected(t.error());
      // Assignment lets a later duplicate key win, unlike Value::find, which returns the first.
      out[k] = *t;
    }
    return out;
  }

 private:
  const Value& v_;
  std::string path_;
};

// Declares var with the unwrapped value, or returns the error from the enclosing function. It
// expands to three statements and leaves two names in the scope, so it cannot be the body of an if
// without braces, and the same var can't be used twice in one block.
#define ZV_TRY(var, expr)                                  \
  auto var##_result = (expr);                              \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

// The same early return for results without a value. The do/while makes it a single statement and
// keeps its helper name local.
#define ZV_TRY_VOID(expr)                                  \
  do {                                                     \
    auto zv_r = (expr);                                    \
    if (!zv_r) return std::unexpected(zv_r.error());       \
  } while (0)

// Field readers: each returns the converted field of section `r`.
std::expected<std::string, Failure> req_text(const Reader& r, std::string_view key) {
  ZV_TRY(c, r.at(key));
  return c.text();
}
template <typename U>
std::expected<U, Failure> req_uint(const Reader& r, std::string_view key, std::string_view expected) {
  ZV_TRY(c, r.at(key));
  return c.unsigned_int<U>(expected);
}
constexpr std::string_view kU8 = "an unsigned 8 bit integer";
constexpr std::string_view kU16 = "an unsigned 16 bit integer";
constexpr std::string_view kU32 = "an unsigned 32 bit integer";
constexpr std::string_view kU64 = "an unsigned 64 bit or less integer";

std::expected<bool, Failure> req_bool(const Reader& r, std::string_view key) {
  ZV_TRY(c, r.at(key));
  return c.boolean();
}
template <typename U>
std::expected<std::optional<U>, Failure> opt_uint(const Reader& r, std::string_view key, std::string_view expected) {
  auto c = r.maybe(key);
  // Absent and null both mean unset. A value that is present but malformed is still an error and
  // does not fall back to a default.
  if (!c || c->value().kind == Value::Kind::Null) return std::optional<U>{};
  ZV_TRY(v, c->template unsigned_int<U>(expected));
  return std::optional<U>{v};
}

// A setting that means nothing at 0 (a time limit read as none, a timer that would spin, a
// cache that keeps nothing) refuses it; `expected` says what it takes.
std::expected<std::uint64_t, Failure> nonzero(const Reader& r, std::string_view key, std::uint64_t value,
                                              std::string_view expected) {
  if (value != 0) return value;
  return std::unexpected(
      Failure{fmt::format("invalid value: integer `0`, expected {} for key `{}`", expected, r.child_path(key))});
}
std::expected<std::optional<std::uint64_t>, Failure> opt_nonzero(const Reader& r, std::string_view key,
                                                                 std::string_view expected) {
  ZV_TRY(value, opt_uint<std::uint64_t>(r, key, kU64));
  // An unset value passes through, so only a written 0 is refused and the caller's default stays
  // in force otherwise.
  if (!value) return value;
  ZV_TRY(checked, nonzero(r, key, *value, expected));
  return std::optional<std::uint64_t>{checked};
}

// IP literals separated by commas (an environment override is one text); absent or null is none.
std::expected<std::vector<std::string>, Failure> opt_ip_list(const Reader& r, std::string_view key) {
  std::vector<std::string> out;
  auto c = r.maybe(key);
  if (!c || c->value().kind == Value::Kind::Null) return out;
  ZV_TRY(list, c->text());
  for (std::string_view rest = list; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string item(utf8::trim_white_space(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.empty()) continue;
    // Sized for the larger IPv6 form, so it holds an IPv4 result too. Only the success of the
    // parse matters, and the list keeps the address as it was written.
    unsigned char parsed[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, item.c_str(), parsed) != 1 && ::inet_pton(AF_INET6, item.c_str(), parsed) != 1) {
      return std::unexpected(
          Failure{fmt::format("invalid value: \"{}\", expected IP addresses for key `{}`", item, r.child_path(key))});
    }
    out.push_back(item);
  }
  return out;
}

// The HTTP client reads a time limit of 0 as no limit at all, so an outside call could hang
// its task until the runner's limit.
constexpr std::string_view kTimeLimit = "a time limit of at least 1 second";
std::expected<std::uint64_t, Failure> req_time_limit(const Reader& r) {
  ZV_TRY(secs, req_uint<std::uint64_t>(r, "timeout_secs", kU64));
  return nonzero(r, "timeout_secs", secs, kTimeLimit);
}
std::expected<std::optional<std::uint64_t>, Failure> opt_time_limit(const Reader& r) {
  return opt_nonzero(r, "timeout_secs", kTimeLimit);
}
std::expected<std::optional<std::string>, Failure> opt_text(const Reader& r, std::string_view key) {
  auto c = r.maybe(key);
  if (!c || c->value().kind == Value::Kind::Null) return std::optional<std::string>{};
  ZV_TRY(v, c->text());
  return std::optional<std::string>{v};
}

// Separates two mistakes: an absent section is reported as a missing field, and one that is not a
// map as a type error naming the section's type.
std::expected<Reader, Failure> section(const Reader& root, std::string_view key, std::string_view type) {
  ZV_TRY(s, root.at(key));
  ZV_TRY_VOID(s.expect_section(type));
  return s;
}

// The sections of the model-serving services share one shape: key, URL, model, time limit.
struct ModelServiceFields {
  std::string api_key, base_url, model;
  std::optional<std::uint64_t> timeout_secs;
};

// `model_first`: the section declares `model` before `base_url` (which decides the first
// missing field reported).
std::expected<ModelServiceFields, Failure> model_service(const Reader& root, std::string_view key,
                                                        std::string_view type, bool model_first = false) {
  ZV_TRY(s, section(root, key, type));
  ModelServiceFields f;
  ZV_TRY(api_key, req_text(s, "api_key"));
  f.api_key = std::move(api_key);
  // Reads the two fields in the order wanted for error reporting. The array holds character
  // pointers, so the name below is compared through string_view, by content and not by address.
  for (auto field : model_first ? std::array{"model", "base_url"} : std::array{"base_url", "model"}) {
    ZV_TRY(text, req_text(s, field));
    (std::string_view(field) == "model" ? f.model : f.base_url) = std::move(text);
  }
  ZV_TRY(timeout, opt_time_limit(s));
  f.timeout_secs = timeout;
  return f;
}


// Spellings accepted for each environment, matched exactly, so "PROD" is refused. The order here
// is also the order in which the error message lists them.
constexpr std::pair<std::string_view, Environment> kEnvironmentNames[] = {
    {"Dev", Environment::Dev},
    {"Local", Environment::Dev},
    {"dev", Environment::Dev},
    {"local", Environment::Dev},
    {"Smoke", Environment::Smoke},
    {"smoke", Environment::Smoke},
    {"Integration", Environment::Integration},
    {"int", Environment::Integration},
    {"integration", Environment::Integration},
    {"Prod", Environment::Prod},
    {"Production", Environment::Prod},
    {"prod", Environment::Prod},
    {"production", Environment::Prod},
};

std::expected<Environment, Failure> read_environment(const Reader& r) {
  ZV_TRY(t, r.text());
  for (const auto& [name, env] : kEnvironmentNames)
    if (t == name) return env;
  std::string names;
  for (const auto& [name, env] : kEnvironmentNames) {
    if (!names.empty()) names += ", ";
    names += fmt::format("`{}`", name);
  }
  return std::unexpected(
      Failure{fmt::format("unknown variant `{}`, expected one of {} for key `{}`", t, names, r.path())});
}

// Builds the settings section by section and stops at the first problem, so the order of the
// blocks decides which of several mistakes is reported. Required sections go through section or
// at. Optional ones go through maybe and leave the defaults of AppConfig standing. The braces
// around each block keep the names declared by ZV_TRY apart. Values are assigned by position, so a
// change in the order of a settings struct's members must be matched here.
std::expected<AppConfig, Failure> convert(const Value& tree) {
  Reader root(tree, "");
  if (tree.kind != Value::Kind::Map) return std::unexpected(root.type_error("struct AppConfig"));
  AppConfig c;

  {
    ZV_TRY(s, section(root, "server_config", "ServerConfig"));
    ZV_TRY(port, req_uint<std::uint16_t>(s, "port", kU16));
    ZV_TRY(host, req_text(s, "host"));
    ZV_TRY(limit, req_uint<std::uint8_t>(s, "request_size_limit", kU8));
    // Assigns the whole struct, so it has to precede the optional limits and proxies below, which
    // would otherwise be overwritten.
    c.server_config = {port, host, limit};
    // Zero would close every connection unread.
    ZV_TRY(connections, opt_nonzero(s, "max_connections", "a limit of at least 1 connection"));
    if (connections) c.server_config.max_connections = *connections;
    ZV_TRY(per_address, opt_nonzero(s, "max_connections_per_address", "a limit of at least 1 connection"));
    if (per_address) c.server_config.max_connections_per_address = *per_address;
    ZV_TRY(proxies, opt_ip_list(s, "proxy_addresses"));
    c.server_config.proxy_addresses = std::move(proxies);
  }
  {
    ZV_TRY(s, section(root, "asset_config", "AssetConfig"));
    // The node is kept, not just its text, because the parser's message has no path and the one in
    // the error below comes from it.
    ZV_TRY(ratio_node, s.at("aspect_ratio"));
    ZV_TRY(ratio_text, ratio_node.text());
    auto ratio = parse_aspect_ratio(ratio_text);
    if (!ratio) return std::unexpected(Failure{fmt::format("{} for key `{}`", ratio.error(), ratio_node.path())});
    ZV_TRY(asset_path, req_text(s, "asset_path"));
    c.asset_config = {*ratio, asset_path};
  }
  {
    ZV_TRY(l, root.at("available_languages_config"));
    ZV_TRY(list, l.text_list());
    c.available_languages_config = list;
  }
  {
    ZV_TRY(e, root.at("environment_config"));
    ZV_TRY(env, read_environment(e));
    c.environment_config = env;
  }
  {
    ZV_TRY(s, section(root, "database_config", "DatabaseConfig"));
    ZV_TRY(db_name, req_text(s, "db_name"));
    ZV_TRY(host, req_text(s, "host"));
    ZV_TRY(port, req_uint<std::uint16_t>(s, "port", kU16));
    ZV_TRY(user, req_text(s, "user"));
    ZV_TRY(password, opt_text(s, "password"));
    c.database_config = {db_name, host, port, user, password};
  }
  {
    ZV_TRY(p, req_text(root, "ip2loc_db_path"));
    c.ip2loc_db_path = p;
    ZV_TRY(h, req_text(root, "client_ip_header_config"));
    c.client_ip_header_config = h;
  }
  {
    ZV_TRY(s, section(root, "languagelayer_config", "LanguagelayerConfig"));
    ZV_TRY(base_url, req_text(s, "base_url"));
    ZV_TRY(access_key, req_text(s, "access_key"));
    c.languagelayer_config = {base_url, access_key};
  }
  {
    ZV_TRY(s, section(root, "mapbox_config", "MapboxConfig"));
    ZV_TRY(base_url, req_text(s, "base_url"));
    ZV_TRY(api_key, req_text(s, "api_key"));
    c.mapbox_config = {base_url, api_key};
  }
  {
    ZV_TRY(s, section(root, "nominatim_config", "NominatimConfig"));
    ZV_TRY(base_url, req_text(s, "base_url"));
    ZV_TRY(user_agent, req_text(s, "user_agent"));
    c.nominatim_config = {base_url, user_agent};
  }
  {
    ZV_TRY(s, section(root, "mapsco_config", "MapscoConfig"));
    ZV_TRY(base_url, req_text(s, "base_url"));
    ZV_TRY(user_agent, req_text(s, "user_agent"));
    ZV_TRY(api_key, req_text(s, "api_key"));
    c.mapsco_config = {base_url, user_agent, api_key};
  }
  {
    ZV_TRY(l, root.at("live_reload_watch_paths"));
    ZV_TRY(list, l.text_list());
    c.live_reload_watch_paths = list;
  }
  {
    ZV_TRY(s, section(root, "clerk_config", "ClerkConfig"));
    // Has to be present in the configuration, but read_public_key later replaces it with the
    // contents of the file at public_key_path.
    ZV_TRY(public_key, req_text(s, "public_key"));
    ZV_TRY(public_key_path, req_text(s, "public_key_path"));
    ZV_TRY(token_cookie, req_text(s, "token_cookie"));
    ZV_TRY(publishable_key, req_text(s, "publishable_key"));
    c.clerk_config = {public_key, public_key_path, token_cookie, publishable_key};
  }
  {
    ZV_TRY(s, section(root, "cdn_ftp_config", "CdnFtpConfig"));
    ZV_TRY(hostname, req_text(s, "hostname"));
    ZV_TRY(user, req_text(s, "user"));
    ZV_TRY(password, req_text(s, "password"));
    ZV_TRY(offer_images_dir, req_text(s, "offer_images_dir"));
    ZV_TRY(unverified, req_text(s, "unverified_offer_images_dir"));
    ZV_TRY(port, req_uint<std::uint16_t>(s, "port", kU16));
    c.cdn_ftp_config = {hostname, user, password, offer_images_dir, unverified, port};
  }
  {
    ZV_TRY(s, section(root, "s3_config", "S3Config"));
    ZV_TRY(endpoint, req_text(s, "endpoint"));
    ZV_TRY(region, req_text(s, "region"));
    ZV_TRY(access_key_id, req_text(s, "access_key_id"));
    ZV_TRY(secret_access_key, req_text(s, "secret_access_key"));
    ZV_TRY(offer_images_bucket, req_text(s, "offer_images_bucket"));
    ZV_TRY(unverified, req_text(s, "unverified_offer_images_bucket"));
    ZV_TRY(force_path_style, req_bool(s, "force_path_style"));
    c.s3_config = {endpoint, region, access_key_id, secret_access_key, offer_images_bucket, unverified,
                   force_path_style};
  }
  {
    ZV_TRY(s, section(root, "admin_area_config", "AdminAreaConfig"));
    ZV_TRY(password_hash, req_text(s, "password_hash"));
    ZV_TRY(admin_email, req_text(s, "admin_email"));
    ZV_TRY(timeout, req_uint<std::uint8_t>(s, "session_timeout_minutes", kU8));
    ZV_TRY(cookie_name, req_text(s, "cookie_name"));
    c.admin_area_config = {password_hash, admin_email, timeout, cookie_name};
  }
  {
    ZV_TRY(s, section(root, "add_offer_session_config", "AddOfferSessionConfig"));
    ZV_TRY(ttl, req_uint<std::uint32_t>(s, "ttl_minutes", kU32));
    c.add_offer_session_config = {ttl};
  }
  {
    ZV_TRY(s, section(root, "job_queue_config", "JobQueueConfig"));
    ZV_TRY(poll, req_uint<std::uint64_t>(s, "poll_interval_ms", kU64));
    ZV_TRY(batch, req_uint<std::uint64_t>(s, "batch_size", kU64));
    ZV_TRY(lease, req_uint<std::uint64_t>(s, "lease_window_secs", kU64));
    ZV_TRY(heartbeat_secs, req_uint<std::uint64_t>(s, "heartbeat_interval_secs", kU64));
    // A zero heartbeat interval would make the poller's timer spin.
    ZV_TRY(heartbeat, nonzero(s, "heartbeat_interval_secs", heartbeat_secs, "a heartbeat interval of at least 1 second"));
    ZV_TRY(attempts, req_uint<std::uint32_t>(s, "max_attempts", kU32));
    c.job_queue_config = {poll, batch, lease, heartbeat, attempts};
  }
  {
    ZV_TRY(s, section(root, "session_cache_config", "SessionCacheConfig"));
    ZV_TRY(a, req_uint<std::uint64_t>(s, "add_offer_max_capacity", kU64));
    ZV_TRY(b, req_uint<std::uint64_t>(s, "admin_max_capacity", kU64));
    ZV_TRY(q, req_uint<std::uint64_t>(s, "write_back_queue_capacity", kU64));
    ZV_TRY(d, req_uint<std::uint64_t>(s, "shutdown_drain_deadline_secs", kU64));
    c.session_cache_config = {a, b, q, d};
  }
  // An absent section keeps the defaults. One written with nothing under it is null, not absent,
  // and expect_section refuses it.
  if (auto s = root.maybe("popular_hobbies_config")) {
    ZV_TRY_VOID(s->expect_section("PopularHobbiesConfig"));
    // Zero would read the names again for every view, the cost the setting exists to avoid.
    ZV_TRY(secs, opt_nonzero(*s, "refresh_interval_secs", "an interval of at least 1 second"));
    if (secs) c.popular_hobbies_config.refresh_interval_secs = *secs;
  }
  if (auto s = root.maybe("hobby_search_cache_config")) {
    ZV_TRY_VOID(s->expect_section("HobbySearchCacheConfig"));
    // Zero would keep nothing, and every keystroke's search would plan the statement again.
    ZV_TRY(secs, opt_nonzero(*s, "time_to_live_secs", "a time to live of at least 1 second"));
    ZV_TRY(capacity, opt_nonzero(*s, "capacity", "a capacity of at least 1 answer"));
    if (secs) c.hobby_search_cache_config.time_to_live_secs = *secs;
    if (capacity) c.hobby_search_cache_config.capacity = *capacity;
  }
  if (auto s = root.maybe("image_processing_config")) {
    ZV_TRY_VOID(s->expect_section("ImageProcessingConfig"));
    // Zero would refuse every picture.
    ZV_TRY(mib, opt_nonzero(*s, "memory_budget_mib", "a budget of at least 1 MiB"));
    if (mib) c.image_processing_config.memory_budget_mib = *mib;
  }
  if (auto s = root.maybe("hobby_search_config")) {
    ZV_TRY_VOID(s->expect_section("HobbySearchConfig"));
    // Zero would answer every search with nothing.
    ZV_TRY(max_names, opt_nonzero(*s, "max_names", "a limit of at least 1 name"));
    if (max_names) c.hobby_search_config.max_names = *max_names;
  }
  // Set before the section is looked at, so each key given there replaces just its own default.
  c.telemetry_config = telemetry_config_default();
  if (auto s = root.maybe("telemetry_config")) {
    ZV_TRY_VOID(s->expect_section("TelemetryConfig"));
    if (auto e = s->maybe("otlp_endpoint")) {
      ZV_TRY(t, e->text());
      c.telemetry_config.otlp_endpoint = t;
    }
    if (auto h = s->maybe("otlp_headers")) {
      ZV_TRY(m, h->text_map());
      // The given headers replace the default map as a whole and are not merged into it.
      c.telemetry_config.otlp_headers = m;
    }
    if (auto b = s->maybe("buffer_size")) {
      ZV_TRY(n, b->unsigned_int<std::uint64_t>(kU64));
      c.telemetry_config.buffer_size = n;
    }
  }
  {
    ZV_TRY(s, section(root, "flash_config", "FlashConfig"));
    ZV_TRY(secure, req_bool(s, "secure"));
    c.flash_config = {secure};
  }
  {
    ZV_TRY(s, section(root, "lakera_config", "LakeraConfig"));
    ZV_TRY(endpoint, req_text(s, "api_endpoint"));
    ZV_TRY(key, req_text(s, "api_key"));
    ZV_TRY(timeout, req_time_limit(s));
    ZV_TRY(t, s.at("category_thresholds"));
    if (t.value().kind != Value::Kind::Map) return std::unexpected(t.type_error("a map"));
    std::map<std::string, LakeraConfidenceLevel> thresholds;
    // Category names are taken as they come, while each level must be one of the known names. One
    // unknown level stops the load, and the item's path names the category concerned.
    for (const auto& [k, v] : t.value().map) {
      Reader item(v, t.child_path(k));
      ZV_TRY(name, item.text());
      auto level = parse_lakera_level(name);
      if (!level)
        return std::unexpected(Failure{fmt::format(
            "unknown variant `{}`, expected one of `l1_confident`, `l2_very_likely`, `l3_likely`, `l4_less_likely`, "
            "`l5_unlikely`, `no_level` for key `{}`",
            name, item.path())});
      thresholds[k] = *level;
    }
    c.lakera_config = {endpoint, key, timeout, thresholds};
  }
  {
    ZV_TRY(s, section(root, "openai_config", "OpenAIConfig"));
    ZV_TRY(key, req_text(s, "api_key"));
    // Zero is accepted for the attempts, unlike the time limit on the next line, and stays
    // distinct from unset.
    ZV_TRY(retries, opt_uint<std::uint32_t>(s, "max_retry_attempts", kU32));
    ZV_TRY(timeout, opt_time_limit(s));
    ZV_TRY(base_url, opt_text(s, "base_url"));
    // The default address applies when the key is absent or null. An empty string counts as given
    // and is kept.
    c.openai_config = {key, retries, timeout, base_url.value_or("https://api.openai.com")};
  }
  {
    ZV_TRY(f, model_service(root, "hobby_validation_config", "HobbyValidationConfig", /*model_first=*/true));
    // This struct takes the model before the URL, the reverse of the other services filled from
    // model_service. Both are strings, so swapping them would still compile.
    c.hobby_validation_config = {f.api_key, f.model, f.base_url, f.timeout_secs};
  }
  {
    ZV_TRY(f, model_service(root, "together_ai_config", "TogetherAIConfig"));
    c.together_ai_config = {f.api_key, f.base_url, f.model, f.timeout_secs};
  }
  {
    ZV_TRY(s, section(root, "borderline_duplicate_config", "BorderlineDuplicateConfig"));
    ZV_TRY(key, req_text(s, "api_key"));
    ZV_TRY(base_url, req_text(s, "base_url"));
    ZV_TRY(model, opt_text(s, "model"));
    std::optional<float> temperature;
    // The null test lets a key written without a value count as unset, since float32 would refuse
    // it.
    if (auto t = s.maybe("temperature"); t && t->value().kind != Value::Kind::Null) {
      ZV_TRY(f, t->float32());
      temperature = f;
    }
    ZV_TRY(timeout, opt_time_limit(s));
    c.borderline_duplicate_config = {key, base_url, model.value_or("gpt-4o"), temperature, timeout};
  }
  {
    ZV_TRY(f, model_service(root, "nlpcloud_config", "NlpCloudConfig"));
    c.nlpcloud_config = {f.api_key, f.base_url, f.model, f.timeout_secs};
  }
  {
    ZV_TRY(f, model_service(root, "offer_hobby_relevance_config", "OfferHobbyRelevanceConfig"));
    c.offer_hobby_relevance_config = {f.api_key, f.base_url, f.model, f.timeout_secs};
  }
  {
    ZV_TRY(b, req_bool(root, "enable_local_dev_mode"));
    c.enable_local_dev_mode = b;
  }
  if (auto s = root.maybe("page_assets_config")) {
    ZV_TRY_VOID(s->expect_section("PageAssetsConfig"));
    auto& a = c.page_assets_config;
    // Pairs each key with the member it fills, so the loop can treat them alike. The first pair is
    // spelled out to give the list its type. A new address needs a row here, or its setting is
    // silently ignored.
    for (auto [key, member] : {std::pair{"htmx_url", &a.htmx_url},
                               {"htmx_response_targets_url", &a.htmx_response_targets_url},
                               {"alpine_collapse_url", &a.alpine_collapse_url},
                               {"alpine_url", &a.alpine_url},
                               {"leaflet_js_url", &a.leaflet_js_url},
                               {"leaflet_css_url", &a.leaflet_css_url},
                               {"cropper_js_url", &a.cropper_js_url},
                               {"cropper_css_url", &a.cropper_css_url},
                               {"clerk_frontend_url", &a.clerk_frontend_url},
                               {"logo_url", &a.logo_url},
                               {"map_tile_url", &a.map_tile_url}}) {
      ZV_TRY(value, opt_text(*s, key));
      // Writes only when a value was given, which leaves the member's default in place for absent
      // and null keys.
      if (value) *member = std::move(*value);
    }
  }
  return c;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Replaces public_key with the text of the key file. A relative path is resolved against the
// current directory, which load_app_config may have moved to the parent by then. The content is
// checked for UTF-8 only and not for being a key.
std::expected<void, Failure> read_public_key(AppConfig& c) {
  const auto& path = c.clerk_config.public_key_path;
  std::ifstream in(path, std::ios::binary);
  // A stream need not set errno when opening fails, so a zero falls back to "no such file" rather
  // than printing a success text.
  if (!in) return std::unexpected(Failure{os_error_text(errno ? errno : ENOENT)});
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(Failure{os_error_text(errno ? errno : EIO)});
  auto text = ss.str();
  if (!utf8::valid(text)) return std::unexpected(Failure{"stream did not contain valid UTF-8"});
  c.clerk_config.public_key = std::move(text);
  return {};
}

// Takes a copy of the environment as it is at the call, so variables set from ".env" are included
// only if that file was applied earlier.
std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first equals sign, so a value may contain more of them: "A=b=c" gives the name
    // A and the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// ".env" parsing: KEY=VALUE lines, "#" comments, an optional "export ", single quotes
// (literal), double quotes (escapes and ${VAR}), unquoted values (${VAR}, trailing " #" comment).
std::string expand(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash before a dollar sign yields a literal dollar and skips both characters. Before
    // anything else the backslash is copied as it is.
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (s[i] != '$') {
      out += s[i];
      continue;
    }
    std::string name;
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '{') {
      auto close = s.find('}', j);
      // Without a closing brace the dollar is copied and the scan goes on, so the rest of the text
      // comes out literally.
      if (close == std::string_view::npos) {
        out += s[i];
        continue;
      }
      name = std::string(s.substr(j + 1, close - j - 1));
      i = close;
    } else {
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) name += s[j++];
      // A dollar with no name after it, such as one at the end of the text, stands for itself.
      if (name.empty()) {
        out += '$';
        continue;
      }
      // Stops on the last character of the name because the loop adds one. In "$HOME/x" the name
      // ends before index 5, i becomes 4, and the next turn copies the slash.
      i = j - 1;
    }
    // An unset variable expands to nothing. Variables from earlier lines of the same file are
    // visible, as apply_dotenv sets each one before it reads the next line.
    if (const char* v = std::getenv(name.c_str())) out += v;
  }
  return out;
}

bool valid_key(std::string_view k) {
  if (k.empty()) return false;
  return std::all_of(k.begin(), k.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '.' || c == '-'; });
}

// Applies the lines one by one to the process environment. A malformed line ends the reading
// without an error, and the lines before it stay in effect.
void apply_dotenv(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l(line);
    // Removes the carriage return that getline leaves behind on lines ending in CRLF.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.front()))) l.remove_prefix(1);
    if (l.empty() || l.front() == '#') continue;
    if (l.starts_with("export ")) {
      l.remove_prefix(7);
      while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    }
    auto eq = l.find('=');
    if (eq == std::string_view::npos) return;  // malformed: stop here
    auto key = l.substr(0, eq);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
    if (!valid_key(key)) return;
    auto raw = l.substr(eq + 1);
    while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
    std::string value;
    if (!raw.empty() && raw.front() == '\'') {
      // The value ends at the next single quote, with no escapes in between. What follows the
      // closing quote is ignored, and a missing one ends the reading.
      auto close = raw.find('\'', 1);
      if (close == std::string_view::npos) return;
      value = std::string(raw.substr(1, close - 1));
    } else if (!raw.empty() && raw.front() == '"') {
      std::string inner;
      std::size_t i = 1;
      bool closed = false;
      for (; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
          char n = raw[++i];
          // An escaped dollar becomes the byte 1 for now, so that expand does not take it for a
          // variable. With other characters the backslash simply falls away, which is how \" puts
          // a quote into the value.
          inner += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == '$' ? '\x01' : n;
          continue;
        }
        if (c == '"') {
          closed = true;
          break;
        }
        inner += c;
      }
      if (!closed) return;
      value = expand(inner);
      // Turns the markers back into dollars after expansion: "\$HOME" passes through expand as a
      // marker plus HOME and ends as the literal text $HOME.
      std::replace(value.begin(), value.end(), '\x01', '$');
    } else {
      // A comment needs a space before the hash, so a#b is kept whole while "a #b" is cut to "a".
      auto hash = raw.find(" #");
      if (hash != std::string_view::npos) raw = raw.substr(0, hash);
      while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
      value = expand(raw);
    }
    std::string k(key);
    // Variables that already exist win over the file, and for a key repeated in the file the first
    // line wins.
    if (std::getenv(k.c_str()) == nullptr) ::setenv(k.c_str(), value.c_str(), 0);
  }
}

}  // namespace

// Gives one name per environment, so "local" and "Production" from the configuration come back as
// "Dev" and "Prod". The return after the switch covers a value outside the enumeration.
std::string_view environment_name(Environment e) {
  switch (e) {
    case Environment::Dev: return "Dev";
    case Environment::Smoke: return "Smoke";
    case Environment::Integration: return "Integration";
    case Environment::Prod: return "Prod";
  }
  return "Dev";
}

TelemetryConfig telemetry_config_default() { return TelemetryConfig{"", {}, 2048}; }

std::uint64_t ImageProcessingConfig::memory_budget_bytes() const {
  // The largest count whose product with 1 MiB still fits 64 bits. Anything above it gives the
  // maximum value instead of losing high bits in the shift. A budget of 64 becomes 67108864 bytes.
  constexpr std::uint64_t kMaxMib = std::numeric_limits<std::uint64_t>::max() >> 20;
  return memory_budget_mib > kMaxMib ? std::numeric_limits<std::uint64_t>::max() : memory_budget_mib << 20;
}

namespace {
struct LakeraName {
  LakeraConfidenceLevel level;
  std::string_view config;
  std::string_view log;
  int severity;
};
// The lookups below use the level's numeric value as an index, so the rows must stay in the order
// of the enumeration, starting at 0. A level added there needs its row at the matching place. A
// higher severity means more confidence.
constexpr LakeraName kLakera[] = {
    {LakeraConfidenceLevel::L1Confident, "l1_confident", "L1Confident", 5},
    {LakeraConfidenceLevel::L2VeryLikely, "l2_very_likely", "L2VeryLikely", 4},
    {LakeraConfidenceLevel::L3Likely, "l3_likely", "L3Likely", 3},
    {LakeraConfidenceLevel::L4LessLikely, "l4_less_likely", "L4LessLikely", 2},
    {LakeraConfidenceLevel::L5Unlikely, "l5_unlikely", "L5Unlikely", 1},
    {LakeraConfidenceLevel::NoLevel, "no_level", "NoLevel", 0},
};
}  // namespace

int lakera_severity(LakeraConfidenceLevel level) { return kLakera[static_cast<int>(level)].severity; }
std::string_view lakera_level_config_name(LakeraConfidenceLevel level) { return kLakera[static_cast<int>(level)].config; }
std::string_view lakera_level_log_name(LakeraConfidenceLevel level) { return kLakera[static_cast<int>(level)].log; }
// Matches the configuration spelling only, in exact letter case, so "l1_confident" is found and
// "L1Confident" is not.
std::optional<LakeraConfidenceLevel> parse_lakera_level(std::string_view name) {
  for (const auto& l : kLakera)
    if (l.config == name) return l.level;
  return std::nullopt;
}

// Accepts a fraction or a single number: "3/2" and "1.5" both give 1.5. More than one slash is
// refused. Blanks around the two halves are trimmed, but a number without a slash is taken
// untrimmed, so blanks around it make it fail.
std::expected<double, std::string> parse_aspect_ratio(std::string_view text) {
  auto parse_float = [](std::string_view s) -> std::expected<double, std::string> {
    if (s.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
    // Checked before strtod, which on its own would also take hexadecimal numbers and leading
    // blanks and would stop quietly at trailing characters. The pattern lets infinity and nan
    // through.
    static const std::regex syntax(R"([-+]?(([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?|inf|infinity|nan))",
                                   std::regex::icase);
    std::string str(s);
    if (!std::regex_match(str, syntax)) return std::unexpected(std::string("invalid float literal"));
    return std::strtod(str.c_str(), nullptr);
  };
  if (text.find('/') != std::string_view::npos) {
    auto first = text.find('/');
    if (text.find('/', first + 1) != std::string_view::npos) {
      return std::unexpected(fmt::format(
          "Invalid aspect_ratio format: '{}', expected 'numerator/denominator' or a float number string", text));
    }
    auto num_text = zv::text::trim(text.substr(0, first));
    auto den_text = zv::text::trim(text.substr(first + 1));
    auto num = parse_float(num_text);
    if (!num) return std::unexpected(fmt::format("Invalid numerator '{}': {}", num_text, num.error()));
    auto den = parse_float(den_text);
    if (!den) return std::unexpected(fmt::format("Invalid denominator '{}': {}", den_text, den.error()));
    // Also catches "-0", since negative zero compares equal to zero.
    if (*den == 0.0) return std::unexpected(std::string("aspect_ratio denominator cannot be zero"));
    return *num / *den;
  }
  auto v = parse_float(text);
  if (!v) return std::unexpected(fmt::format("Invalid float string '{}': {}", text, v.error()));
  return *v;
}

// Climbs from the start directory towards the root and applies the nearest regular ".env" file,
// then stops, so files further up are not merged in. Something else of that name, such as a
// directory, is passed over and the climb goes on.
void load_dotenv_from(const std::string& start_dir) {
  std::error_code ec;
  std::filesystem::path dir = start_dir;
  while (true) {
    auto candidate = dir / ".env";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) {
        std::ifstream in(candidate);
        if (in) apply_dotenv(in);
        return;
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return;  // any other file-system error ends the search
    }
    // At the root the parent is the path itself, and a relative path runs out of parents. Without
    // both tests the loop would not end.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return;
    dir = dir.parent_path();
  }
}

// Runs the stages on a given text and variable list, without looking at the process environment.
// It still reads the public key file, so public_key_path must name a readable one.
std::expected<AppConfig, ConfigError> load_app_config_from_text(
    std::string_view yaml_text, const std::vector<std::pair<std::string, std::string>>& env) {
  Value tree;
  try {
    // The conversion to Values stays inside the try because reading map keys can throw the same
    // exception type as parsing.
    tree = from_yaml(YAML::Load(std::string(yaml_text)));
  } catch (const YAML::Exception& e) {
    return std::unexpected(ConfigError{fmt::format("config/app.yml: {}", e.what())});
  }
  // An empty document counts as an empty map, so the settings can come from overrides alone.
  // Without overrides the message then names the first missing field rather than a type error.
  if (tree.kind == Value::Kind::Null) {
    tree.kind = Value::Kind::Map;
  }
  if (auto r = apply_overrides(tree, env); !r) return std::unexpected(ConfigError{r.error().message});
  auto config = convert(tree);
  if (!config) return std::unexpected(ConfigError{config.error().message});
  if (auto r = read_public_key(*config); !r) return std::unexpected(ConfigError{r.error().message});
  return std::move(*config);
}

// Loads the settings for the running process. It changes the environment and possibly the working
// directory, both shared by the whole process, so it belongs before other threads start. The
// ".env" file has to be applied first, since the environment is collected only at the last step.
std::expected<AppConfig, ConfigError> load_app_config() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) load_dotenv_from(cwd.string());

  struct stat st {};
  // When started from a subdirectory, moves one level up and tries there. The move stays in force
  // after the return, so later relative paths resolve from the parent. If it fails, opening the
  // file below reports the problem.
  if (::stat("config/app.yml", &st) != 0) {
    if (!ec && cwd.has_parent_path() && cwd.parent_path() != cwd) {
      std::filesystem::current_path(cwd.parent_path(), ec);
    }
  }
  std::ifstream in("config/app.yml", std::ios::binary);
  if (!in) {
    return std::unexpected(ConfigError{
        fmt::format("configuration file \"config/app.yml\" not found: {}", os_error_text(errno ? errno : ENOENT))});
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return load_app_config_from_text(ss.str(), process_environment());
}

}  // namespace zv::config
