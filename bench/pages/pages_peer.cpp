// The reference for the page load runs: a bare Beast coroutine server with keep-alive and one
// non-blocking libpq connection per client connection. GET .../index.html answers a fixed page;
// POST .../search-hobby.html reads the "search" field, runs the hobby prefix query with the
// same statement the site runs, and answers a fixed fragment. The fixed bodies are the site's
// own answers, recorded by the load script, so both write pages of the same size.
//   pages_peer --port N --threads N --pg "conninfo" --index FILE --hobby FILE

#include "bench/support/beast_server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <libpq-fe.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using zv::bench::kTuple;

namespace {

constexpr const char* kQuery =
    "SELECT ht.hobby_id, ht.language_code, ht.name FROM hobby_translation ht WHERE ht.name LIKE $1 AND "
    "ht.language_code = $2";

struct Settings {
  std::string conninfo, index_body, hobby_body;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string form_value(std::string_view body, std::string_view key) {
  std::string out;
  for (std::size_t at = 0; at <= body.size();) {
    auto end = body.find('&', at);
    if (end == std::string_view::npos) end = body.size();
    auto pair = body.substr(at, end - at);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      auto v = pair.substr(key.size() + 1);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') out.push_back(' ');
        else if (v[i] == '%' && i + 2 < v.size()) {
          out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else out.push_back(v[i]);
      }
      return out;
    }
    at = end + 1;
  }
  return out;
}

// One connection in non-blocking mode, its socket watched by the io_context.
class Db {
 public:
  Db(asio::any_io_executor ex, const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())), socket_(ex) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    PGresult* prepared = PQprepare(conn_, "search", kQuery, 2, nullptr);
    PQclear(prepared);
    PQsetnonblocking(conn_, 1);
    socket_.assign(PQsocket(conn_));
  }
  ~Db() {
    socket_.release();
    PQfinish(conn_);
  }

  asio::awaitable<int> search(const std::string& prefix, const std::string& lang) {
    const std::string like = prefix + "%";
    const char* values[] = {like.c_str(), lang.c_str()};
    PQsendQueryPrepared(conn_, "search", 2, values, nullptr, nullptr, 0);
    while (PQflush(conn_) == 1) co_await socket_.async_wait(asio::posix::stream_descriptor::wait_write, kTuple);
    int rows = 0;
    for (;;) {
      while (PQisBusy(conn_)) {
        co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
        PQconsumeInput(conn_);
      }
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) break;
      rows += PQntuples(r);
      PQclear(r);
    }
    co_return rows;
  }

 private:
  PGconn* conn_;
  asio::posix::stream_descriptor socket_;
};

asio::awaitable<void> session(tcp::socket socket, const Settings& settings) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  std::unique_ptr<Db> db;
  for (;;) {
    http::request<http::string_body> req;
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    const std::string_view target = req.target();
    if (req.method() == http::verb::post && target.ends_with("/search-hobby.html")) {
      if (!db) db = std::make_unique<Db>(stream.get_executor(), settings.conninfo);
      const std::string lang(target.substr(1, target.find('/', 1) - 1));
      co_await db->search(form_value(req.body(), "search"), lang);
      res.body() = settings.hobby_body;
    } else {
      res.body() = settings.index_body;
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    stream.expires_never();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = zv::bench::read_server_args(argc, argv);
  const Settings settings{args.flags.count("pg") ? args.flags.at("pg") : "",
                          args.flags.count("index") ? read_file(args.flags.at("index")) : "",
                          args.flags.count("hobby") ? read_file(args.flags.at("hobby")) : ""};
  return zv::bench::serve(args, [&settings](tcp::socket socket) { return session(std::move(socket), settings); });
}
