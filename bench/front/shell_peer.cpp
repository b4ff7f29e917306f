// The reference of the shell load run: a bare Beast server answering "/en/" and
// "/en/language.html" with the bytes "App server" sends for them (read from files), marked with
// the coding they were recorded in.
//   shell_peer --port N --threads N --home FILE --language FILE [--encoding br]

#include "bench/support/beast_server.hpp"

#include <fstream>
#include <iterator>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string g_home, g_language, g_encoding;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

asio::awaitable<void> session(tcp::socket socket) {
  return zv::bench::fixed_body_session(
      std::move(socket), "text/html; charset=utf-8",
      [](std::string_view target) { return target == "/en/language.html" ? g_language : g_home; }, g_encoding);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = zv::bench::read_server_args(argc, argv);
  g_home = read_file(args.flags["home"]);
  g_language = read_file(args.flags["language"]);
  g_encoding = args.flags["encoding"];
  return zv::bench::serve(args, session);
}
