/*
 * Runs a throwaway PostgreSQL server by driving shell commands. Starting makes a temporary folder,
 * lets the script set a server up in it and reads the port back from a file there. The resulting
 * object owns both folder and server until it is destroyed or moved from. Changes to TLS or to the
 * password rules are written into the data folder and take effect through the restart that
 * follows.
 */
#include "tests/support/private_server.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zv::pg_test {

namespace {
std::string pg_script() { return std::string(ZV_SOURCE_DIR) + "/scripts/pg.sh"; }
// pg_ctl must run as the postgres user when the tests run as root.
std::string as_postgres(const std::string& cmd) {
  return ::getuid() == 0 ? fmt::format("runuser -u postgres -- {}", cmd) : cmd;
}
constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
}  // namespace

// The exit status is the sole result: output is thrown away, so a failing command leaves no
// message in the test log.
bool run_command(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::optional<PrivateServer> PrivateServer::start() {
  // mkdtemp overwrites the six X in place, so this has to be a writable array; the folder's real
  // name is read from it afterwards.
  char pattern[] = "/tmp/zv-pg-XXXXXX";
  if (!::mkdtemp(pattern)) return std::nullopt;
  const std::string dir = pattern;
  if (!run_command(fmt::format("{} start {}", pg_script(), dir))) {
    std::filesystem::remove_all(dir);
    return std::nullopt;
  }
  std::ifstream in(dir + "/port");
  // A missing file or text that is no number leaves 0 here, and both cases end in the check below.
  int port = 0;
  in >> port;
  if (port <= 0) {
    // The script has already reported success at this point, so the server is stopped before its
    // folder is deleted under it.
    run_command(fmt::format("{} stop {}", pg_script(), dir));
    std::filesystem::remove_all(dir);
    return std::nullopt;
  }
  return PrivateServer(dir, static_cast<std::uint16_t>(port));
}

PrivateServer::PrivateServer(PrivateServer&& other) noexcept
    : dir_(std::move(other.dir_)), port_(other.port_), owned_(other.owned_) {
  // Without this the moved-from object, such as the temporary inside start(), would stop the
  // server that the new owner still uses.
  other.owned_ = false;
}

PrivateServer::~PrivateServer() {
  if (!owned_) return;
  run_command(fmt::format("{} stop {}", pg_script(), dir_));
  // The error_code form keeps a failed removal from throwing out of the destructor, which would
  // end the process.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

config::DatabaseConfig PrivateServer::config() const {
  config::DatabaseConfig c;
  c.host = "127.0.0.1";
  c.port = port_;
  c.user = "postgres";
  c.db_name = "postgres";
  return c;
}

bool PrivateServer::restart() {
  // pg_ctl restart reuses the options of the last start, so the port stays.
  return run_command(as_postgres(fmt::format("{}/pg_ctl -D {} -m fast -w -t 60 restart -l {}/server.log", kBin,
                                             data_dir(), dir_)));
}

bool PrivateServer::enable_tls(const std::string& cert_file, const std::string& key_file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::copy_file(cert_file, data_dir() + "/server.crt", fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  fs::copy_file(key_file, data_dir() + "/server.key", fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  // A file newly copied by root belongs to root, but the server then runs as postgres and has to
  // read the key.
  if (::getuid() == 0 && !run_command(fmt::format("chown postgres {0}/server.crt {0}/server.key", data_dir()))) {
    return false;
  }
  // PostgreSQL refuses to start with a key of its own user that group or others can access, hence
  // mode 0600.
  fs::permissions(data_dir() + "/server.key", fs::perms::owner_read | fs::perms::owner_write, ec);
  // Appending is enough because the last setting of a name wins in postgresql.conf.
  std::ofstream conf(data_dir() + "/postgresql.conf", std::ios::app);
  conf << "\nssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n";
  conf.close();
  return restart();
}

bool PrivateServer::require_password(const std::string& password) {
  const std::string sql = fmt::format("ALTER USER postgres PASSWORD '{}'", password);
  // The password is set before the rules change: this TCP login sends none and would be refused
  // after the restart.
  if (!run_command(fmt::format("psql -X -q -h 127.0.0.1 -p {} -U postgres -d postgres -c \"{}\"", port_, sql))) {
    return false;
  }
  // The first matching line of pg_hba.conf decides, so the old rules are replaced instead of
  // extended. Unix socket logins stay free of a password.
  std::ofstream hba(data_dir() + "/pg_hba.conf", std::ios::trunc);
  hba << "local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\nhost all all ::1/128 scram-sha-256\n";
  hba.close();
  return restart();
}

}  // namespace zv::pg_test
