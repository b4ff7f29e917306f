#pragma once
// Readiness of a libpq socket, straight on Asio's reactor. Asio's own descriptor wait re-arms
// the descriptor (one epoll_ctl) every time it is queued, so that readiness from before the
// wait still wakes it. The wait for the answer to a request just sent needs no re-arming: the
// answer arrives after the request, as a new edge, and an edge that came before the wait was
// queued is remembered by the reactor. That saves one system call per statement. Internal to
// the connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <tuple>

namespace zv::db {

class SocketWatch {
 public:
  enum class Wait {
    Read,
    Write,
    // The first wait for data after a request was sent and every earlier answer was read whole.
    Answer,
  };

  explicit SocketWatch(boost::asio::any_io_executor executor);
  ~SocketWatch();  // releases, never closes: libpq owns the socket
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  boost::system::error_code assign(int fd);
  void release();
  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }

  // Completes with an error when the socket is released meanwhile. Not cancellable: a
  // statement's wait ends with its answer or with the connection.
  boost::asio::awaitable<std::tuple<boost::system::error_code>> wait(Wait what);

 private:
  struct Registration;  // Asio's reactor of the executor's context and its state for the socket
  boost::asio::any_io_executor executor_;
  std::unique_ptr<Registration> registration_;
  int fd_ = -1;
};

}  // namespace zv::db
