// The browser bundle formats the shell's texts with @fluent/bundle; the server formats the same
// messages with its own translator. Every key of every locale, with and without numeric
// arguments, must come out identical, or a text would change when the bundle takes a region over.

#include "src/front/i18n.hpp"
#include "tests/process/child.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>

namespace zv::front {
namespace {

std::string number_text(const nlohmann::json& n) {
  const double value = n.get<double>();
  if (value == static_cast<double>(static_cast<long long>(value))) return fmt::format("{}", static_cast<long long>(value));
  return fmt::format("{}", value);
}

TEST(MessagesParity, BrowserAndServerFormatEveryMessageAlike) {
  const auto dump = testing::run_child({.program = ZV_NODE, .cwd = ZV_SOURCE_DIR, .args = {ZV_WEB_MESSAGES_DUMP}});
  ASSERT_EQ(dump.exit_status, 0) << dump.err;

  std::set<std::string> languages_seen;
  std::size_t compared = 0;
  std::size_t with_placeables = 0;
  std::istringstream lines(dump.out);
  for (std::string line; std::getline(lines, line);) {
    const auto row = nlohmann::json::parse(line);
    const std::string lang = row["lang"];
    const std::string key = row["key"];
    const InterfaceLanguage* language = match_language(lang);
    ASSERT_NE(language, nullptr) << lang;
    ASSERT_EQ(language->id, lang);
    MessageArgs args;
    if (!row["n"].is_null())
      for (const char* name : {"min", "current", "total", "count", "width", "left", "top"}) args.emplace_back(name, number_text(row["n"]));
    const std::string ours = translate_message(*language, key, args);
    EXPECT_EQ(ours, row["value"].get<std::string>()) << lang << " " << key << " n=" << row["n"];
    if (ours.find("\u2068") != std::string::npos) ++with_placeables;
    languages_seen.insert(lang);
    ++compared;
  }
  EXPECT_EQ(languages_seen, (std::set<std::string>{"en", "es", "pt", "ru", "uk"}));
  // 172 English keys plus the miss, each without and with 17 counts, in five locales.
  EXPECT_GE(compared, 5u * 173u * 18u);
  EXPECT_GT(with_placeables, 0u);  // the isolation marks around placeables are compared too
}

}  // namespace
}  // namespace zv::front
