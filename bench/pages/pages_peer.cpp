// The reference for the page load runs: a bare Beast coroutine server with keep-alive and one
// non-blocking libpq connection per client connection. GET .../index.html answers a fixed page;
// POST .../search-hobby.html reads the "search" field, runs the hobby prefix query with the
// same statement the site runs, and answers a fixed fragment; GET .../add-offer.html runs the
// wizard's popular-hobbies query and answers a fixed page. The fixed bodies are the site's
// own answers, recorded by the load script, so both write pages of the same size.
// The server functions: POST /api/search_hobbies... runs the same prefix query and answers the
// recorded JSON; POST /api/accept... (a catalogue hobby, no "aos" cookie) reads the hobby and the
// new session as the site does, answers with a fresh "aos" cookie, and upserts the recorded session
// document while the answer is on its way (the site writes sessions back after answering).
// GET .../post.html reads the session of the request's "aos" cookie and the stored hobby's name
// in the page language, as "App server"'s post page does, and answers its recorded page.
// POST /api/search_user_hobby_tags... reads the cookie's session and searches the tags of the
// stored hobby; POST /api/search_parent_listings... verifies the "__session" token (RS256),
// reads and touches its user as the site's sign-in does, and searches the user's root posts.
// Both answer their recorded JSON. GET /health runs "SELECT 1" and answers 200 with an empty body.
//   pages_peer --port N --threads N --pg "conninfo" --index FILE --hobby FILE --add-offer FILE
//              --hobbies-json FILE --session-json FILE --aos-attributes "; Path=/..."
//              --post FILE --post-hobby UUID --tags-json FILE --parents-json FILE
//              --public-key PEM_FILE --signed-in USER_ID

#include "bench/support/beast_server.hpp"
#include "src/queries/queries.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using zv::bench::kTuple;

namespace {

struct Settings {
  std::string conninfo, index_body, hobby_body, add_offer_body, hobbies_json, session_json, aos_attributes, post_body,
      post_hobby, tags_json, parents_json, signed_in;
  EVP_PKEY* public_key = nullptr;
};

// A random version 4 UUID in lower case, as the site makes the "aos" id.
std::string new_uuid() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uint64_t hi = random(), lo = random();
  hi = (hi & ~0xF000ull) | 0x4000ull;
  lo = (lo & ~(0xC000ull << 48)) | (0x8000ull << 48);
  char out[37];
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return out;
}

std::string now_text() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  char out[40];
  const std::time_t seconds = us / 1000000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%06lld+00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string cookie_value(std::string_view cookies, std::string_view name) {
  for (std::size_t at = 0; at < cookies.size();) {
    while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';')) ++at;
    auto end = cookies.find(';', at);
    if (end == std::string_view::npos) end = cookies.size();
    const auto pair = cookies.substr(at, end - at);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    at = end;
  }
  return {};
}

std::string base64url_decode(std::string_view text) {
  std::string b64(text);
  for (auto& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4) b64.push_back('=');
  std::string out(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  out.resize(n < 0 ? 0 : n - (text.size() % 4 == 2 ? 2 : text.size() % 4 == 3 ? 1 : 0));
  return out;
}

// The RS256 signature over "header.claims"; the claims' user id is the one given at start.
bool token_verifies(std::string_view token, EVP_PKEY* key) {
  const auto last = token.rfind('.');
  if (last == std::string_view::npos || key == nullptr) return false;
  const std::string signature = base64url_decode(token.substr(last + 1));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(token.data()), last) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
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
  using Row = std::vector<std::pair<std::string, std::string>>;

  Db(asio::any_io_executor ex, const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())), socket_(ex) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    namespace q = zv::queries;
    for (const auto& [name, text] : {std::pair{"search", q::kSearchHobbyTranslationsByPrefix},
                                     std::pair{"popular", q::kRandomHobbyTranslations},
                                     std::pair{"hobby", q::kGetHobbyById},
                                     std::pair{"hobby_translation", q::kGetHobbyTranslationWithClient},
                                     std::pair{"read_session", q::kReadAddOfferSession},
                                     std::pair{"upsert_session", q::kUpsertAddOfferSession},
                                     std::pair{"tags", q::kSearchUserHobbyTagsByName},
                                     std::pair{"user", q::kGetUserByProviderId},
                                     std::pair{"update_user", q::kUpdateUser},
                                     std::pair{"root_listings", q::kSearchRootListings},
                                     std::pair{"health", std::string_view("SELECT 1")}}) {
      PQclear(PQprepare(conn_, name, std::string(text).c_str(), 0, nullptr));
    }
    PQsetnonblocking(conn_, 1);
    socket_.assign(PQsocket(conn_));
  }
  ~Db() {
    socket_.release();
    PQfinish(conn_);
  }

  asio::awaitable<int> search(const std::string& prefix, const std::string& lang) {
    const std::string like = zv::queries::prefix_pattern(prefix);
    co_return co_await run("search", like, lang);
  }

  asio::awaitable<int> popular(const std::string& lang) { co_return co_await run("popular", lang, "5"); }

  asio::awaitable<int> run(const char* statement, std::vector<std::string> params) {
    co_await send(statement, params);
    co_return co_await collect();
  }
  asio::awaitable<int> run(const char* statement, const std::string& first, const std::string& second) {
    std::vector<std::string> params{first, second};
    co_return co_await run(statement, std::move(params));
  }

  // The first row's columns by name; empty when there is none.
  asio::awaitable<Row> first_row(const char* statement, std::vector<std::string> params) {
    co_await send(statement, params);
    Row row;
    co_await collect(&row);
    co_return row;
  }

  // Sends without waiting for the answer; `collect` reads it.
  asio::awaitable<void> send(const char* statement, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PQsendQueryPrepared(conn_, statement, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    while (PQflush(conn_) == 1) co_await socket_.async_wait(asio::posix::stream_descriptor::wait_write, kTuple);
  }

  asio::awaitable<int> collect(Row* first = nullptr) {
    int rows = 0;
    for (;;) {
      while (PQisBusy(conn_)) {
        co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
        PQconsumeInput(conn_);
      }
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) break;
      if (first != nullptr && first->empty() && PQntuples(r) > 0)
        for (int c = 0; c < PQnfields(r); ++c) first->emplace_back(PQfname(r, c), PQgetvalue(r, 0, c));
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
    bool upserting = false;
    if (req.method() == http::verb::get && target == "/health") {
      if (!db) db = std::make_unique<Db>(stream.get_executor(), settings.conninfo);
      std::vector<std::string> none;
      co_await db->run("health", std::move(none));
      res.erase(http::field::content_type);
    } else if (req.method() == http::verb::post && target.starts_with("/api/search_hobbies")) {
      if (!db) db = std::make_unique<Db>(stream.get_executor(), settings.conninfo);
      co_await db->search(form_value(req.body(), "query"), form_value(req.body(), "lang"));
      res.set(http::field::content_type, "application/json");
      res.body() = settings.hobbies_json;
    } else if (req.method() == http::verb::post && target.starts_with("/api/accept")) {
      if (!db) db = std::make_unique<Db>(stream.get_executor(), settings.conninfo);
      const std::string id = new_uuid();
      // Named, not temporaries in the co_await: g++ 12 mishandles those.
      std::vector<std::string> hobby{form_value(req.body(), "command[Hobby][HobbyId]")}, session{id},
          upsert{id, settings.session_json, now_text()};
      co_await db->run("hobby", std::move(hobby));
      co_await db->run("read_session", std::move(session));
      co_await db->send("upsert_session", upsert);
      upserting = true;
      res.set(http::field::content_type, "application/json");
      res.set(http::field::set_cookie, "aos=" + id + settings.aos_attributes);
      res.body() = "null";
    } else if (req.method() == http::verb::post && target.starts_with("/api/search_user_hobby_tags")) {
      if (!db) db = std::make_unique<Db>(stream.get_executor(), settings.conninfo);
      const std::string id = cookie_value(req[http::field::cookie], "aos");
      std::vector<std::string> session{id},
          tags{settings.post_hobby, form_value(req.body(), "language_code"),
               zv::queries::contains_pattern(form_value(req.body(), "name_fragment"))};
      co_await db->run("read_session", std::move(session));
      co_await db->run("tags", std::move(tags));
      res.set(http::field::content_type, "application/json");
      res.set(http::field::set_cookie, "aos=" + id + settings.aos_attributes);
      res.body() = settings.tags_json;
    } else if (req.method() == http::verb::post && target.starts_with("/api/search_parent_listings")) {
      if (!db) db = std::make_unique<Db>(stream.get_executor(), settings.conninfo);
      res.set(http::field::content_type, "application/json");
      if (!token_verifies(cookie_value(req[http::field::cookie], "__session"), settings.public_key)) {
        res.result(http::status::unauthorized);
      } else {
        std::vector<std::string> provider{settings.signed_in};
        auto user = co_await db->first_row("user", std::move(provider));
        auto field = [&user](std::string_view name) {
          for (auto& [k, v] : user) if (k == name) return v;
          return std::string();
        };
        std::vector<std::string> update{field("first_name"),   field("last_name"), now_text(),
                                        field("display_name"), field("notify_by_email"), field("user_name"),
                                        field("email"),        field("id")},
            search{field("id"), zv::queries::contains_pattern(form_value(req.body(), "title_fragment"))};
        co_await db->run("update_user", std::move(update));
        co_await db->run("root_listings", std::move(search));
        res.body() = settings.parents_json;
      }
    } else if (req.method() == http::verb::post && target.ends_with("/search-hobby.html")) {
      if (!db) db = std::make_unique<Db>(stream.get_executor(), settings.conninfo);
      const std::string lang(target.substr(1, target.find('/', 1) - 1));
      co_await db->search(form_value(req.body(), "search"), lang);
      res.body() = settings.hobby_body;
    } else if (target.find("/post.html") != std::string_view::npos) {
      if (!db) db = std::make_unique<Db>(stream.get_executor(), settings.conninfo);
      const std::string_view cookie = req[http::field::cookie];
      const auto at = cookie.find("aos=");
      const std::string id(at == std::string_view::npos ? std::string_view{} : cookie.substr(at + 4, 36));
      std::vector<std::string> session{id}, hobby{settings.post_hobby, std::string(target.substr(1, target.find('/', 1) - 1))};
      co_await db->run("read_session", std::move(session));
      co_await db->run("hobby_translation", std::move(hobby));
      res.set(http::field::set_cookie, "aos=" + id + settings.aos_attributes);
      res.body() = settings.post_body;
    } else if (target.find("/add-offer.html") != std::string_view::npos) {
      if (!db) db = std::make_unique<Db>(stream.get_executor(), settings.conninfo);
      co_await db->popular(std::string(target.substr(1, target.find('/', 1) - 1)));
      res.body() = settings.add_offer_body;
    } else {
      res.body() = settings.index_body;
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    stream.expires_never();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (upserting) co_await db->collect();
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = zv::bench::read_server_args(argc, argv);
  Settings settings{args.flags.count("pg") ? args.flags.at("pg") : "",
                          args.flags.count("index") ? read_file(args.flags.at("index")) : "",
                          args.flags.count("hobby") ? read_file(args.flags.at("hobby")) : "",
                          args.flags.count("add-offer") ? read_file(args.flags.at("add-offer")) : "",
                          args.flags.count("hobbies-json") ? read_file(args.flags.at("hobbies-json")) : "",
                          args.flags.count("session-json") ? read_file(args.flags.at("session-json")) : "",
                          args.flags.count("aos-attributes") ? args.flags.at("aos-attributes") : "",
                          args.flags.count("post") ? read_file(args.flags.at("post")) : "",
                          args.flags.count("post-hobby") ? args.flags.at("post-hobby") : "",
                          args.flags.count("tags-json") ? read_file(args.flags.at("tags-json")) : "",
                          args.flags.count("parents-json") ? read_file(args.flags.at("parents-json")) : "",
                          args.flags.count("signed-in") ? args.flags.at("signed-in") : ""};
  if (args.flags.count("public-key")) {
    if (FILE* f = std::fopen(args.flags.at("public-key").c_str(), "r")) {
      settings.public_key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
      std::fclose(f);
    }
  }
  return zv::bench::serve(args, [&settings](tcp::socket socket) { return session(std::move(socket), settings); });
}
