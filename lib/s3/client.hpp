#pragma once
// The object-store client: PutObject, GetObject and DeleteObject over our outbound HTTP client,
// signed with SigV4 (static credentials, no session token).
//
//   auto client = s3::Client::create(
//       {.endpoint = c.endpoint, .region = c.region,
//        .credentials = {.access_key_id = c.access_key_id, .secret_access_key = c.secret_access_key},
//        .force_path_style = c.force_path_style},
//       {});
//   if (!client) fail_start_up(client.error().display());
//   auto put = co_await client->put_object(bucket, key, std::move(bytes), "image/webp");
//   auto got = co_await client->get_object(bucket, key);   // got->body, got->content_type
//
// - Built once at start-up and shared: every member is const and safe from any thread. A
//   transfer waits on the caller's io_context and the back-off between attempts on a timer:
//   no thread is held.
// - Addressing: path style when forced, when the endpoint host is an IP literal or when the
//   bucket is not a DNS label; virtual-hosted style otherwise.
// - Retries: up to AWS_MAX_ATTEMPTS attempts (3 when unset) for transient failures only
//   (connection failures and time-outs, 500/502/503/504, 429 and the throttling and time-out
//   codes); waits are "full jitter" exponential back-off capped at 20 s. No other AWS_*
//   variable is read: the configuration gives credentials, region and endpoint.
// - Errors carry the operation, the HTTP status and the S3 error Code and Message from the
//   XML body. Their texts never carry the secret, the Authorization header, a signature or
//   the URL; the secret is never logged.

#include "lib/error/error.hpp"
#include "lib/http_client/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace zv::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string source = "appconfig";  // where they came from, for diagnostics
};

struct ClientConfig {
  std::string endpoint;  // "scheme://host[:port][/base]"
  std::string region;
  Credentials credentials;
  bool force_path_style = false;
};

using Getenv = std::function<std::optional<std::string>(const std::string& name)>;
Getenv process_env();

struct RetryPolicy {
  unsigned max_attempts = 3;
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{20'000};
};

// AWS_MAX_ATTEMPTS over the defaults; an error text when it is set to anything but a whole
// number of at least 1.
std::expected<RetryPolicy, std::string> retry_policy_from_env(const Getenv& env);

// The wait before retry number `retry` (1 for the first retry): random_fraction (in [0, 1))
// times initial_backoff * 2^(retry-1), never above max_backoff.
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, unsigned retry, double random_fraction);

enum class ErrorKind {
  InvalidRequest,  // refused before sending: configuration, bucket, key or header value
  Transport,       // no HTTP answer: connection, time-out, TLS, answer too large
  Service,         // the store answered with an error status
};

class S3Error final : public ErrorObject {
 public:
  S3Error(ErrorKind kind, std::string operation, std::string detail,
          std::source_location location = std::source_location::current());
  static S3Error service(std::string operation, long status, std::string code, std::string message,
                         std::source_location location = std::source_location::current());
  static S3Error transport(std::string operation, http_client::HttpClientError cause,
                           std::source_location location = std::source_location::current());

  ErrorKind kind() const { return kind_; }
  const std::string& operation() const { return operation_; }  // "PutObject", "GetObject", ...
  long status() const { return status_; }                       // 0 without an HTTP answer
  const std::string& code() const { return code_; }             // "NoSuchKey"; "" when none came
  const std::string& detail() const { return detail_; }         // the S3 Message, or what failed
  unsigned attempts() const { return attempts_; }
  // The transport failure's kind, for Transport errors.
  std::optional<http_client::ErrorKind> transport_kind() const;
  // Whether another attempt may succeed (transient and throttling failures).
  bool retryable() const;

  std::string display() const override;
  std::string debug() const override;
  ErrorPtr cause() const override { return cause_; }

  void set_attempts(unsigned attempts) { attempts_ = attempts; }

 private:
  ErrorKind kind_;
  std::string operation_;
  long status_ = 0;
  std::string code_;
  std::string detail_;
  unsigned attempts_ = 1;
  std::shared_ptr<const http_client::HttpClientError> cause_;
  std::source_location location_;
};

struct Object {
  std::string body;
  std::optional<std::string> content_type;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct ClientOptions {
  http_client::Limits limits;
  // Unset: retry_policy_from_env(env).
  std::optional<RetryPolicy> retry;
  Getenv env = process_env();
  // The signing time; the system clock unless a test replays a fixed one. Called from any
  // thread at once.
  Clock clock;
};

class Client {
 public:
  // Checks the configuration (endpoint URL, region, credentials, AWS_MAX_ATTEMPTS); the error
  // text says which setting to fix and never repeats the secret.
  static std::expected<Client, S3Error> create(ClientConfig config, ClientOptions options);

  boost::asio::awaitable<std::expected<void, S3Error>> put_object(
      std::string bucket, std::string key, std::string body,
      std::optional<std::string> content_type = std::nullopt) const;
  boost::asio::awaitable<std::expected<Object, S3Error>> get_object(std::string bucket, std::string key) const;
  // Succeeds also when the key does not exist.
  boost::asio::awaitable<std::expected<void, S3Error>> delete_object(std::string bucket, std::string key) const;

  const RetryPolicy& retry_policy() const;
  const std::string& credential_source() const;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zv::s3
