/*
 * Counts open connections, in total and per client key, and gives each admitted one a movable
 * Slot. admit() checks and raises the counts under one lock; the Slot keeps the key and whether it
 * was counted per client, so that its destructor undoes the same counts through release().
 * options_ and reserve_start_ stay as the constructor left them, so is_proxy() reads them without
 * the lock.
 */
#include "lib/http/connection_quota.hpp"

#include <algorithm>
#include <utility>

namespace zv::http {

namespace ip = boost::asio::ip;

namespace {

// A v4-mapped IPv6 peer (a dual-stack listener) is the IPv4 client it maps.
ip::address unmapped(const ip::address& peer) {
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, peer.to_v6());
  return peer;
}

}  // namespace

ConnectionQuota::Client ConnectionQuota::client_of(const ip::address& peer) {
  const auto address = unmapped(peer);
  // An IPv4 client is kept in the host half, beside the marker of a mapped address, so that it
  // never meets an IPv6 network (whose host half is 0).
  if (address.is_v4()) return {0, 0xffff'0000'0000ull | address.to_v4().to_uint()};
  const auto bytes = address.to_v6().to_bytes();
  std::uint64_t network = 0;
  // The first eight bytes, highest first: 2001:db8::1 gives 0x20010db800000000.
  for (std::size_t i = 0; i < 8; ++i) network = network << 8 | bytes[i];
  return {network, 0};
}

std::size_t ConnectionQuota::ClientHash::operator()(const Client& c) const noexcept {
  // IPv4 clients all have network 0, so the host half alone tells them apart here.
  return std::hash<std::uint64_t>{}(c.network * 0x9e37'79b9'7f4a'7c15ull ^ c.host);
}

// The source is left with a null quota_, so one admission is released only once.
ConnectionQuota::Slot::Slot(Slot&& other) noexcept
    : quota_(std::exchange(other.quota_, nullptr)), client_(other.client_), per_client_(other.per_client_) {}

ConnectionQuota::Slot& ConnectionQuota::Slot::operator=(Slot&& other) noexcept {
  if (this == &other) return *this;
  // The slot held so far goes back first, or its counts would stay raised.
  if (quota_) quota_->release(client_, per_client_);
  quota_ = std::exchange(other.quota_, nullptr);
  client_ = other.client_;
  per_client_ = other.per_client_;
  return *this;
}

ConnectionQuota::Slot::~Slot() {
  if (quota_) quota_->release(client_, per_client_);
}

ConnectionQuota::ConnectionQuota(Options options) : options_(std::move(options)) {
  options_.per_address = std::min(options_.per_address, options_.total);
  // is_proxy() looks up the unmapped peer, so an entry left in mapped form would never match.
  for (auto& proxy : options_.proxies) proxy = unmapped(proxy);
  // A total of 40 starts the reserve at 35; a total below 8 has none.
  reserve_start_ = options_.total - options_.total / 8;
}

bool ConnectionQuota::is_proxy(const ip::address& peer) const {
  const auto address = unmapped(peer);
  return std::find(options_.proxies.begin(), options_.proxies.end(), address) != options_.proxies.end();
}

std::expected<ConnectionQuota::Slot, ConnectionQuota::Refusal> ConnectionQuota::admit(const ip::address& peer) {
  const bool proxy = is_proxy(peer);
  const Client client = client_of(peer);
  std::lock_guard lock(mutex_);
  if (open_ >= options_.total) return std::unexpected(Refusal::total);
  if (!proxy) {
    auto it = held_.find(client);
    const std::size_t held = it == held_.end() ? 0 : it->second;
    // With 35 of 40 open, a client holding 4 is refused and one holding 3 gets in. The min keeps a
    // per_address below 4 in force.
    const std::size_t share = open_ >= reserve_start_ ? std::min(kReservedPerAddress, options_.per_address) : options_.per_address;
    if (held >= share) return std::unexpected(Refusal::address);
    // Reached only after both checks, so a refused client leaves no entry behind.
    ++held_[client];
  }
  ++open_;
  return Slot(this, client, !proxy);
}

void ConnectionQuota::release(const Client& client, bool per_client) {
  std::lock_guard lock(mutex_);
  --open_;
  if (!per_client) return;
  auto it = held_.find(client);
  // Erasing at zero keeps the map to clients that hold a connection now.
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

std::size_t ConnectionQuota::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionQuota::held_by(const ip::address& peer) const {
  if (is_proxy(peer)) return 0;
  std::lock_guard lock(mutex_);
  auto it = held_.find(client_of(peer));
  return it == held_.end() ? 0 : it->second;
}

}  // namespace zv::http
