#pragma once
// A PostgreSQL server of a test's own (scripts/pg.sh in a temporary folder), for tests that
// restart the server or change its configuration without disturbing the shared one.

#include "src/core/config/app_config.hpp"

#include <optional>
#include <string>

namespace zv::pg_test {

class PrivateServer {
 public:
  // nullopt when the server cannot be made here (no PostgreSQL binaries).
  static std::optional<PrivateServer> start();
  PrivateServer(PrivateServer&& other) noexcept;
  PrivateServer& operator=(PrivateServer&&) = delete;
  ~PrivateServer();  // stops the server and removes its folder

  // Database "postgres", user "postgres" on 127.0.0.1.
  config::DatabaseConfig config() const;
  const std::string& dir() const { return dir_; }
  std::string data_dir() const { return dir_ + "/data"; }

  // Restarts on the same port (fast shutdown: open connections are cut).
  bool restart();
  // Turns TLS on with the given PEM files (copied into the data folder) and restarts.
  bool enable_tls(const std::string& cert_file, const std::string& key_file);
  // Gives user "postgres" this password and makes TCP logins prove it (scram-sha-256), then restarts.
  bool require_password(const std::string& password);

 private:
  PrivateServer(std::string dir, std::uint16_t port) : dir_(std::move(dir)), port_(port) {}
  std::string dir_;
  std::uint16_t port_ = 0;
  bool owned_ = true;
};

// Runs a shell command; true when it exits with status 0.
bool run_command(const std::string& command);

}  // namespace zv::pg_test
