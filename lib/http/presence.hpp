#pragma once
// Whether the client of a request is still there, as a handler that waits may ask. The HTTP/1.1
// server puts one in the request's extensions for the length of the handler; it can tell only
// once the request body has been read (the connection then has nothing more to give but its
// end). Elsewhere there is none, and nothing is known.

namespace zv::http {

struct ClientPresence {
  bool (*probe)(const void*) = nullptr;
  const void* context = nullptr;
  // True once the client is known to have closed its connection.
  bool gone() const { return probe != nullptr && probe(context); }
};

}  // namespace zv::http
