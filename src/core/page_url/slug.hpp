#pragma once
// Path-safe slugs of place and hobby names: transliterated to ASCII, lower case, words joined
// by "-". The output needs no percent escapes.

#include <string>
#include <string_view>

namespace zv::page_url {

// "São Paulo" -> "sao-paulo", "Москва" -> "moskva"; a name without letters or digits gives "".
std::string slugify(std::string_view text);

}  // namespace zv::page_url
