#pragma once
// A loopback HTTP/1.1 server for tests of outbound clients: binds 127.0.0.1 on a port chosen
// by the system, records every request and answers through a handler, or from scripted
// answers per path:
//
//   LoopbackServer stub;                                   // scripted: unknown paths get 404
//   stub.script("/detect", {Reply::json(R"({"success": false})", 500), Reply::json(ok_body)});
//   ... client calls stub.base_url() + "/detect?access_key=k&query=a" ...
//   stub.received()[0].path() == "/detect", .query() == "access_key=k&query=a"

#include "lib/http_client/http_client.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zv::http_client::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;
  std::optional<std::string_view> header(std::string_view name) const;
  std::string_view path() const;   // the target before "?"
  std::string_view query() const;  // after "?", still encoded; empty without one
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  bool hang = false;  // never answer (until the server stops)
  static Reply json(std::string body, int status = 200);
  bool held = false;  // answer once release() is called, holding no thread meanwhile
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;
  explicit LoopbackServer(Handler handler);
  LoopbackServer();  // answers from script()

  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  std::vector<ReceivedRequest> received() const;
  // Blocks until `count` requests have come in, or the time passes; true when they came.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
  // Lets held answers go, those waiting and those still to come.
  void release();

  // The replies for requests to `path` (any method, any query), given in turn; the last one
  // answers every later request. Replaces that path's earlier script.
  void script(std::string path, std::vector<Reply> replies);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::http_client::testing
