#pragma once
// The front end's site settings, read once from SITE_* variables at start-up.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv {

enum class SiteMode { Dev, Prod };

struct SiteSettings {
  std::string output_name = "hobby";
  std::string site_root = "target/site";
  std::string pkg_dir = "pkg";
  SiteMode mode = SiteMode::Dev;
  std::string site_host = "127.0.0.1";  // an IP literal
  std::uint16_t site_port = 3000;
  std::uint16_t reload_port = 3001;
  std::optional<std::uint16_t> reload_external_port;
  std::string reload_ws_protocol = "ws";  // "ws" or "wss"
  std::string not_found_path = "/404";
  std::string hash_file_name = "hash.txt";
  bool hash_files = false;
  // Where the pages load the map library and the sign-in script from: empty means this
  // server (its own pinned copies and the local sign-in stand-in).
  std::string cdn_base;
  std::string clerk_script_host;
  // The post page's map tiles; by default the one plain local tile the classic pages use.
  std::string map_tile_url_template = "/static/map-tile.svg";

  // "127.0.0.1:3000", "[::1]:3000"
  std::string site_address() const;
};

// The error names the variable and its value.
std::expected<SiteSettings, std::string> read_site_settings(
    const std::vector<std::pair<std::string, std::string>>& env);
std::expected<SiteSettings, std::string> read_site_settings_from_process();

// An IP literal and a port, as "host:port" or "[v6]:port"; no names.
std::optional<std::pair<std::string, std::uint16_t>> parse_socket_address(const std::string& text);

}  // namespace zv
