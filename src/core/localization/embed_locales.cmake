# Writes OUT: a C++ source holding the fifteen message files under ROOT as byte arrays,
# so the program carries its texts and never reads them from disk.
set(locales en es pt ru uk)
set(kinds main home offer)
set(body "// Generated from locales/*.ftl at build time.\n#include \"src/core/localization/fluent_resources.hpp\"\n\n#include <array>\n\nnamespace zv::localization {\nnamespace {\n")
set(table "")
foreach(locale IN LISTS locales)
  foreach(kind IN LISTS kinds)
    file(READ "${ROOT}/${locale}/${kind}.ftl" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
    string(APPEND body "const unsigned char k_${locale}_${kind}[] = {\n${bytes}0};\n")
    string(TOUPPER "${kind}" kind_upper)
    string(SUBSTRING "${kind_upper}" 0 1 first)
    string(SUBSTRING "${kind}" 1 -1 rest)
    string(APPEND table "      FluentResourceText{\"${locale}\", ResourceKind::${first}${rest}, text(k_${locale}_${kind}, ${size})},\n")
  endforeach()
endforeach()
string(APPEND body "
std::string_view text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

std::span<const FluentResourceText> fluent_resources() {
  static const std::array<FluentResourceText, 15> all = {
${table}  };
  return all;
}

}  // namespace zv::localization
")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
