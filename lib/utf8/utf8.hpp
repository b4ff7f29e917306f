#pragma once
#include <string_view>

namespace zv::utf8 {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid(std::string_view text);

}  // namespace zv::utf8
