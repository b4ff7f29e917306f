#include "lib/html/writer.hpp"

#include <gtest/gtest.h>

namespace zv::html {
namespace {

TEST(Writer, WritesMarkupAsItIsAndEscapesEveryText) {
  const std::string name = "Tom & \"Jerry\"";
  const Html inner = render([&](Writer& w) {
    w.raw("<b>");
    w.text("<i>");
    w.raw("</b>");
  });
  const Html page = render([&](Writer& w) {
    w.raw("<p title=\"");
    w.text(name);
    w.raw("\">");
    w.html(inner);  // already escaped: not escaped twice
    w.raw("</p>");
  });
  EXPECT_EQ(page.str(), "<p title=\"Tom &amp; &quot;Jerry&quot;\"><b>&lt;i&gt;</b></p>");
  // The first pass counts exactly what the second writes, or the buffer would grow.
  EXPECT_LT(page.str().capacity() - page.str().size(), 16u);
}

}  // namespace
}  // namespace zv::html
