#pragma once
// HTTP/2 with prior knowledge on a connection the server accepted: the connection's first bytes
// choose the protocol, and an HTTP/2 stream reaches the same handler with the same request and
// response types and the same limits as an HTTP/1.1 request. Not part of the library's interface.

#include "lib/http/deadline_stream.hpp"
#include "lib/http/session.hpp"

#include <cstddef>
#include <string_view>

namespace zv::http::detail {

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What HTTP/2 adds to the server's limits; everything else comes from ServerOptions.
struct Http2Limits {
  // Streams a client may have open at once on one connection (SETTINGS_MAX_CONCURRENT_STREAMS).
  std::uint32_t max_concurrent_streams = 100;
  // What a client may send ahead on one stream and on the whole connection before the server
  // has read it: a 10 MB upload is not slowed on a line of 160 Mbit/s at 50 ms, and a handler
  // that reads nothing holds at most the connection's window.
  std::int32_t stream_window = 1 << 20;
  std::int32_t connection_window = 2 << 20;
  // Answers finished by handlers but not yet taken by the client; past it new streams are
  // refused, so a client that reads nothing cannot make the server hold answers without limit.
  std::size_t held_answer_bytes = 4 << 20;
  // Control frames (PING, SETTINGS, PRIORITY, empty DATA) and resets: a burst, then a rate
  // per second; past it the connection ends with GOAWAY ENHANCE_YOUR_CALM.
  std::uint32_t control_burst = 200;
  std::uint32_t control_rate = 50;
  std::uint32_t reset_burst = 100;
  std::uint32_t reset_rate = 33;
  // A header block that decodes to more than this many times the header limit is an attack,
  // not a large request: GOAWAY instead of 431.
  std::size_t header_bomb_factor = 4;
};

enum class Protocol { http1, http2, none };

// Peeks at the connection's first bytes without taking them: the HTTP/2 preface, or anything
// else (HTTP/1.1). none when the client sent nothing within the idle limit, left, or the
// server is stopping.
asio::awaitable<Protocol> sniff_protocol(DeadlineStream<asio::ip::tcp>& stream, const ServerOptions& options,
                                         ConnectionControl& control);

// Serves the connection as HTTP/2 until both sides are done, the client breaks the protocol
// or a time limit passes. stop() (through `control`) sends GOAWAY and lets the streams in
// flight finish. Returns once every handler it started has returned.
asio::awaitable<void> serve_h2_connection(DeadlineStream<asio::ip::tcp>& stream, const Handler& handler,
                                          const ServerOptions& options, ConnectionControl& control,
                                          asio::ip::tcp::endpoint remote, Http2Limits limits = {});

}  // namespace zv::http::detail
