#include "lib/http_client/http_client.hpp"
#include "lib/http_client/loopback_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <future>
#include <thread>

namespace zv::http_client {
namespace {
namespace asio = boost::asio;
using testing::LoopbackServer;
using testing::Reply;

// Reflects the request so that a caller can tell from the answer alone what reached the server. An
// empty body is answered with the target: GET /a?x=1 gets status 201 and the body "/a?x=1", while
// /missing gets 404.
Reply echo(const testing::ReceivedRequest& r) {
  Reply reply;
  reply.status = r.target == "/missing" ? 404 : 201;
  reply.headers.push_back({"X-Method", r.method});
  reply.headers.push_back({"X-Seen-Token", std::string(r.header("X-Token").value_or(""))});
  reply.body = r.body.empty() ? r.target : r.body;
  return reply;
}

// One send() on a context of its own, for tables that hold both ways of calling to the same rules.
Result send_alone(const Client& client, Request request) {
  // With nothing else on this context, run() returns once the coroutine has ended, so the future
  // is already filled when get() is called.
  asio::io_context io;
  auto answer = asio::co_spawn(io, client.send(std::move(request)), asio::use_future);
  io.run();
  return answer.get();
}

// Sends five requests through each way of calling, then compares both ends: the answers the client
// saw and the requests the server recorded.
TEST(HttpClient, RequestsAndAnswersTravelWhole) {
  LoopbackServer server(echo);
  Client client({});
  struct Case {
    std::string method, path, body;
    long status;
    std::string answer;
  };
  // Larger than a socket buffer both ways: the rest of the answer must not wait for more data.
  const std::string big(3u << 20, 'b');
  const std::vector<Case> cases = {
      {"GET", "/a?x=1", "", 201, "/a?x=1"},
      {"POST", "/p", "{\"k\":1}", 201, "{\"k\":1}"},
      {"PUT", "/u", "raw bytes \x01\x02", 201, "raw bytes \x01\x02"},
      {"DELETE", "/missing", "", 404, "/missing"},
      {"POST", "/big", big, 201, big},
  };
  for (const bool waits : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = c.method + c.path + (waits ? " (send)" : " (perform)");
      // Built afresh in each round; the token contains the method, so an answer belonging to
      // another case would show up in X-Seen-Token.
      Request req{c.method, server.base_url() + c.path, {{"X-Token", "t-" + c.method}}, c.body};
      auto result = waits ? send_alone(client, req) : client.perform(req);
      ASSERT_TRUE(result) << name << ": " << result.error().display();
      EXPECT_EQ(result->status, c.status) << name;
      // Compared inside EXPECT_TRUE so that a mismatch prints a size and not two bodies of 3 MiB.
      EXPECT_TRUE(result->body == c.answer) << name << ": " << result->body.size() << " bytes";
      // The server sent "X-Method" and "X-Seen-Token"; asking in other letter case checks that the
      // lookup ignores case.
      EXPECT_EQ(result->header("x-method").value_or(""), c.method);
      EXPECT_EQ(result->header("X-SEEN-TOKEN").value_or(""), "t-" + c.method);
    }
  }
  auto seen = server.received();
  ASSERT_EQ(seen.size(), 2 * cases.size());
  // The calls ran one after another, so the server's list repeats the table in order: with five
  // cases, seen[7] belongs to cases[2], the PUT of the second round.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& c = cases[i % cases.size()];
    EXPECT_EQ(seen[i].method, c.method);
    EXPECT_TRUE(seen[i].body == c.body) << c.path;
    // No invented form content type, 100-continue handshake or User-Agent.
    EXPECT_FALSE(seen[i].header("Content-Type")) << c.method;
    EXPECT_FALSE(seen[i].header("Expect")) << c.method;
    EXPECT_FALSE(seen[i].header("User-Agent")) << c.method;
  }
}

// Runs 24 transfers on one context served by two threads. Each body carries its own number, so
// answers swapped between coroutines would fail the comparison.
TEST(HttpClient, ConcurrentCoroutinesEachGetTheirOwnAnswer) {
  LoopbackServer server(echo);
  asio::io_context io;
  Client client({});
  constexpr int kCalls = 24;
  std::vector<std::future<Result>> futures;
  for (int i = 0; i < kCalls; ++i) {
    futures.push_back(asio::co_spawn(
        io, client.send(Request{"POST", server.base_url() + "/c", {}, "body-" + std::to_string(i)}),
        asio::use_future));
  }
  // Started after the coroutines are spawned: run() returns at once on a context without work, and
  // here it returns when the last transfer is done.
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  for (int i = 0; i < kCalls; ++i) {
    auto r = futures[i].get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, "body-" + std::to_string(i));
  }
  a.join();
  b.join();
}

// Provokes one failure per case and checks two things: the error kind, and that neither error text
// gives away the host, the path or the key in the query.
TEST(HttpClient, FailuresNameTheKindButNeverTheUrl) {
  LoopbackServer hanging([](const auto&) { return Reply{.hang = true}; });
  LoopbackServer big([](const auto&) { return Reply{.body = std::string(4096, 'x')}; });
  unsigned short closed_port;
  {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, which
    // leaves a port number with no listener, so connecting to it is refused.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  // Each limit serves a case: 300 ms in total ends the request to the hanging server, and 1024
  // bytes is less than the 4096 that the big server answers with.
  Client client({.limits = {.connect_timeout = std::chrono::milliseconds(2000),
                            .total_timeout = std::chrono::milliseconds(300),
                            .max_response_bytes = 1024}});
  const std::string query = "?key=SECRETKEY";
  struct Case {
    std::string name;
    Request request;
    ErrorKind kind;
  };
  // The last two cases are expected to fail as InvalidRequest: one has a line break inside a
  // header value, the other a scheme that is not HTTP.
  const std::vector<Case> cases = {
      {"refused", {"GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/v1" + query}, ErrorKind::Connect},
      {"timeout", {"GET", hanging.base_url() + "/slow" + query}, ErrorKind::Timeout},
      {"too large", {"GET", big.base_url() + "/big" + query}, ErrorKind::TooLarge},
      {"header injection", {"GET", big.base_url() + "/h" + query, {{"X-A", "v\r\nX-Evil: 1"}}}, ErrorKind::InvalidRequest},
      {"not http", {"GET", "file:///etc/passwd" + query}, ErrorKind::InvalidRequest},
  };
  for (const bool waits : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = c.name + (waits ? " (send)" : " (perform)");
      auto result = waits ? send_alone(client, c.request) : client.perform(c.request);
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().kind(), c.kind) << name << ": " << result.error().display();
      // Both renderings are searched, because either may end up in a log.
      for (const auto& text : {result.error().display(), result.error().debug()}) {
        EXPECT_EQ(text.find("SECRETKEY"), std::string::npos) << name << ": " << text;
        EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << name << ": " << text;
        EXPECT_EQ(text.find("/etc/passwd"), std::string::npos) << name << ": " << text;
      }
    }
  }
  // Had the CR LF in the header value gone out as given, the server would have parsed X-Evil as a
  // header of its own.
  for (const auto& r : big.received()) EXPECT_FALSE(r.header("X-Evil"));
}

// Answers with the target, but not before release(). The server waits on a timer meanwhile, so
// many held answers can overlap on its few threads.
Reply held_echo(const testing::ReceivedRequest& r) { return Reply{.body = r.target, .held = true}; }

// Shows that 48 unanswered transfers can be in flight at once on one io thread while a pool of one
// thread stays usable.
TEST(HttpClient, SlowAnswersHoldNeitherTheIoThreadNorTheBlockingPool) {
  constexpr int kCalls = 48;
  LoopbackServer slow(held_echo);
  // One thread is enough to expose a transfer that occupies the pool: the watcher posted below
  // would then not get its turn.
  asio::thread_pool blocking(1);
  asio::io_context io;
  Client client({});
  std::vector<std::future<Result>> answers;
  for (int i = 0; i < kCalls; ++i) {
    answers.push_back(
        asio::co_spawn(io, client.send({"GET", slow.base_url() + "/q/" + std::to_string(i)}), asio::use_future));
  }
  std::thread runner([&] { io.run(); });  // one io thread for every transfer
  // The pool's only thread is free to watch every request wait at the peer at the same time;
  // only then are they answered. Transfers run one by one would leave this waiting.
  auto all_waiting = asio::post(blocking, asio::use_future([&] {
                                  return slow.wait_for_requests(kCalls, std::chrono::seconds(30));
                                }));
  // A failed expectation lets the test go on, so release() still runs and the held transfers can
  // finish before the join.
  EXPECT_TRUE(all_waiting.get());
  slow.release();
  // Each target has its own number, so an answer must come back to the future of the request that
  // asked for it.
  for (int i = 0; i < kCalls; ++i) {
    auto r = answers[i].get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, "/q/" + std::to_string(i));
  }
  runner.join();
}

// Cancels a transfer whose answer will not come, then sends another on the same running context to
// show that it still works.
TEST(HttpClient, CancelledSendEndsAtOnceAndTheContextGoesOn) {
  LoopbackServer server([](const testing::ReceivedRequest& r) { return r.target == "/slow" ? Reply{.hang = true} : echo(r); });
  asio::io_context io;
  // Keeps run() from returning in the gap between the end of the cancelled coroutine and the
  // spawning of the next one.
  auto work = asio::make_work_guard(io);
  Client client({.limits = {.total_timeout = std::chrono::seconds(60)}});
  asio::cancellation_signal cancel;
  // The slot is bound to the completion token, which is how co_spawn ties the signal to this
  // coroutine.
  auto slow = asio::co_spawn(io, client.send({"GET", server.base_url() + "/slow"}),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::thread runner([&] { io.run(); });
  // Waits for the request to reach the server, so the cancellation hits a transfer in flight and
  // not one that has yet to start.
  EXPECT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
  // Emitted from the context's single thread, because a cancellation signal is not thread-safe and
  // must not fire while the coroutine is running elsewhere.
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto cancelled = slow.get();
  ASSERT_FALSE(cancelled);
  // Cancelled, not timed out a minute later.
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Transport) << cancelled.error().display();
  auto next = asio::co_spawn(io, client.send({"GET", server.base_url() + "/next"}), asio::use_future).get();
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->body, "/next");
  // The guard has to go before the join; with it in place run() would not return and join() would
  // block for good.
  work.reset();
  runner.join();
}

// Destroys the client between the arrival of four requests and their answers. The transfers must
// still complete with the right bodies.
TEST(HttpClient, TransfersOutliveTheClientThatStartedThem) {
  LoopbackServer slow(held_echo);
  asio::io_context io;
  auto client = std::make_unique<Client>(Client::Options{});
  std::vector<std::future<Result>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(asio::co_spawn(io, client->send({"GET", slow.base_url() + "/" + std::to_string(i)}), asio::use_future));
  }
  std::thread runner([&] { io.run(); });
  EXPECT_TRUE(slow.wait_for_requests(4, std::chrono::seconds(30)));
  // The order matters: the answers are still held here, so none of them can have been finished
  // before the client is gone.
  client.reset();
  slow.release();
  for (int i = 0; i < 4; ++i) {
    auto r = answers[i].get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, "/" + std::to_string(i));
  }
  runner.join();
}

// Stops and destroys a context while four transfers hang, then uses the same client on a new
// context to show that nothing of the old one is still needed.
TEST(HttpClient, ContextDestroyedWithTransfersInFlightDropsThem) {
  LoopbackServer hanging([](const auto&) { return Reply{.hang = true}; });
  Client client({});
  {
    asio::io_context io;
    // Detached, since these coroutines will not complete and a future would have nothing to
    // deliver.
    for (int i = 0; i < 4; ++i) asio::co_spawn(io, client.send({"GET", hanging.base_url() + "/h"}), asio::detached);
    std::thread runner([&] { io.run(); });
    EXPECT_TRUE(hanging.wait_for_requests(4, std::chrono::seconds(30)));
    // stop() makes run() return although the coroutines are still suspended. The thread is joined
    // before the context it runs on is destroyed.
    io.stop();
    runner.join();
  }  // the transfers, their sockets and their coroutines go with the context
  LoopbackServer server(echo);
  auto again = send_alone(client, {"GET", server.base_url() + "/again"});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->body, "/again");
}

// A TLS server whose certificate no trusted authority signed: a throwaway self-signed one.
std::pair<std::string, std::string> self_signed_pem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid from now for 3600 seconds, so expiry is not a reason for refusal.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  auto* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate is signed with its own key below;
  // that makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Names the address the client connects to, so that a host mismatch is not what makes the
  // certificate unacceptable; the missing trust is.
  if (auto* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(cert, key, EVP_sha256());
  // Runs a PEM writer against a memory BIO. The data pointer belongs to the BIO, so the text is
  // copied out before the BIO is freed.
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  auto cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  auto key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {cert_pem, key_pem};
}

// Connects to a server that presents the self-signed certificate and expects the Tls kind, again
// without the query in the error text.
TEST(HttpClient, UntrustedCertificatesAreRefused) {
  auto [cert, key] = self_signed_pem();
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain(asio::buffer(cert));
  tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  asio::io_context io;
  // Listening begins here, so a connection made before the thread reaches accept() waits in the
  // backlog.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // perform() occupies the test's own thread, so the server side of the handshake needs another.
  // Its calls are synchronous and nobody has to run the context.
  std::thread server([&] {
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
    acceptor.accept(stream.next_layer());
    boost::system::error_code ec;
    // The overload with an error code is needed: an exception leaving the thread function would
    // end the whole test program.
    stream.handshake(asio::ssl::stream_base::server, ec);  // the client gives up half-way
  });
  Client client({});
  auto result = client.perform({"GET", "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
                                           "/v1/x?key=SECRETKEY"});
  server.join();
  ASSERT_FALSE(result) << "status " << result->status;
  EXPECT_EQ(result.error().kind(), ErrorKind::Tls) << result.error().display();
  EXPECT_EQ(result.error().display().find("SECRETKEY"), std::string::npos);
}

// Follows a script of two replies: the first request gets 503, the second 200, and later ones 200
// again. Method and query play no part in the choice, and a path without a script gets 404.
TEST(LoopbackServer, ScriptedRepliesComeInTurnAndTheLastRepeats) {
  LoopbackServer stub;
  stub.script("/detect", {Reply::json(R"({"n":1})", 503), Reply::json(R"({"n":2})")});
  Client client({});
  struct Case {
    Request request;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {{"GET", stub.base_url() + "/detect?access_key=k&query=a%20b"}, 503, R"({"n":1})"},
      {{"POST", stub.base_url() + "/detect", {{"X-Key", "v"}}, "payload"}, 200, R"({"n":2})"},
      {{"GET", stub.base_url() + "/detect?x"}, 200, R"({"n":2})"},
      {{"GET", stub.base_url() + "/other?access_key=k"}, 404, "no script for this path"},
  };
  for (const auto& c : cases) {
    auto result = client.perform(c.request);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->status, c.status) << c.request.url;
    EXPECT_EQ(result->body, c.body) << c.request.url;
  }
  // A fifth request, the same as the first, which now gets the repeated last reply; it counts in
  // the total below.
  EXPECT_EQ(client.perform(cases[0].request)->header("content-type"), "application/json");
  auto seen = stub.received();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path(), "/detect");
  // The query is recorded as sent: %20 stays encoded.
  EXPECT_EQ(seen[0].query(), "access_key=k&query=a%20b");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].query(), "");
  EXPECT_EQ(seen[1].header("x-key"), "v");
  EXPECT_EQ(seen[1].body, "payload");
  EXPECT_EQ(seen[3].path(), "/other");
}

}  // namespace
}  // namespace zv::http_client
