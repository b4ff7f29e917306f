#include "lib/error/error.hpp"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(ErrorChain, JoinsEveryCauseWithColons) {
  auto root = make_error("Io", "connection reset");
  auto mid = make_error("Pool", "checkout failed", root);
  auto top = make_error("Repo", "read failed", mid);
  EXPECT_EQ(error_chain(*top), "read failed: checkout failed: connection reset");
  EXPECT_EQ(top->debug(),
            R"(Repo { message: "read failed", source: Pool { message: "checkout failed", source: Io { message: "connection reset" } } })");
}

TEST(QuoteDebug, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quote_debug("a\"b\\c\nd\x01"), R"("a\"b\\c\nd\u{1}")");
}

}  // namespace
}  // namespace zv
