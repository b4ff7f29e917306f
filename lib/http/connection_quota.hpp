#pragma once
// Who may open one more connection, decided once when it is accepted, whatever it speaks later.
//
// All clients share `total`. One client address holds at most `per_address` of it (an IPv6
// address counts by its /64 network, which one subscriber usually has whole, and an IPv4 address
// mapped into IPv6 as itself). The last eighth of the total is kept for addresses that hold
// fewer than kReservedPerAddress: while a few addresses crowd the server, a new visitor still
// gets in. A proxy's address counts toward the total only, since it stands for many clients;
// the proxy limits its own clients per address.
//
// Thread-safe: connections are admitted on the accept strand and give their slot back on their
// own strand.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zv::http {

class ConnectionQuota {
 public:
  static constexpr std::size_t kReservedPerAddress = 4;

  struct Options {
    std::size_t total = 4096;
    std::size_t per_address = 256;
    std::vector<boost::asio::ip::address> proxies;
  };
  enum class Refusal { total, address };

  // The key connections of one client are counted under.
  struct Client {
    std::uint64_t network = 0;
    std::uint64_t host = 0;
    bool operator==(const Client&) const = default;
  };

  // One admitted connection; gives its slot back when destroyed. The quota must outlive it.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();

   private:
    friend class ConnectionQuota;
    Slot(ConnectionQuota* quota, Client client, bool per_client) : quota_(quota), client_(client), per_client_(per_client) {}
    ConnectionQuota* quota_;
    Client client_;
    bool per_client_;
  };

  explicit ConnectionQuota(Options options);

  std::expected<Slot, Refusal> admit(const boost::asio::ip::address& peer);
  std::size_t open() const;
  // What the client of `peer` holds now (0 for a proxy, which is not counted by address).
  std::size_t held_by(const boost::asio::ip::address& peer) const;

  static Client client_of(const boost::asio::ip::address& peer);

 private:
  struct ClientHash {
    std::size_t operator()(const Client& c) const noexcept;
  };
  void release(const Client& client, bool per_client);
  bool is_proxy(const boost::asio::ip::address& peer) const;

  Options options_;
  std::size_t reserve_start_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::unordered_map<Client, std::size_t, ClientHash> held_;
};

}  // namespace zv::http
