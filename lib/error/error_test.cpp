/*
 * Checks the texts an error chain can give: messages joined by error_chain, nested debug output,
 * and strings quoted with escapes.
 */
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
  using namespace std::string_literals;
  // The s suffix keeps the leading NUL, which would otherwise end the string; the stray \xff byte
  // comes out as U+FFFD.
  EXPECT_EQ(quote_debug("\0\t\r\x7f\xc2\xad\xc3\xa9\xe2\x80\x8b\xff"s), R"("\0\t\r\u{7f}\u{ad}é\u{200b}\u{fffd}")");
}

}  // namespace
}  // namespace zv
