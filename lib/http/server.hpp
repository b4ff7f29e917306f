#pragma once
// An HTTP/1.1 server with keep-alive that runs one handler (usually a Router's) on an
// io_context, with time limits for slow clients and a graceful stop.

#include "lib/http/router.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace zv::http {

struct ServerOptions {
  // Waiting for the first byte of the next request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // From a request's first byte to the end of its header.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // The longest wait between two arrivals of a body's bytes: a slow line takes as long as it
  // needs, a stopped one is cut unanswered. Uploads (BodyPace::upload) have only this limit.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // A small body (BodyPace::small) must be whole within this from the handler's first read;
  // past it the handler's read fails with 408 and the connection closes after the answer.
  std::chrono::milliseconds small_body_timeout{std::chrono::seconds(10)};
  // A body the handler left unread is read and dropped for at most this long before the answer,
  // so that the connection stays usable; past it the answer goes out and the connection closes.
  std::chrono::milliseconds drain_timeout{std::chrono::seconds(2)};
  // A connection older than this closes after its answer in flight, or at once when it waits
  // for the next request: a request now and then must not keep a slot for ever.
  std::chrono::milliseconds max_connection_age{std::chrono::minutes(5)};
  // Writing each response.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // Request line and headers together; a longer header answers 431. While a body is read, a
  // chunk line or a trailer longer than it answers 400.
  std::size_t header_limit = 16 * 1024;
  // Connections open at once. Past it a new connection is closed unread, so that clients cannot
  // take the descriptors the process needs for its own pools and files.
  std::size_t max_connections = 4096;
  // What one client address may hold of them, and the peers that stand for many clients (a
  // proxy in front), held to max_connections only; see ConnectionQuota.
  std::size_t max_connections_per_address = 256;
  std::vector<asio::ip::address> proxy_addresses;
};

struct ServerError {
  std::string message;  // "bind 127.0.0.1:3000: Address already in use"
  std::error_code code;
};

class Server {
 public:
  // Opens, binds and listens; accepts nothing until start().
  static std::expected<std::unique_ptr<Server>, ServerError> bind(asio::any_io_executor executor,
                                                                  asio::ip::tcp::endpoint endpoint,
                                                                  Handler handler,
                                                                  ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const;

  void start();
  // Stops accepting, closes idle connections at once and lets requests in flight finish;
  // their connections close after the answer. Safe from any thread, more than once.
  void stop();
  // Completes when stop() was called and every connection has closed.
  asio::awaitable<void> wait_stopped();

  std::size_t connection_count() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace zv::http
