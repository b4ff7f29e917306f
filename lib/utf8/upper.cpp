// Apart from utf8.cpp, which other targets compile without ICU.
#include "lib/utf8/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zv::utf8 {

std::string to_upper(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace zv::utf8
