#pragma once
// Prompt-injection screening of a post's text with Lakera, and the task that rejects a post
// whose screening flags it.
//
//   LakeraScreener screener(config.lakera_config, http_client);
//   auto flagged = co_await screener.screen(parent, title, offer);   // bool, or LakeraError
//
// - One POST to `api_endpoint` as configured, "Authorization: Bearer {api_key}", the body
//   {"messages":[{"role":"user","content":"{title} {offer}"}]}, limited to `timeout_secs`.
// - Per detector the most severe level counts; its threshold is the exact key, else the
//   longest "prefix*" key that the detector type begins with; a detector without one is ignored.
// - The call runs in an "external.call" span with provider "lakera", a child of `parent` (none
//   when null). No error text, log line or span field holds the key or the endpoint.

#include "lib/http_client/http_client.hpp"
#include "lib/json_reader/json_reader.hpp"
#include "lib/log/log.hpp"
#include "lib/task_graph/task_graph.hpp"
#include "src/core/config/app_config.hpp"
#include "src/db/pool.hpp"
#include "src/pipeline/records/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zv::pipeline {

inline constexpr std::string_view kLakeraDetectionTaskId = "lakera_detection";

// The screening call failed: no answer, a status outside 200-299, or an unreadable answer.
class LakeraError final : public ErrorObject {
 public:
  struct RequestError {
    http_client::HttpClientError error;
  };
  struct ApiError {
    std::uint16_t status = 0;
    std::string message;
  };
  struct ParseError {
    json_reader::Error error;
  };
  using Value = std::variant<RequestError, ApiError, ParseError>;

  explicit LakeraError(Value value) : value_(std::move(value)) {}
  const Value& value() const { return value_; }
  // `ApiError { status: 401, message: "..." }`, `RequestError(...)`, `ParseError(Error(...))`.
  std::string display() const override;
  std::string debug() const override { return display(); }

 private:
  Value value_;
};

// {"messages":[{"role":"user","content":"{title} {offer}"}]}.
std::string lakera_request_body(std::string_view title, std::string_view offer);

// The threshold of a detector type: its exact key, else the longest matching "prefix*" key.
std::optional<config::LakeraConfidenceLevel> lakera_threshold(
    const std::map<std::string, config::LakeraConfidenceLevel>& thresholds, std::string_view detector_type);

// Whether any detector's most severe level reaches its threshold (logging each decision).
bool lakera_flagged(const std::vector<LakeraResultsItem>& results,
                    const std::map<std::string, config::LakeraConfidenceLevel>& thresholds);

class LakeraScreener {
 public:
  LakeraScreener(config::LakeraConfig config, std::shared_ptr<const http_client::Client> client)
      : config_(std::move(config)), client_(std::move(client)) {}
  boost::asio::awaitable<std::expected<bool, LakeraError>> screen(log::SpanPtr parent, std::string title,
                                                                   std::string offer) const;

 private:
  config::LakeraConfig config_;
  std::shared_ptr<const http_client::Client> client_;
};

class LakeraDetectionTask final : public task_graph::Task {
 public:
  LakeraDetectionTask(LakeraScreener screener, db::PoolPtr pool) : screener_(std::move(screener)), pool_(std::move(pool)) {}
  std::string id() const override { return std::string(kLakeraDetectionTaskId); }
  task_graph::TaskRun run(task_graph::ContextPtr context) const override;

 private:
  LakeraScreener screener_;
  db::PoolPtr pool_;
};

}  // namespace zv::pipeline
