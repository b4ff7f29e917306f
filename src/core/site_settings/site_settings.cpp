/*
 * Builds a SiteSettings from name and value pairs, starting from the struct's defaults and
 * overwriting a field only when its SITE_* variable is present. The process entry point gathers
 * the pairs from the environment and hands them to the same reader that takes an explicit list, so
 * parsing can run without touching the real environment. Ports, the address, the mode, the
 * WebSocket protocol and the hashing switch are checked, and the first bad one ends the read with
 * an error; the remaining values are taken as they are.
 */
#include "src/core/site_settings/site_settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

extern char** environ;

namespace zv {
namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so each byte goes through
  // unsigned char first.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<std::uint16_t> parse_port(const std::string& text) {
  std::uint16_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first non-digit, so the end check refuses "80x"; "70000" does not fit
  // 16 bits and fails through ec. Port 0 is accepted.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

bool is_ip_literal(const std::string& host, bool v6) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; the parsed bytes are
  // discarded, since only validity matters here.
  unsigned char buf[16];
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), buf) == 1;
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> parse_socket_address(const std::string& text) {
  std::string host;
  std::string port;
  bool v6 = false;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    auto colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets, as in "::1:3000", where the port
    // cannot be told from the address.
    if (colon == std::string::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto p = parse_port(port);
  if (!p || !is_ip_literal(host, v6)) return std::nullopt;
  return std::pair{host, *p};
}

std::string SiteSettings::site_address() const {
  // The host is stored without brackets, so a colon in it marks IPv6 and the brackets are put
  // back.
  return site_host.find(':') != std::string::npos ? fmt::format("[{}]:{}", site_host, site_port)
                                                   : fmt::format("{}:{}", site_host, site_port);
}

std::expected<SiteSettings, std::string> read_site_settings(
    const std::vector<std::pair<std::string, std::string>>& env) {
  // The map keeps the first pair of a repeated name; later ones are ignored.
  std::map<std::string, std::string> vars(env.begin(), env.end());
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto invalid = [](const char* name, const std::string& value, std::string_view why) {
    return std::unexpected(fmt::format("invalid site setting {}={:?}: {}", name, value, why));
  };

  SiteSettings s;
  if (auto v = get("SITE_OUTPUT_NAME")) s.output_name = *v;
  if (auto v = get("SITE_ROOT")) s.site_root = *v;
  if (auto v = get("SITE_PKG_DIR")) s.pkg_dir = *v;
  if (auto v = get("SITE_MODE")) {
    auto m = lower(*v);
    if (m == "dev" || m == "development") s.mode = SiteMode::Dev;
    else if (m == "prod" || m == "production") s.mode = SiteMode::Prod;
    else return invalid("SITE_MODE", *v, "expected dev, development, prod or production");
  }
  if (auto v = get("SITE_ADDR")) {
    auto a = parse_socket_address(*v);
    if (!a) return invalid("SITE_ADDR", *v, "expected an IP address and a port");
    s.site_host = a->first;
    s.site_port = a->second;
  }
  if (auto v = get("SITE_RELOAD_PORT")) {
    auto p = parse_port(*v);
    if (!p) return invalid("SITE_RELOAD_PORT", *v, "expected a port number");
    s.reload_port = *p;
  }
  if (auto v = get("SITE_RELOAD_EXTERNAL_PORT")) {
    auto p = parse_port(*v);
    if (!p) return invalid("SITE_RELOAD_EXTERNAL_PORT", *v, "expected a port number");
    s.reload_external_port = *p;
  }
  if (auto v = get("SITE_RELOAD_WS_PROTOCOL")) {
    auto p = lower(*v);
    if (p != "ws" && p != "wss") return invalid("SITE_RELOAD_WS_PROTOCOL", *v, "expected ws or wss");
    s.reload_ws_protocol = p;
  }
  if (auto v = get("SITE_NOT_FOUND_PATH")) s.not_found_path = *v;
  if (auto v = get("SITE_HASH_FILE_NAME")) s.hash_file_name = *v;
  if (auto v = get("SITE_CDN_BASE")) s.cdn_base = *v;
  if (auto v = get("SITE_CLERK_SCRIPT_HOST")) s.clerk_script_host = *v;
  if (auto v = get("SITE_MAP_TILE_URL_TEMPLATE")) s.map_tile_url_template = *v;
  if (auto v = get("SITE_HASH_FILES")) {
    auto b = lower(*v);
    if (b == "true") s.hash_files = true;
    else if (b == "false") s.hash_files = false;
    else return invalid("SITE_HASH_FILES", *v, "expected true or false");
  }
  return s;
}

std::expected<SiteSettings, std::string> read_site_settings_from_process() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Only the first '=' separates, so a value may contain more of them: "SITE_CDN_BASE=a=b" gives
    // "a=b".
    if (eq != std::string::npos && entry.starts_with("SITE_")) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return read_site_settings(env);
}

}  // namespace zv
