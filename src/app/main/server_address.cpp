/*
 * Joins host and port into one text, parses that as a socket address, and yields an endpoint only
 * if the host part is an IP literal.
 */
#include "src/app/main/server_address.hpp"

#include <fmt/format.h>

#include "src/core/site_settings/site_settings.hpp"

namespace zv::app {

std::optional<boost::asio::ip::tcp::endpoint> server_bind_address(const std::string& host, std::uint16_t port) {
  auto parsed = parse_socket_address(fmt::format("{}:{}", host, port));
  if (!parsed) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(parsed->first, ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, parsed->second);
}

}  // namespace zv::app
