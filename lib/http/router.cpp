/*
 * Collects routes in a Router, then freezes them into one handler that picks a route for each
 * request. Dispatch splits the path, takes the most specific matching route, looks up the method
 * there, stores the captures and calls the endpoint. Order matters while building: a layer wraps
 * the endpoints registered so far, not later ones and not the fallback. into_handler() moves the
 * routes out, so it comes last. Faulty patterns throw during registration, whereas faulty paths
 * are answered with 400.
 */
#include "lib/http/router.hpp"

#include "lib/http/extract.hpp"

#include <boost/container/small_vector.hpp>

#include <stdexcept>

namespace zv::http {
namespace {

// Nested services take any method; they answer the ones they do not serve themselves.
constexpr Method kAnyMethod = Method::unknown;

struct Segment {
  enum class Kind { literal, param };
  Kind kind;
  std::string text;
  // Capture names count here, which lets route_for() notice two patterns that differ in nothing
  // else.
  bool operator==(const Segment& o) const { return kind == o.kind && text == o.text; }
};

struct Endpoint {
  Method method;
  Handler handler;
};

struct Route {
  std::string pattern;
  std::vector<Segment> segments;
  bool nest = false;
  std::vector<Endpoint> endpoints;
};

// Paths of up to 16 segments are split without allocating.
using PathParts = boost::container::small_vector<std::string_view, 16>;

// Splits after the leading slash, which the caller must have checked; an empty path would make
// substr throw. "/a/b" gives "a" and "b", "/a/" gives "a" and an empty part, and "/" gives one
// empty part, so a trailing slash makes a different path. The parts are views into the argument.
PathParts split_path(std::string_view path) {
  PathParts out;
  std::size_t start = 1;
  while (true) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::vector<Segment> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must start with \"/\": " + std::string(pattern));
  std::vector<Segment> out;
  for (auto piece : split_path(pattern)) {
    if (!piece.empty() && piece.front() == '{') {
      // The shortest capture is "{a}", three characters; "{}" has no name and is refused, as is
      // "{a{b}" with a brace inside.
      if (piece.size() < 3 || piece.back() != '}' || piece.substr(1, piece.size() - 2).find_first_of("{}/") != std::string_view::npos)
        throw std::invalid_argument("malformed capture in route pattern: " + std::string(pattern));
      out.push_back({Segment::Kind::param, std::string(piece.substr(1, piece.size() - 2))});
    } else {
      if (piece.find_first_of("{}") != std::string_view::npos)
        throw std::invalid_argument("braces inside a literal segment: " + std::string(pattern));
      out.push_back({Segment::Kind::literal, std::string(piece)});
    }
  }
  return out;
}

// Refusing duplicates means that the order of endpoints within a route never decides which one
// answers.
void add_endpoint(Route& route, Endpoint endpoint) {
  for (const auto& e : route.endpoints)
    if (e.method == endpoint.method)
      throw std::invalid_argument("method registered twice for route " + route.pattern);
  route.endpoints.push_back(std::move(endpoint));
}

const Endpoint* find_endpoint(const Route& route, Method method) {
  const Endpoint* get = nullptr;
  for (const auto& e : route.endpoints) {
    if (e.method == method || e.method == kAnyMethod) return &e;
    // GET is only remembered, because an explicit HEAD endpoint may still follow. Without one,
    // HEAD is answered by the GET handler.
    if (e.method == Method::get) get = &e;
  }
  return method == Method::head ? get : nullptr;
}

std::string allow_header(const Route& route) {
  std::string out;
  bool has_get = false, has_head = false;
  for (const auto& e : route.endpoints) {
    if (!out.empty()) out += ", ";
    auto name = beast_http::to_string(e.method);
    out.append(name.data(), name.size());
    has_get = has_get || e.method == Method::get;
    has_head = has_head || e.method == Method::head;
  }
  // HEAD is listed because find_endpoint() serves it through GET: endpoints GET and POST give
  // "GET, POST, HEAD".
  if (has_get && !has_head) out += ", HEAD";
  return out;
}

// A nest needs only its prefix to fit, while other routes need the same number of segments. A
// capture does not take an empty part, so "/a/" does not match "/a/{id}".
bool matches(const Route& route, const PathParts& parts) {
  const auto& segs = route.segments;
  if (route.nest ? parts.size() < segs.size() : parts.size() != segs.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].kind == Segment::Kind::literal ? parts[i] != segs[i].text : parts[i].empty()) return false;
  }
  return true;
}

// Per segment: 2 literal, 1 capture, 0 covered by a nest prefix.
int segment_score(const Route& route, std::size_t i) {
  if (i >= route.segments.size()) return 0;
  return route.segments[i].kind == Segment::Kind::literal ? 2 : 1;
}

// Of two routes that match a path of `parts` segments, whether `a` wins: the higher score at
// the first segment where they differ.
bool beats(const Route& a, const Route& b, std::size_t parts) {
  // For "/a/b", the pattern "/a/{x}" scores 2, 1 and "/{y}/b" scores 1, 2, so the first wins at
  // the first segment.
  for (std::size_t i = 0; i < parts; ++i) {
    const int sa = segment_score(a, i), sb = segment_score(b, i);
    if (sa != sb) return sa > sb;
  }
  // A tie, such as a route and a nest both at "/a" for the path "/a", keeps the one registered
  // earlier, since dispatch replaces its choice only on true.
  return false;
}

struct Compiled {
  std::vector<Route> routes;
  Handler fallback;
  bool raw_params = false;
};

// The coroutine holds references to the table and the request, so the handler that owns the table
// and the request itself must both live until it finishes.
asio::awaitable<Response> dispatch(const Compiled& c, Request& req) {
  auto path = req.path();
  if (path.empty() || path.front() != '/') co_return text_response(Status::bad_request, "Invalid URL");
  auto parts = split_path(path);

  const Route* best = nullptr;
  for (const auto& route : c.routes)
    if (matches(route, parts) && (!best || beats(route, *best, parts.size()))) best = &route;
  if (!best) co_return co_await c.fallback(req);

  // The route is fixed before the method is looked at. If "/a/b" has only GET and "/a/{x}" has
  // POST, a POST to "/a/b" gets 405 and does not fall through to the capture.
  const Endpoint* endpoint = find_endpoint(*best, req.method());
  if (!endpoint) {
    auto res = empty_response(Status::method_not_allowed);
    res.set(Field::allow, allow_header(*best));
    co_return res;
  }

  PathParams params;
  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    if (best->segments[i].kind != Segment::Kind::param) continue;
    if (c.raw_params) {
      params.emplace_back(best->segments[i].text, std::string(parts[i]));
      continue;
    }
    // Decoding follows the split, so an encoded slash inside a capture cannot change how the path
    // is divided.
    auto decoded = percent_decode(parts[i]);
    if (!decoded) co_return text_response(Status::bad_request, "Invalid URL");
    params.emplace_back(best->segments[i].text, std::move(*decoded));
  }
  req.set_params(std::move(params));
  if (best->nest) {
    std::size_t offset = 0;
    // Nest prefixes hold literals only, so their text lengths add up to the prefix length.
    // "/api/v1" gives 1+3+1+2 = 7, and nested_path() of "/api/v1/x" is then "/x".
    for (const auto& s : best->segments) offset += 1 + s.text.size();
    req.set_nest_offset(offset);
  }
  co_return co_await endpoint->handler(req);
}

}  // namespace

Handler wrap(Handler inner, Layer layer) {
  struct Pair {
    Handler inner;
    Layer layer;
  };
  // Handler and layer sit behind one shared pointer, so copies of the returned handler share them.
  auto pair = std::make_shared<const Pair>(Pair{std::move(inner), std::move(layer)});
  return [pair](Request& req) { return pair->layer(req, Next(pair->inner)); };
}

Handler with_layers(Handler inner, std::vector<Layer> request_order) {
  // Wrapping runs backwards because the last wrap is the outermost: for layers A, B the result is
  // A around B around inner, and A sees the request first.
  for (auto it = request_order.rbegin(); it != request_order.rend(); ++it) inner = wrap(std::move(inner), std::move(*it));
  return inner;
}

Layer limit_body(std::size_t bytes) {
  // The captured limit lives in the closure, not in the coroutine's frame, so the layer must
  // outlive the call; wrap() holds it in the shared pair.
  return [bytes](Request& req, Next next) -> asio::awaitable<Response> {
    auto declared = req.content_length();
    // Refuses an oversized upload before any of it is read. Bodies without a valid declared length
    // pass here and meet the limit set below when they are read.
    if (declared && *declared > bytes)
      co_return text_response(Status::payload_too_large, std::string(kBodyTooLargeText));
    req.set_body_limit(bytes);
    co_return co_await next(req);
  };
}

Handler not_found_handler() {
  return [](Request&) -> asio::awaitable<Response> { co_return empty_response(Status::not_found); };
}

struct Router::Impl {
  std::vector<Route> routes;
  Handler fallback;
  bool raw_params = false;

  // Finds the route of the same shape or adds one. The reference points into the vector, so the
  // next added route may invalidate it.
  Route& route_for(std::string_view pattern, bool nest) {
    auto segments = parse_pattern(pattern);
    for (auto& r : routes) {
      if (r.nest != nest || r.segments.size() != segments.size()) continue;
      bool same_shape = true;
      for (std::size_t i = 0; i < segments.size() && same_shape; ++i)
        same_shape = r.segments[i].kind == segments[i].kind &&
                     (segments[i].kind == Segment::Kind::param || r.segments[i].text == segments[i].text);
      if (!same_shape) continue;
      // A route stores one set of capture names for all its methods, so "/a/{id}" and "/a/{name}"
      // cannot share it.
      if (r.segments != segments)
        throw std::invalid_argument("routes " + r.pattern + " and " + std::string(pattern) + " differ only in capture names");
      return r;
    }
    routes.push_back(Route{std::string(pattern), std::move(segments), nest, {}});
    return routes.back();
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view pattern, Method method, Handler handler) {
  add_endpoint(impl_->route_for(pattern, false), Endpoint{method, std::move(handler)});
  return *this;
}

Router& Router::route(std::string_view pattern, std::initializer_list<Method> methods, Handler handler) {
  for (auto m : methods) route(pattern, m, handler);
  return *this;
}

Router& Router::nest(std::string_view prefix, Handler handler) {
  // "/api/" becomes "/api"; otherwise the split would add an empty last segment that "/api/x" does
  // not match. A lone "/" is kept.
  if (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  auto& r = impl_->route_for(prefix, true);
  for (const auto& s : r.segments)
    if (s.kind != Segment::Kind::literal) throw std::invalid_argument("nest prefix with a capture: " + std::string(prefix));
  add_endpoint(r, Endpoint{kAnyMethod, std::move(handler)});
  return *this;
}

// A later call wraps around the earlier ones, so the layer added last runs first.
Router& Router::layer(Layer layer) {
  for (auto& r : impl_->routes)
    for (auto& e : r.endpoints) e.handler = wrap(std::move(e.handler), layer);
  return *this;
}

Router& Router::layers(std::vector<Layer> request_order) {
  for (auto it = request_order.rbegin(); it != request_order.rend(); ++it) layer(std::move(*it));
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& r : other.impl_->routes) {
    // Merged endpoints arrive with the layers they already have; layers applied to this router
    // earlier do not cover them.
    auto& mine = impl_->route_for(r.pattern, r.nest);
    for (auto& e : r.endpoints) add_endpoint(mine, std::move(e));
  }
  // This router's own fallback takes precedence over the other's.
  if (other.impl_->fallback && !impl_->fallback) impl_->fallback = std::move(other.impl_->fallback);
  return *this;
}

Router& Router::raw_params() {
  impl_->raw_params = true;
  return *this;
}

Router& Router::fallback(Handler handler) {
  impl_->fallback = std::move(handler);
  return *this;
}

Handler Router::into_handler() {
  auto compiled = std::make_shared<Compiled>();
  compiled->routes = std::move(impl_->routes);
  // dispatch calls the fallback without checking it, so an unset one is replaced here.
  compiled->fallback = impl_->fallback ? std::move(impl_->fallback) : not_found_handler();
  compiled->raw_params = impl_->raw_params;
  // The table is const from here on, so requests share it without a lock.
  std::shared_ptr<const Compiled> frozen = std::move(compiled);
  return [frozen](Request& req) { return dispatch(*frozen, req); };
}

}  // namespace zv::http
