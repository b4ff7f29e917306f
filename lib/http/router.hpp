#pragma once
// Handlers, layers and the router that maps path patterns and methods to them.
//
// A handler takes the request and answers; a layer takes the request and the rest of the
// chain (`next`) and either forwards or answers itself. Both are coroutines on the server's
// io_context. The router is built once at start-up and is immutable afterwards.

#include "lib/http/message.hpp"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::http {

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// The rest of a chain as a layer sees it. It refers to a handler owned by the router (or by
// whatever built the chain), which outlives every request it serves.
class Next {
 public:
  explicit Next(const Handler& handler) : handler_(&handler) {}
  asio::awaitable<Response> operator()(Request& request) const { return (*handler_)(request); }

 private:
  const Handler* handler_;
};

using Layer = std::function<asio::awaitable<Response>(Request&, Next)>;

// `inner` inside `layer`.
Handler wrap(Handler inner, Layer layer);
// `inner` inside the layers, given in request order: the first layer sees the request first.
Handler with_layers(Handler inner, std::vector<Layer> request_order);

// Sets the request's body limit to `bytes`; a request declaring a longer body is answered
// 413 before anything inside this layer runs. Bodies without a declared length are cut off
// at the limit when read.
Layer limit_body(std::size_t bytes);

// Marks the bodies of the requests it passes as uploads (BodyPace::upload): they may take as
// long as they keep coming. Every other body is small and has a time limit in all.
Layer upload_body();

// Answers 404 with an empty body.
Handler not_found_handler();

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Patterns start with "/"; a segment "{name}" captures one non-empty segment. Where two
  // patterns match, the one with a literal at the first differing segment wins.
  // GET also serves HEAD unless HEAD has its own handler. Registering a method twice for one
  // pattern, or a malformed pattern, throws std::invalid_argument.
  Router& route(std::string_view pattern, Method method, Handler handler);
  Router& route(std::string_view pattern, std::initializer_list<Method> methods, Handler handler);
  Router& get(std::string_view pattern, Handler handler) { return route(pattern, Method::get, std::move(handler)); }
  Router& post(std::string_view pattern, Handler handler) { return route(pattern, Method::post, std::move(handler)); }
  Router& put(std::string_view pattern, Handler handler) { return route(pattern, Method::put, std::move(handler)); }
  Router& del(std::string_view pattern, Handler handler) { return route(pattern, Method::delete_, std::move(handler)); }
  Router& patch(std::string_view pattern, Handler handler) { return route(pattern, Method::patch, std::move(handler)); }

  // `prefix` itself and every path below it, any method, go to `handler`; it finds the rest
  // of the path in Request::nested_path().
  Router& nest(std::string_view prefix, Handler handler);

  // Wraps every endpoint registered so far (each method separately); later routes are not
  // wrapped. Successive calls wrap from the inside out; `layers` takes request order.
  Router& layer(Layer layer);
  Router& layers(std::vector<Layer> request_order);

  // Moves the other router's endpoints in; each keeps its own layers. A method registered in
  // both for the same pattern throws std::invalid_argument.
  Router& merge(Router other);

  // Captured segments are handed over as they stand in the path, not percent-decoded, so a
  // malformed escape reaches the handler instead of answering 400.
  Router& raw_params();

  // Answers paths that no route matches (default: 404 with an empty body).
  Router& fallback(Handler handler);

  // The immutable dispatcher: a matched route and method runs its endpoint; a matched route
  // with another method answers 405 with Allow; a path with a malformed percent escape in a
  // captured segment (unless raw_params), or a target that is not a path, answers 400; anything
  // else the fallback.
  // Leaves this router empty.
  Handler into_handler();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::http
