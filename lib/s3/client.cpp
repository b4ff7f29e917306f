#include "lib/s3/client.hpp"

#include "lib/log/log.hpp"
#include "lib/s3/address.hpp"
#include "lib/s3/sigv4.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>

namespace zv::s3 {
namespace {
namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "s3::client";
constexpr std::size_t kMaxMessage = 512;

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidRequest: return "InvalidRequest";
    case ErrorKind::Transport: return "Transport";
    case ErrorKind::Service: return "Service";
  }
  return "Service";
}

// The text between <Name> and </Name>, entities decoded, control characters dropped.
std::string xml_element(std::string_view body, std::string_view name) {
  const std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  auto start = body.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  auto end = body.find(close, start);
  if (end == std::string_view::npos) return {};
  std::string_view raw = body.substr(start, std::min(end - start, kMaxMessage));
  static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities{
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '&') {
      auto entity = std::find_if(kEntities.begin(), kEntities.end(),
                                 [&](const auto& e) { return raw.substr(i).starts_with(e.first); });
      if (entity != kEntities.end()) {
        out.push_back(entity->second);
        i += entity->first.size() - 1;
        continue;
      }
    }
    if (static_cast<unsigned char>(raw[i]) >= 0x20) out.push_back(raw[i]);
  }
  return out;
}

bool retryable_code(std::string_view code) {
  static constexpr std::array<std::string_view, 18> kCodes{
      "RequestTimeout",         "RequestTimeoutException",
      "PriorRequestNotComplete", "InternalError",
      "ServiceUnavailable",     "SlowDown",
      "Throttling",             "ThrottlingException",
      "ThrottledException",     "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException",
      "TransactionInProgressException", "RequestLimitExceeded",
      "BandwidthLimitExceeded", "LimitExceededException",
      "RequestThrottled",       "EC2ThrottledException"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

// Safe inside Credential=<id>/<scope> and the scope itself.
bool credential_text(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != ',' && c != '/' && c != '=' && c != ';';
  });
}

bool region_text(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// curl folds "." and ".." segments out of a path, which would address (and sign) another key.
bool addressable_key(std::string_view key) {
  if (key.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto end = key.find('/', start);
    auto segment = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

double random_fraction() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

Getenv process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  };
}

std::expected<RetryPolicy, std::string> retry_policy_from_env(const Getenv& env) {
  RetryPolicy policy;
  auto text = env("AWS_MAX_ATTEMPTS");
  if (!text) return policy;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size() || value < 1)
    return std::unexpected(fmt::format("AWS_MAX_ATTEMPTS must be a whole number of at least 1, not {}",
                                       quote_debug(text->substr(0, 32))));
  policy.max_attempts = value;
  return policy;
}

std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, unsigned retry, double fraction) {
  const double cap = static_cast<double>(policy.max_backoff.count());
  double ceiling = static_cast<double>(policy.initial_backoff.count()) * std::ldexp(1.0, static_cast<int>(std::min(retry, 64u)) - 1);
  double ms = std::clamp(fraction, 0.0, 1.0) * std::min(ceiling, cap);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

S3Error::S3Error(ErrorKind kind, std::string operation, std::string detail, std::source_location location)
    : kind_(kind), operation_(std::move(operation)), detail_(std::move(detail)), location_(location) {}

S3Error S3Error::service(std::string operation, long status, std::string code, std::string message,
                         std::source_location location) {
  S3Error e(ErrorKind::Service, std::move(operation), std::move(message), location);
  e.status_ = status;
  e.code_ = std::move(code);
  return e;
}

S3Error S3Error::transport(std::string operation, http_client::HttpClientError cause, std::source_location location) {
  // The HTTP client refuses some requests (a content type with a line break) before sending.
  auto kind = cause.kind() == http_client::ErrorKind::InvalidRequest ? ErrorKind::InvalidRequest : ErrorKind::Transport;
  S3Error e(kind, std::move(operation), cause.display(), location);
  e.cause_ = std::make_shared<const http_client::HttpClientError>(std::move(cause));
  return e;
}

std::optional<http_client::ErrorKind> S3Error::transport_kind() const {
  if (!cause_) return std::nullopt;
  return cause_->kind();
}

bool S3Error::retryable() const {
  switch (kind_) {
    case ErrorKind::InvalidRequest: return false;
    case ErrorKind::Transport: {
      auto k = transport_kind();
      return k == http_client::ErrorKind::Connect || k == http_client::ErrorKind::Timeout ||
             k == http_client::ErrorKind::Transport;
    }
    case ErrorKind::Service:
      return status_ == 429 || status_ == 500 || status_ == 502 || status_ == 503 || status_ == 504 ||
             retryable_code(code_);
  }
  return false;
}

std::string S3Error::display() const {
  std::string tries = attempts_ > 1 ? fmt::format(" after {} attempts", attempts_) : "";
  switch (kind_) {
    case ErrorKind::InvalidRequest: return fmt::format("S3 {} refused: {}", operation_, detail_);
    case ErrorKind::Transport: return fmt::format("S3 {} failed{}: {}", operation_, tries, detail_);
    case ErrorKind::Service: break;
  }
  std::string what = fmt::format("S3 {} failed{} with status {}", operation_, tries, status_);
  if (!code_.empty()) what += " " + code_;
  if (!detail_.empty()) what += ": " + detail_;
  return what;
}

std::string S3Error::debug() const {
  return fmt::format(
      "S3Error {{ kind: {}, operation: {}, status: {}, code: {}, detail: {}, attempts: {}, cause: {}, location: {} }}",
      kind_name(kind_), quote_debug(operation_), status_, quote_debug(code_), quote_debug(detail_), attempts_,
      cause_ ? cause_->debug() : "None", location_debug(location_));
}

struct Client::Impl {
  Endpoint endpoint;
  std::string region;
  Credentials credentials;
  AddressingOptions addressing;
  RetryPolicy retry;
  Clock clock;
  http_client::Client http;

  Impl(Endpoint e, ClientConfig config, RetryPolicy r, Clock c, http_client::Client::Options http_options)
      : endpoint(std::move(e)),
        region(std::move(config.region)),
        credentials(std::move(config.credentials)),
        addressing{.force_path_style = config.force_path_style},
        retry(r),
        clock(std::move(c)),
        http(std::move(http_options)) {}

  struct Call {
    std::string_view operation;
    std::string method;
    std::string bucket;
    std::string key;
    std::string body;
    std::optional<std::string> content_type;
  };

  http_client::Request signed_request(const Call& call, const ObjectAddress& address,
                                      const std::string& payload_hash) const {
    SigningRequest to_sign{call.method, address.canonical_uri, "", {{"Host", address.host}}, payload_hash};
    if (call.content_type) to_sign.headers.push_back({"Content-Type", *call.content_type});
    to_sign.headers.push_back({"x-amz-content-sha256", payload_hash});
    Signature s = sign(to_sign, {.access_key_id = credentials.access_key_id,
                                 .secret_access_key = credentials.secret_access_key,
                                 .region = region,
                                 .time = clock()});
    http_client::Request request{call.method, address.url, std::move(to_sign.headers), call.body};
    request.headers.push_back({"x-amz-date", std::move(s.amz_date)});
    request.headers.push_back({"Authorization", std::move(s.authorization)});
    return request;
  }

  S3Error answer_error(const Call& call, const http_client::Response& response) const {
    std::string code = xml_element(response.body, "Code");
    std::string message = xml_element(response.body, "Message");
    // A store that echoes what it was sent must not get the credentials into our logs.
    if (message.find(credentials.secret_access_key) != std::string::npos ||
        message.find("Signature=") != std::string::npos || message.find("AWS4-HMAC-SHA256") != std::string::npos ||
        message.find("://") != std::string::npos)
      message = "(message withheld)";
    if (!credential_text(code)) code.clear();
    return S3Error::service(std::string(call.operation), response.status, std::move(code), std::move(message));
  }

  // One coroutine per operation; `answer` turns a 2xx response into the operation's result.
  template <typename T>
  static asio::awaitable<std::expected<T, S3Error>> run(std::shared_ptr<const Impl> self, Call call,
                                                        std::expected<T, S3Error> (*answer)(http_client::Response&&)) {
    const std::string operation(call.operation);
    if (call.bucket.empty() || call.bucket.find('/') != std::string::npos)
      co_return std::unexpected(S3Error(ErrorKind::InvalidRequest, operation, "the bucket name is empty or holds \"/\""));
    if (!addressable_key(call.key))
      co_return std::unexpected(
          S3Error(ErrorKind::InvalidRequest, operation, "the key is empty or has a \".\" or \"..\" segment"));
    const ObjectAddress address = object_address(self->endpoint, call.bucket, call.key, self->addressing);
    const std::string payload_hash = sha256_hex(call.body);

    for (unsigned attempt = 1;; ++attempt) {
      // Signed anew each time: the date moves and S3 refuses one older than 15 minutes.
      http_client::Request request = self->signed_request(call, address, payload_hash);
      http_client::Result result = co_await self->http.send(std::move(request));
      if (result && result->status >= 200 && result->status <= 299) co_return answer(std::move(*result));
      S3Error error = result ? self->answer_error(call, *result) : S3Error::transport(operation, std::move(result.error()));
      error.set_attempts(attempt);
      if (!error.retryable() || attempt >= self->retry.max_attempts) co_return std::unexpected(std::move(error));
      auto delay = backoff_delay(self->retry, attempt, random_fraction());
      log::warn(kLogTarget, "S3 {} attempt {} of {} failed, retrying in {} ms: {}", operation, attempt,
                self->retry.max_attempts, delay.count(), error.display());
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  static std::expected<void, S3Error> nothing(http_client::Response&&) { return {}; }

  static std::expected<Object, S3Error> object(http_client::Response&& response) {
    Object object{std::move(response.body), std::nullopt};
    if (auto type = response.header("Content-Type")) object.content_type = std::string(*type);
    return object;
  }
};

std::expected<Client, S3Error> Client::create(ClientConfig config, ClientOptions options) {
  auto refuse = [](std::string what) { return std::unexpected(S3Error(ErrorKind::InvalidRequest, "client", std::move(what))); };
  auto endpoint = parse_endpoint(config.endpoint);
  if (!endpoint) return refuse("s3 endpoint: " + endpoint.error());
  if (!region_text(config.region)) return refuse("s3 region must be a region name such as \"us-east-1\"");
  if (!credential_text(config.credentials.access_key_id))
    return refuse("s3 access key id must be set, without blanks, \",\", \"/\", \"=\" or \";\"");
  if (config.credentials.secret_access_key.empty()) return refuse("s3 secret access key must be set");
  RetryPolicy retry;
  if (options.retry) {
    retry = *options.retry;
  } else {
    auto from_env = retry_policy_from_env(options.env ? options.env : process_env());
    if (!from_env) return refuse(from_env.error());
    retry = *from_env;
  }
  retry.max_attempts = std::max(1u, retry.max_attempts);
  Clock clock = options.clock ? std::move(options.clock) : Clock([] { return std::chrono::system_clock::now(); });
  auto impl = std::make_shared<const Impl>(std::move(*endpoint), std::move(config), retry, std::move(clock),
                                           http_client::Client::Options{.limits = options.limits});
  return Client(std::move(impl));
}

const RetryPolicy& Client::retry_policy() const { return impl_->retry; }
const std::string& Client::credential_source() const { return impl_->credentials.source; }

// Not coroutines themselves: the frames below hold the shared state, not `this`, so the
// awaitable stays valid even if the Client object goes away before it is awaited.
asio::awaitable<std::expected<void, S3Error>> Client::put_object(std::string bucket, std::string key, std::string body,
                                                                 std::optional<std::string> content_type) const {
  return Impl::run<void>(
      impl_, {"PutObject", "PUT", std::move(bucket), std::move(key), std::move(body), std::move(content_type)},
      &Impl::nothing);
}

asio::awaitable<std::expected<Object, S3Error>> Client::get_object(std::string bucket, std::string key) const {
  return Impl::run<Object>(impl_, {"GetObject", "GET", std::move(bucket), std::move(key), {}, std::nullopt},
                           &Impl::object);
}

asio::awaitable<std::expected<void, S3Error>> Client::delete_object(std::string bucket, std::string key) const {
  return Impl::run<void>(impl_, {"DeleteObject", "DELETE", std::move(bucket), std::move(key), {}, std::nullopt},
                         &Impl::nothing);
}

}  // namespace zv::s3
