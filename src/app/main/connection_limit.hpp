#pragma once
// How many connections each of the two servers keeps open: the setting, lowered where the
// process's descriptor limit would leave the pools, the outbound calls and the files too few.

#include <cstddef>
#include <cstdint>

namespace zv::app {

struct ConnectionLimit {
  std::size_t per_server;
  bool lowered;  // the descriptor limit, not the setting, decided
};

// `descriptors`: the process's limit; `reserved`: what it keeps for everything but the servers.
ConnectionLimit connection_limit(std::uint64_t setting, std::uint64_t descriptors, std::uint64_t reserved);

// Raises the soft descriptor limit to the hard one, as far as the system lets it; returns the
// soft limit then in force.
std::uint64_t raise_descriptor_limit();

}  // namespace zv::app
