// Our formatter against the reference formatter (@fluent/bundle run by node), when the
// tests run with ZV_NODE_MODULES set.

#include "lib/fluent/oracle_support.hpp"

#include <gtest/gtest.h>

namespace zv::fluent {
namespace {

TEST(FluentOracle, EdgeCasesFormatAsTheReferenceFormatter) {
  for (std::string_view locale : {"en", "ru", "pt"}) {
    testing::expect_same_as_reference(locale, {std::string(ZV_SOURCE_DIR) + "/lib/fluent/testdata/edge_cases.ftl"});
  }
}

}  // namespace
}  // namespace zv::fluent
