#pragma once
// A mutex for coroutines: waiting for it suspends the coroutine, never the thread.

#include "lib/channel/async_semaphore.hpp"

#include <boost/asio/awaitable.hpp>

namespace zv::channel {

class AsyncMutex {
 public:
  // Unlocks when it goes out of scope.
  using Guard = AsyncSemaphore::Permit;

  boost::asio::awaitable<Guard> lock() { return permit_.acquire(); }
  bool is_locked() const { return permit_.available() == 0; }

 private:
  AsyncSemaphore permit_{1};
};

}  // namespace zv::channel
