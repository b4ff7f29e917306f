#include "lib/http/connection_quota.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::http {
namespace {

using Refusal = ConnectionQuota::Refusal;
namespace ip = boost::asio::ip;

// Admits one connection per address in order and says what each got: "+" held, "a" refused for
// its address, "t" refused for the total. The slots stay held until the end.
std::string admit_all(ConnectionQuota& quota, const std::vector<std::string>& peers, std::vector<ConnectionQuota::Slot>& held) {
  std::string got;
  for (const auto& peer : peers) {
    auto slot = quota.admit(ip::make_address(peer));
    if (slot) {
      held.push_back(std::move(*slot));
      got += '+';
    } else {
      got += slot.error() == Refusal::total ? 't' : 'a';
    }
  }
  return got;
}

std::vector<std::string> times(std::string peer, std::size_t n) { return std::vector<std::string>(n, peer); }

TEST(ConnectionQuota, OneClientHoldsItsShareWhateverAddressesItUses) {
  struct Case {
    const char* what;
    std::vector<std::string> peers;
    std::string expected;
  } cases[] = {
      {"one IPv4 address", times("10.0.0.1", 4), "+++a"},
      {"IPv4 neighbours are other clients", {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.1"}, "++++a"},
      // A subscriber has a whole /64 and picks any address in it.
      {"one IPv6 network", {"2001:db8::1", "2001:db8::2", "2001:db8::ffff:1", "2001:db8::3"}, "+++a"},
      {"the next IPv6 network", {"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8:0:1::1"}, "++++"},
      // A dual-stack listener sees IPv4 clients mapped into IPv6.
      {"an IPv4 address mapped", {"10.0.0.1", "::ffff:10.0.0.1", "10.0.0.1", "::ffff:10.0.0.1"}, "+++a"},
      {"IPv4 is not the IPv6 network ::/64", {"::1", "::2", "::3", "0.0.0.1"}, "++++"},
  };
  for (const auto& c : cases) {
    ConnectionQuota quota({.total = 100, .per_address = 3});
    std::vector<ConnectionQuota::Slot> held;
    EXPECT_EQ(admit_all(quota, c.peers, held), c.expected) << c.what;
  }
}

// The last eighth is for addresses that hold few: crowding addresses are refused there while a
// new one still gets in, until the total is reached.
TEST(ConnectionQuota, TheLastEighthIsKeptForAddressesThatHoldFew) {
  ConnectionQuota quota({.total = 40, .per_address = 10});
  std::vector<ConnectionQuota::Slot> held;
  for (const auto* crowd : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) ASSERT_EQ(admit_all(quota, times(crowd, 10), held), std::string(10, '+'));
  ASSERT_EQ(admit_all(quota, times("10.0.0.4", 5), held), "+++++");
  ASSERT_EQ(quota.open(), 35u);
  EXPECT_EQ(admit_all(quota, {"10.0.0.1", "10.0.0.4"}, held), "aa");
  EXPECT_EQ(admit_all(quota, times("10.0.0.5", 5), held), "++++a");
  EXPECT_EQ(admit_all(quota, {"10.0.0.6", "10.0.0.7"}, held), "+t");
  // A slot given back is free again for whoever may take it.
  held.erase(held.begin());
  EXPECT_EQ(quota.held_by(ip::make_address("10.0.0.1")), 9u);
  EXPECT_EQ(admit_all(quota, {"10.0.0.1", "10.0.0.7"}, held), "a+");
  EXPECT_EQ(quota.open(), 40u);
}

// A proxy's connections count toward the total only; every client's slot comes back when its
// connection ends.
TEST(ConnectionQuota, AProxyIsHeldToTheTotalOnlyAndSlotsComeBack) {
  ConnectionQuota quota({.total = 6, .per_address = 2, .proxies = {ip::make_address("127.0.0.2"), ip::make_address("::ffff:10.9.9.9")}});
  std::vector<ConnectionQuota::Slot> held;
  EXPECT_EQ(admit_all(quota, {"127.0.0.2", "127.0.0.2", "127.0.0.2", "10.9.9.9", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, held),
            "++++++t");
  EXPECT_EQ(quota.held_by(ip::make_address("127.0.0.2")), 0u);
  EXPECT_EQ(quota.held_by(ip::make_address("127.0.0.1")), 2u);
  held.clear();
  EXPECT_EQ(quota.open(), 0u);
  EXPECT_EQ(quota.held_by(ip::make_address("127.0.0.1")), 0u);
  EXPECT_EQ(admit_all(quota, {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, held), "++a");
}

}  // namespace
}  // namespace zv::http
