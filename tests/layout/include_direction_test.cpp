// Which room of the tree may include which. The house reads downward: lib/ knows nothing of the
// site, src/core is what every area stands on, the areas sit above the data rooms, and src/app
// composes them all. The table is the picture of that structure; change it on purpose when the
// structure changes, not to quiet a failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zv {
namespace {

namespace fs = std::filesystem;

struct Room {
  std::string_view path;                      // a folder, from the checkout root
  std::vector<std::string_view> may_include;  // besides itself; "*" is every room
};

// A file belongs to the room with the longest path that contains it.
const std::vector<Room>& rooms() {
  static const std::vector<Room> table = [] {
    const std::vector<std::string_view> base{"lib", "src/core", "src/db", "src/queries", "src/repositories"};
    auto with = [&](std::vector<std::string_view> more) {
      more.insert(more.begin(), base.begin(), base.end());
      return more;
    };
    return std::vector<Room>{
        {"lib", {}},
        {"src/core", {"lib"}},
        {"src/db", {"lib", "src/core", "src/queries"}},
        {"src/queries", {"lib", "src/core", "src/db"}},
        {"src/repositories", {"lib", "src/core", "src/db", "src/queries"}},
        // The queued job's message: written by the wizards, read by the pipeline.
        {"src/pipeline/payload", with({})},
        {"src/auth", with({})},
        {"src/admin", with({})},
        {"src/pipeline", with({"src/pipeline/payload"})},
        {"src/add_offer", with({"src/auth", "src/pipeline/payload"})},
        {"src/server_functions", with({"src/auth", "src/add_offer"})},
        {"src/front", with({"src/server_functions"})},
        // Its health test runs against a private PostgreSQL from the test rig.
        {"src/app", with({"src/auth", "src/admin", "src/pipeline", "src/pipeline/payload", "src/add_offer",
                          "src/server_functions", "src/front", "tests/support"})},
        {"tests", {"*"}},
        {"tests/support", {"*"}},
        {"bench", {"*"}},
    };
  }();
  return table;
}

bool inside(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/';
}

const Room* room_of(std::string_view path) {
  const Room* best = nullptr;
  for (const auto& room : rooms()) {
    if (inside(path, room.path) && (best == nullptr || room.path.size() > best->path.size())) best = &room;
  }
  return best;
}

bool may_include(const Room& from, const Room& to) {
  if (&from == &to) return true;
  return std::ranges::any_of(from.may_include, [&](std::string_view r) { return r == "*" || r == to.path; });
}

// One line per break: "file:line: room may not include room (\"path\")".
std::vector<std::string> check_file(std::string_view path, std::string_view text) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<std::string> breaks;
  const Room* from = room_of(path);
  if (from == nullptr) {
    breaks.push_back(std::string(path) + ": in no room of the include table");
    return breaks;
  }
  std::istringstream lines{std::string(text)};
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::smatch match;
    if (!std::regex_search(line, match, kInclude)) continue;
    const std::string target = match[1];
    // Only paths from the checkout root name a room; the rest are generated or local headers.
    const auto top = target.substr(0, target.find('/'));
    if (top != "lib" && top != "src" && top != "tests" && top != "bench") continue;
    const std::string where = std::string(path) + ":" + std::to_string(number) + ": ";
    const Room* to = room_of(target);
    if (to == nullptr) {
      breaks.push_back(where + "\"" + target + "\" is in no room of the include table");
    } else if (!may_include(*from, *to)) {
      breaks.push_back(where + std::string(from->path) + " may not include " + std::string(to->path) + " (\"" +
                       target + "\")");
    }
  }
  return breaks;
}

bool is_source(const fs::path& file) {
  const auto ext = file.extension();
  return ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".cc" || ext == ".ipp";
}

TEST(IncludeDirection, EveryIncludeOfTheTreeFollowsTheTable) {
  const fs::path root = ZV_SOURCE_DIR;
  std::size_t files = 0;
  for (const char* top : {"lib", "src", "tests", "bench"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file() || !is_source(entry.path())) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      ++files;
      for (const auto& b : check_file(fs::relative(entry.path(), root).generic_string(), text.str())) ADD_FAILURE() << b;
    }
  }
  EXPECT_GT(files, 0u) << "no sources under " << root;
}

TEST(IncludeDirection, ABreakNamesTheFileTheLineAndBothRooms) {
  struct Case {
    std::string_view path;
    std::string_view text;
    std::vector<std::string> breaks;
  };
  const std::vector<Case> cases = {
      {"src/core/page_url/location.cpp", "#include \"src/core/page_url/location.hpp\"\n#include \"src/auth/base64url.hpp\"\n",
       {"src/core/page_url/location.cpp:2: src/core may not include src/auth (\"src/auth/base64url.hpp\")"}},
      {"lib/http/router.cpp", "// x\n\n  #  include \"src/db/pool.hpp\"\n",
       {"lib/http/router.cpp:3: lib may not include src/db (\"src/db/pool.hpp\")"}},
      {"src/server_functions/services.hpp", "#include \"src/app/state/server_state.hpp\"\n",
       {"src/server_functions/services.hpp:1: src/server_functions may not include src/app "
        "(\"src/app/state/server_state.hpp\")"}},
      {"src/add_offer/publish.hpp", "#include \"src/pipeline/jobs_poller.hpp\"\n",
       {"src/add_offer/publish.hpp:1: src/add_offer may not include src/pipeline (\"src/pipeline/jobs_poller.hpp\")"}},
      {"src/core/x.cpp", "#include \"src/nowhere/y.hpp\"\n",
       {"src/core/x.cpp:1: \"src/nowhere/y.hpp\" is in no room of the include table"}},
      {"src/nowhere/y.cpp", "", {"src/nowhere/y.cpp: in no room of the include table"}},
      // Allowed: downward, within a room, a sub-room below its folder, angle and local includes.
      {"src/app/main/app.cpp", "#include \"src/pipeline/jobs_poller.hpp\"\n#include \"src/core/config/app_config.hpp\"\n", {}},
      {"src/add_offer/publish.hpp", "#include \"src/pipeline/payload/final_add_offer_msg.hpp\"\n", {}},
      {"src/core/telemetry/export.cpp", "#include \"src/core/config/app_config.hpp\"\n#include <src/auth/user.hpp>\n", {}},
      {"lib/http/fuzz/x.cpp", "#include \"compat/boost.hpp\"\n// #include \"src/db/pool.hpp\" in a comment\n", {}},
      {"tests/pages/x.cpp", "#include \"src/app/servers/server_router.hpp\"\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "\n" + std::string(c.text));
    EXPECT_EQ(check_file(c.path, c.text), c.breaks);
  }
}

}  // namespace
}  // namespace zv
