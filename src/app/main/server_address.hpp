#pragma once
// The bind address of "Server": `host` and `port` joined with a colon and read as one socket
// address, so an IPv6 host needs its brackets ("[::1]") and a name is refused.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zv::app {

std::optional<boost::asio::ip::tcp::endpoint> server_bind_address(const std::string& host, std::uint16_t port);

}  // namespace zv::app
