/*
 * Checks both steps of strict reading: parse must refuse a name repeated within one object at any
 * depth, and record must give the same order from an object as from an array. Parsed trees are
 * kept in local variables where the returned pointers are used later, since those point into the
 * tree.
 */
#include "lib/json_strict/json_strict.hpp"

#include <gtest/gtest.h>

namespace zv::json_strict {
namespace {

TEST(JsonStrict, ParseRefusesAMemberNamedTwiceInOneObject) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const auto& c : {Case{R"({"a":1,"b":{"a":2}})", true},         // the same name in two objects
                        Case{R"([{"a":1},{"a":2}])", true},
                        Case{R"({"a":1,"a":1})", false},
                        Case{R"({"x":{"b":1,"c":[{"d":1,"d":2}]}})", false},  // deep inside
                        Case{R"({"a":1} x)", false},                   // trailing text
                        Case{" {\"a\":1}\n ", true},
                        Case{"", false}}) {
    EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(parse(R"({"a":1,"a":2})").error().text(), "duplicate field `a`");
}

TEST(JsonStrict, RecordComesAsObjectOrArrayInDeclarationOrder) {
  // The members come in another order than the names asked for, with an unknown `zz` between them,
  // so only lookup by name gives 1, 2 and nullptr.
  auto object = *parse(R"({"b":2,"zz":0,"a":1})");
  auto m = record(object, "R", {"a", "b", "c"});
  ASSERT_TRUE(m);
  EXPECT_EQ(*(*m)[0], 1);
  EXPECT_EQ(*(*m)[1], 2);
  EXPECT_EQ((*m)[2], nullptr);

  auto array = *parse("[1,2,null]");
  auto a = record(array, "R", {"a", "b", "c"});
  ASSERT_TRUE(a);
  EXPECT_EQ(*(*a)[1], 2);
  // A null in the array is a present value, so the pointer is set, unlike the absent `c` above.
  EXPECT_TRUE((*a)[2]->is_null());

  EXPECT_EQ(record(*parse("[1,2]"), "R", {"a", "b", "c"}).error().text(),
            "invalid length 2, expected struct R with 3 elements");
  EXPECT_FALSE(record(*parse("[1,2,3,4]"), "R", {"a", "b", "c"}));
  EXPECT_EQ(record(*parse("\"x\""), "R", {"a"}).error().text(), "invalid type: string \"x\", expected struct R");
}

}  // namespace
}  // namespace zv::json_strict
