/*
 * Turns a page body or an AppError into an HTTP response and marks responses that caches must not
 * keep. A body that cannot be wrapped as HTML is logged and becomes a plain-text 500, so the
 * caller gets an answer instead of a std::exception.
 */
#include "src/core/html_page/html_page.hpp"

#include "lib/log/log.hpp"

#include <exception>

namespace zv {

http::Response html_page_response(std::string body) {
  try {
    return http::html_response(std::move(body));
  } catch (const std::exception& e) {
    log::error("server::route_helpers", "Failed to build HTML response body: {}", e.what());
  }
  return http::text_response(http::Status::internal_server_error, "Failed to render HTML");
}

void set_no_store(http::Response& response) { response.set(http::Field::cache_control, "no-store"); }

http::Response app_error_response(const AppError& error) {
  auto answer = app_error_answer(error);
  return http::make_response(static_cast<http::Status>(answer.status), std::move(answer.body), answer.content_type);
}

}  // namespace zv
