/*
 * Runs a table of host and port pairs through server_bind_address and compares the printed
 * endpoint, or expects a refusal where the table holds nullopt.
 */
#include "src/app/main/server_address.hpp"

#include <gtest/gtest.h>

namespace zv::app {
namespace {

TEST(ServerBindAddress, HostAndPortAreReadAsOneSocketAddress) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::optional<std::string> endpoint;  // nullopt: "invalid app address"
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 8080, "127.0.0.1:8080"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"[::1]", 8080, "[::1]:8080"},
      {"[::]", 443, "[::]:443"},
      {"::1", 8080, std::nullopt},  // without brackets the port cannot be told from the address
      {"::", 80, std::nullopt},
      {"localhost", 8080, std::nullopt},
      {"127.0.0.1:9", 8080, std::nullopt},
      {"[127.0.0.1]", 8080, std::nullopt},
      {"", 8080, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = server_bind_address(c.host, c.port);
    // A refused case has no endpoint to print, so the loop moves on before the dereference below.
    if (!c.endpoint) {
      EXPECT_FALSE(parsed) << c.host;
      continue;
    }
    ASSERT_TRUE(parsed) << c.host;
    // Streaming the endpoint puts the brackets back around an IPv6 address, so one string checks
    // address, family and port.
    std::ostringstream text;
    text << *parsed;
    EXPECT_EQ(text.str(), *c.endpoint);
  }
}

}  // namespace
}  // namespace zv::app
