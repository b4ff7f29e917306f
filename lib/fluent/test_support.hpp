#pragma once
// Helpers shared by the fluent tests: a bundle built from one FTL text.

#include "lib/fluent/bundle.hpp"
#include "lib/fluent/parser.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zv::fluent::testing {

inline constexpr std::string_view kFsi = "\xE2\x81\xA8";
inline constexpr std::string_view kPdi = "\xE2\x81\xA9";

// "<FSI>x<PDI>" written readably in test tables.
inline std::string marks(std::string text) {
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"<FSI>", kFsi}, {"<PDI>", kPdi}}) {
    for (std::size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
  }
  return text;
}

inline std::unique_ptr<Bundle> bundle_of(std::string_view locale, std::string_view ftl, BundleOptions options = {}) {
  auto bundle = std::make_unique<Bundle>(*langid::parse(locale), options);
  auto resource = std::make_shared<Resource>(parse_resource(ftl));
  EXPECT_TRUE(resource->errors.empty()) << resource->errors.front().message << " in:\n" << ftl;
  EXPECT_TRUE(bundle->add_resource(resource).has_value());
  return bundle;
}

// Formats message `id`; errors go to `errors` when given, else must be none.
inline std::string format(const Bundle& bundle, std::string_view id, const FluentArgs* args = nullptr,
                          std::vector<FormatError>* errors = nullptr) {
  const Message* m = bundle.get_message(id);
  if (!m || !m->value) {
    ADD_FAILURE() << "no message " << id;
    return {};
  }
  std::vector<FormatError> local;
  std::string out = bundle.format_pattern(*m->value, args, errors ? *errors : local);
  if (!errors) {
    EXPECT_TRUE(local.empty()) << local.front().message;
  }
  return out;
}

}  // namespace zv::fluent::testing
