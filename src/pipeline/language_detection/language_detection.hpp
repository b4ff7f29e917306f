#pragma once
// Language detection of a post's text with Languagelayer, or, in mock mode, from the post's own
// hobby language. The step that the language-detection task runs for every post in the full graph.
//
//   LanguageDetector detector(config.languagelayer_config, http_client);
//   auto code = co_await detector.detect(parent, post);
//   // code: the language code; or AppError LanguagelayerApiError (the run fails and is retried)
//   // or LanguagelayerNoLanguageDetected (the post is rejected with its message)
//
// - Mock mode is on when RADAV__LANGUAGELAYER_CONFIG__MOCK_MODE, lower-cased, is "true"; it is
//   read at every call. It sends nothing: an own hobby's language code (an existing hobby: "en")
//   is the result when it is exactly "en" or "uk", otherwise the post is unsupported.
// - The service's answer with the highest probability wins (the first of equals): the list is
//   not ordered by likelihood, and its last element may be the least likely language.
// - A call has a 30 s limit and runs in an "external.call" span with provider "languagelayer", a
//   child of `parent` (none when null). Neither the address nor the access key (it travels in
//   the query) appears in a log line or an error text.

#include "src/core/config/app_config.hpp"
#include "src/core/error/app_error.hpp"
#include "lib/http_client/http_client.hpp"
#include "lib/log/log.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::pipeline {

// What detection reads of the job payload.
struct LanguageDetectionPost {
  std::string job_id;
  std::optional<std::string> own_hobby_language;  // the language code of a proposed hobby
  std::string title;                              // empty for a post that continues a series
  std::string offer;
};

inline constexpr std::string_view kLanguagelayerMockModeVariable = "RADAV__LANGUAGELAYER_CONFIG__MOCK_MODE";
inline constexpr std::chrono::seconds kLanguagelayerTimeout{30};

// Whether the mock-mode variable says so now.
bool languagelayer_mock_mode();

// "{base_url}/detect?access_key={key}&query={text}", the text "{title}. {offer}" percent-encoded.
std::string languagelayer_detect_url(const config::LanguagelayerConfig& config, std::string_view title,
                                     std::string_view offer);

// The language code that an answer of the service gives, or why it gives none.
std::expected<std::string, AppError> language_from_answer(long status, std::string_view body);

class LanguageDetector {
 public:
  LanguageDetector(config::LanguagelayerConfig config, std::shared_ptr<const http_client::Client> client);

  boost::asio::awaitable<std::expected<std::string, AppError>> detect(log::SpanPtr parent,
                                                                      const LanguageDetectionPost& post) const;

 private:
  config::LanguagelayerConfig config_;
  std::shared_ptr<const http_client::Client> client_;
};

}  // namespace zv::pipeline
