#pragma once
// Markup of the admin login page and the admin home page (English only).

#include "src/core/error/app_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zv::admin {

// The login form, with an optional error message above it and optional field errors
// (shown per field in the order given; a failure without a message shows
// "No message provided").
std::string admin_login_page_html(std::optional<std::string_view> error_message,
                                  const ValidationErrors* field_errors);

// The static "Welcome home" page with its two links.
std::string admin_home_page_html();

}  // namespace zv::admin
