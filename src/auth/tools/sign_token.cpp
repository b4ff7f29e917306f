// Signs a session token with the local run's private key, so a person can sign in against
// `make run` without the hosted sign-in service. Prints the token on stdout.

#include "src/auth/token_signing.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage = R"usage(usage: zelvora_sign_token [options]
  --key PATH          private key (PEM); default .local/run/keys/session_private.pem
  --user-id ID        claims "user_id" and "sub"; default local_user
  --first-name TEXT   claim "first_name" (absent unless given)
  --last-name TEXT    claim "last_name"
  --username TEXT     claim "username"
  --email TEXT        claim "email"
  --ttl SECONDS       lifetime; default 86400; negative gives an already expired token
Use the output as the value of the sign-in cookie (token_cookie, "__session" locally), e.g.
  curl -X PUT -b "__session=$(build/src/auth/zelvora_sign_token)" http://127.0.0.1:8080/en/logged_in.html
)usage";

// Returns 2, so a caller can tell a bad command line or unreadable key file from a key that would
// not sign, which exits with 1.
int usage_error(std::string_view message) {
  std::cerr << "zelvora_sign_token: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

// Reads the options, then the key file, then builds the claims and signs them. On that path only
// the token goes to stdout and complaints go to stderr, so a shell substitution captures nothing
// but the token.
int main(int argc, char** argv) {
  std::string key_path = ".local/run/keys/session_private.pem";
  std::string user_id = "local_user";
  std::optional<std::string> first_name, last_name, username, email;
  long long ttl = 86400;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Tested before the value check because help is the one option that takes no value.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // One check serves the remaining options, as each takes a value. An unknown option in last
    // place is therefore reported as missing its value, not as unknown.
    if (i + 1 >= argc) return usage_error(std::string("missing value after ") + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--key") key_path = value;
    else if (arg == "--user-id") user_id = value;
    else if (arg == "--first-name") first_name = value;
    else if (arg == "--last-name") last_name = value;
    else if (arg == "--username") username = value;
    else if (arg == "--email") email = value;
    else if (arg == "--ttl") {
      char* end = nullptr;
      ttl = std::strtoll(value.c_str(), &end, 10);
      // strtoll leaves end at the first character it could not use, so "60s" stops at "s" and is
      // refused. An empty value would leave end on the terminator and pass, hence its own test.
      if (value.empty() || *end != '\0') return usage_error("--ttl takes whole seconds");
    } else {
      return usage_error(std::string("unknown option ") + std::string(arg));
    }
  }

  std::ifstream file(key_path);
  if (!file) return usage_error("cannot read " + key_path + " (run `make run` once to create the local keys)");
  std::stringstream pem;
  pem << file.rdbuf();

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Both id claims carry the same text. A negative ttl puts "exp" before "iat": with now at 1000
  // and a ttl of -60, "exp" is 940.
  nlohmann::json claims = {{"sub", user_id}, {"user_id", user_id}, {"iat", now}, {"exp", now + ttl}};
  // An option that was not given leaves its claim out entirely instead of writing null, while an
  // option given as empty text writes an empty string.
  if (first_name) claims["first_name"] = *first_name;
  if (last_name) claims["last_name"] = *last_name;
  if (username) claims["username"] = *username;
  if (email) claims["email"] = *email;

  auto token = zv::auth::sign_rs256_token(pem.str(), claims);
  if (!token) {
    std::cerr << "zelvora_sign_token: " << key_path << ": " << token.error() << "\n";
    return 1;
  }
  std::cout << *token << "\n";
  return 0;
}
