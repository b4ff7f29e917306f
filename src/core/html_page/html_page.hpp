#pragma once
// The answers of server-rendered pages: the HTML page itself and an AppError as its answer.

#include "lib/http/message.hpp"
#include "src/core/error/app_error.hpp"

#include <string>

namespace zv {

// 200 "text/html; charset=utf-8" with `body`. Should the answer not come together, logs
// "Failed to build HTML response body: {}" and answers 500 "Failed to render HTML".
http::Response html_page_response(std::string body);

// "Cache-Control: no-store", for a page whose body carries the visitor's wizard session: a
// Back served from the HTTP cache would show answers since changed or published.
void set_no_store(http::Response& response);

// The answer app_error_answer describes, as an HTTP response.
http::Response app_error_response(const AppError& error);

}  // namespace zv
