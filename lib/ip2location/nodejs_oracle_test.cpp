// Our reader against ip2location-nodejs, the vendor's reader, on the same generated files.
// Skipped when node or the module (installed by scripts/deps.sh) is not there.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/ip2location/database.hpp"
#include "lib/ip2location/test_db.hpp"

namespace zv::ip2location {
namespace {

namespace db = test_db;
namespace fs = std::filesystem;

const fs::path kModules = ZV_SOURCE_DIR "/tests/node/node_modules";

// Runs the script once for the whole list and returns one JSON value for each output line, in
// output order. If popen fails the result is empty, which the size check in expect_same_answers
// reports.
std::vector<nlohmann::json> nodejs_answers(const fs::path& file,
                                           const std::vector<std::string>& addresses) {
  const fs::path list = file.parent_path() / "addresses.txt";
  {
    // The inner block closes the stream, so the list is flushed before node reads it.
    std::ofstream out(list);
    for (const auto& address : addresses) out << address << '\n';
  }
  const std::string command = "node '" ZV_SOURCE_DIR "/lib/ip2location/nodejs_answers.js' '" +
                              kModules.string() + "' '" + file.string() + "' '" + list.string() +
                              "'";
  std::vector<nlohmann::json> answers;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::string line;
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      answers.push_back(nlohmann::json::parse(line));
      line.clear();
    }
    ::pclose(pipe);
  }
  return answers;
}

// The module rounds coordinates to six decimals.
double rounded(float value) { return std::round(static_cast<double>(value) * 1e6) / 1e6; }

// Needs a file with all six columns: region, city and coordinates are dereferenced below without a
// check.
void expect_same_answers(const std::string& bytes, const std::vector<std::string>& addresses) {
  std::string pattern = (fs::temp_directory_path() / "ip2location-oracle-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const fs::path file = dir / "db.bin";
  ASSERT_TRUE(db::write(file, bytes));
  auto database = Database::open(file);
  ASSERT_TRUE(database.has_value());
  const auto answers = nodejs_answers(file, addresses);
  // Node has finished with the files by now. On POSIX a mapping outlives the unlinked file, so
  // database still answers below.
  fs::remove_all(dir);
  ASSERT_EQ(answers.size(), addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i] + " " + answers[i].dump());
    auto record = database->lookup(std::string_view(addresses[i]));
    // Strings stores at most two characters of a country code, so longer text can only be a
    // message.
    if (!record) {
      // The module names its failure in the country field instead.
      EXPECT_GT(answers[i][0].get<std::string>().size(), 2u);
      continue;
    }
    EXPECT_EQ(answers[i][0], std::string(record->country_short));
    EXPECT_EQ(answers[i][1], std::string(record->country_long));
    EXPECT_EQ(answers[i][2], std::string(*record->region));
    EXPECT_EQ(answers[i][3], std::string(*record->city));
    // The float nearest to 37.405991 is about 37.4059906; rounding turns it back into 37.405991,
    // so the tolerance only has to cover double arithmetic.
    EXPECT_NEAR(answers[i][4].get<double>(), rounded(*record->latitude), 1e-9);
    EXPECT_NEAR(answers[i][5].get<double>(), rounded(*record->longitude), 1e-9);
  }
}

class NodejsOracle : public testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (!fs::exists(kModules / "ip2location-nodejs" / "package.json") ||
        std::system("node --version >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "node or ip2location-nodejs missing (scripts/deps.sh installs them)";
  }
};

const std::vector<std::string> kSampleAddresses = {
    "8.8.8.8", "8.8.8.0", "8.8.8.255", "8.8.9.0", "1.0.0.1", "1.0.0.255", "1.0.1.0",
    "100.0.0.5", "177.0.0.1", "10.0.0.1", "0.0.0.0", "255.255.255.255", "::ffff:8.8.8.8",
    "::ffff:808:808", "2002:0808:0808::", "2001:0000:4136:e378:8000:63bf:f7f7:f7f7",
    "2001:db8::1", "2001:DB8::1", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db9::",
    "2a00:1450:4001:81b::200e", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "8.8.8.8:80", "8.8.8.8,1.1.1.1", "01.2.3.4", "1.2.3"};

TEST_F(NodejsOracle, SampleFileAnswersAlike) {
  expect_same_answers(db::build(db::sample_rows()), kSampleAddresses);
  // Without IPv6 rows, native IPv6 addresses must fail in both readers.
  db::Rows v4_only = db::sample_rows();
  v4_only.v6.clear();
  expect_same_answers(db::build(v4_only), kSampleAddresses);
}

TEST_F(NodejsOracle, LargeRandomFileAnswersAlike) {
  // Seed 99, 30000 IPv4 rows, 8000 IPv6 rows and 3000 addresses to ask.
  db::RandomSet set = db::random_set(99, 30000, 8000, 3000);
  expect_same_answers(db::build(set.rows), set.addresses);
}

}  // namespace
}  // namespace zv::ip2location
