/*
 * Waits for a socket to become readable or writable by queueing operations directly on Asio's
 * internal reactor. `assign` registers a descriptor after dropping the previous one, `wait` queues
 * one ReadinessOp on it, and the reactor completes that op through the handler's executor.
 * `release` ends queued waits with an error, so a waiting coroutine is not left suspended. With no
 * descriptor registered, a wait fails instead of hanging.
 */
#include "src/db/socket_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace zv::db {

namespace {

namespace asio = boost::asio;
using Reactor = asio::detail::reactor;

// Asio's wait operation, except that a read wait reports the descriptor as drained: the
// reactor then forgets the edge it saw, and remembers only edges that come while no wait is
// queued (which an Answer wait picks up at once).
template <typename Handler, typename IoExecutor>
class ReadinessOp : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadinessOp);

  ReadinessOp(bool reading, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(boost::system::error_code(), reading ? &ReadinessOp::drained : &ReadinessOp::ready,
                   &ReadinessOp::do_complete),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status ready(reactor_op*) { return done; }
  static status drained(reactor_op*) { return done_and_exhausted; }

  static void do_complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<ReadinessOp*>(base);
    // From here p owns the op, so its memory is returned even if moving the handler out throws.
    ptr p = {std::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The memory goes back before the upcall; the handler may own it.
    asio::detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    // The handler inside the op is about to be destroyed, so deallocation must go through the
    // copy.
    p.h = std::addressof(handler.handler_);
    p.reset();
    // Without an owner the context is shutting down: the op is freed, but its handler is not
    // called.
    if (owner) w.complete(handler, handler.handler_);
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace

struct SocketWatch::Registration {
  Reactor& reactor;
  Reactor::per_descriptor_data data = nullptr;
};

SocketWatch::SocketWatch(asio::any_io_executor executor)
    : executor_(std::move(executor)),
      registration_(std::make_unique<Registration>(asio::use_service<Reactor>(asio::query(executor_, asio::execution::context)))) {
  // Makes the scheduler run the reactor; without it nothing would poll for the queued waits.
  registration_->reactor.init_task();
}

SocketWatch::~SocketWatch() { release(); }

boost::system::error_code SocketWatch::assign(int fd) {
  release();
  if (int error = registration_->reactor.register_descriptor(fd, registration_->data))
    return {error, boost::system::system_category()};
  fd_ = fd;
  return {};
}

void SocketWatch::release() {
  if (fd_ < 0) return;
  // Pending waits complete with operation_aborted.
  registration_->reactor.deregister_descriptor(fd_, registration_->data, false);
  // Deregistration leaves the per-descriptor state to be freed by this call, so it has to come
  // second.
  registration_->reactor.cleanup_descriptor_data(registration_->data);
  fd_ = -1;
}

asio::awaitable<std::tuple<boost::system::error_code>> SocketWatch::wait(Wait what) {
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, what](auto handler) {
        using Handler = decltype(handler);
        using Op = ReadinessOp<Handler, asio::any_io_executor>;
        // Read and Answer both queue a read op; they differ in the speculative flag alone.
        const bool reading = what != Wait::Write;
        typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(reading, handler, executor_);
        if (fd_ < 0) {
          p.p->ec_ = asio::error::bad_descriptor;
          // Posted rather than called here, so the handler does not run inside its own initiation.
          registration_->reactor.post_immediate_completion(p.p, false);
        } else {
          registration_->reactor.start_op(reading ? Reactor::read_op : Reactor::write_op, fd_, registration_->data, p.p,
                                        false, /*allow_speculative=*/what == Wait::Answer);
        }
        // The reactor owns the op now; clearing p keeps its destructor from freeing it.
        p.v = p.p = nullptr;
      },
      token);
}

}  // namespace zv::db
