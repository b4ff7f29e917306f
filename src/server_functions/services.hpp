#pragma once
// The render context of "App server": the five page services every rendered page and server
// function reaches data through, the application state around them, and the per-request
// context (request, response headers) they run with. Built once at start-up from the router
// state of "Server"; copies share every service.

#include "lib/http/message.hpp"
#include "src/auth/user.hpp"
#include "src/server_functions/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace zv::server_functions {

namespace asio = boost::asio;

// A service answers its result or the text its callers see.
template <typename T>
using ServiceResult = asio::awaitable<std::expected<T, std::string>>;

class RenderContext;

class AuthService {
 public:
  virtual ~AuthService() = default;
  // The visitor of the current request ("__session" cookie), verified and synchronised into
  // the user table on every call; nothing without the cookie.
  virtual ServiceResult<std::optional<auth::User>> get_user(const RenderContext& context) const = 0;
};

class GeoService {
 public:
  virtual ~GeoService() = default;
  virtual ServiceResult<std::vector<ResolvedLocation>> search(std::string lang, std::string query) const = 0;
  virtual ServiceResult<ResolvedLocation> reverse(std::string lang, double lat, double lng) const = 0;
};

class HobbyService {
 public:
  virtual ~HobbyService() = default;
  virtual ServiceResult<HobbyMatches> search(std::string lang, std::string query) const = 0;
  virtual ServiceResult<bool> exists(std::string id) const = 0;
  virtual ServiceResult<std::optional<Hobby>> get(std::string lang, std::string id) const = 0;
};

class AddOfferSessionService {
 public:
  virtual ~AddOfferSessionService() = default;
  // `session_id` in submit and update: the id the page's answers belong to; none: the
  // cookie's. One the cookie no longer holds is refused: "Published" when it went out (the
  // page looks the post up), "SessionMoved" while the cookie holds another post, and
  // "SessionMissing" when it holds none (it expired); so a tab never writes into another post.
  // The picture's WebP bytes, or nothing. Success is the session as published.
  virtual ServiceResult<SubmitOutcome> submit(const RenderContext& context, std::optional<std::string> image,
                                              std::optional<std::string> session_id) const = 0;
  // A session already published fails with "Published". Success is the id the answer went under.
  virtual ServiceResult<std::string> update(const RenderContext& context, UpdateCommand command,
                                            std::optional<std::string> session_id) const = 0;
  // The cookie's session, or the published one of `asked` (an id the page was built under).
  virtual ServiceResult<std::optional<WizardSession>> get(const RenderContext& context,
                                                          std::optional<std::string> asked = std::nullopt) const = 0;
};

class DescribeService {
 public:
  virtual ~DescribeService() = default;
  virtual ServiceResult<std::vector<RootListingSummary>> search_parent_listings(const RenderContext& context,
                                                                                std::string title_fragment) const = 0;
  // `session_id`: the post the tags are for; none: the cookie's. Another post than the
  // cookie's has no suggestions (the cookie moved to it, or it expired).
  virtual ServiceResult<std::vector<UserHobbyTagSummary>> search_user_hobby_tags(
      const RenderContext& context, std::string name_fragment, std::string language_code,
      std::optional<std::string> session_id) const = 0;
  virtual ServiceResult<std::vector<PostTypeSummary>> post_types(std::string language_code) const = 0;
};

struct Services {
  std::shared_ptr<const AuthService> auth;
  std::shared_ptr<const GeoService> geo;
  std::shared_ptr<const HobbyService> hobby;
  std::shared_ptr<const AddOfferSessionService> add_offer_session;
  std::shared_ptr<const DescribeService> describe;
};

struct AppState {
  std::string publishable_key;
  Services services;
  std::uint32_t ttl_minutes = 0;  // the wizard session's lifetime
};

// Headers that the services of one request add to its answer (Set-Cookie above all).
struct ResponseOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  // The wizard session id whose "aos" cookie the answer carries, once one is settled.
  std::optional<std::string> add_offer_session_id;
  void append_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// What one request or page render runs with. The request and the options outlive the call.
class RenderContext {
 public:
  RenderContext(const http::Request& request, ResponseOptions& response, const AppState* app_state)
      : request_(&request), response_(&response), app_state_(app_state) {}

  const http::Request& request() const { return *request_; }
  ResponseOptions& response() const { return *response_; }
  // "App server" always provides the application state; its absence is a set-up defect and
  // throws std::logic_error "{location} expected context of type {type} to be present".
  const AppState& app_state(std::source_location caller = std::source_location::current()) const;
  const Services& services(std::source_location caller = std::source_location::current()) const;

 private:
  const http::Request* request_;
  ResponseOptions* response_;
  const AppState* app_state_;
};

}  // namespace zv::server_functions
