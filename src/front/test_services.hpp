/*
 * Answers the session, hobby and describe calls of a page from memory, so that views can be
 * rendered without real services behind them. A test fills the public fields of the fakes in
 * FakeServices and renders with the result of app_state. That state shares the fakes by
 * shared_ptr, so data set later is still seen and the lookup count can be read afterwards.
 */
#pragma once
// Page services of the front-end tests: a stored session, hobbies and post types given by the
// test, with a count of the hobby lookups. Coroutine parameters are named: g++ 12 frees an
// unnamed by-value parameter of a coroutine twice.

#include "src/server_functions/services.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::front::testing {

namespace sf = server_functions;

struct FakeSessions final : sf::AddOfferSessionService {
  // Three outcomes can be set: a session, success without a session (the start value) and an error
  // text.
  std::expected<std::optional<sf::WizardSession>, std::string> stored = std::optional<sf::WizardSession>{};
  sf::ServiceResult<sf::SubmitOutcome> submit(const sf::RenderContext&, std::optional<std::string> image,
                                              std::optional<std::string> session_id) const override {
    (void)image, (void)session_id;
    // submit and update fail whatever they are given; only get has a usable answer.
    co_return std::unexpected(std::string("not in these tests"));
  }
  sf::ServiceResult<std::string> update(const sf::RenderContext&, sf::UpdateCommand command,
                                        std::optional<std::string> session_id) const override {
    (void)command, (void)session_id;
    co_return std::unexpected(std::string("not in these tests"));
  }
  sf::ServiceResult<std::optional<sf::WizardSession>> get(const sf::RenderContext&,
                                                          std::optional<std::string> asked) const override {
    (void)asked;
    // The asked id plays no part. The stored result is copied, so repeated calls give the same
    // answer.
    co_return stored;
  }
};

struct FakeHobbies final : sf::HobbyService {
  std::vector<sf::Hobby> hobbies;
  // mutable because get is const and still has to count.
  mutable int gets = 0;
  sf::ServiceResult<sf::HobbyMatches> search(std::string lang, std::string query) const override {
    (void)lang, (void)query;
    // The whole list comes back, not filtered by the query.
    co_return sf::HobbyMatches(hobbies);
  }
  sf::ServiceResult<bool> exists(std::string id) const override {
    (void)id;
    // False even for an id that is in hobbies; only get looks at the list by id.
    co_return false;
  }
  sf::ServiceResult<std::optional<sf::Hobby>> get(std::string lang, std::string id) const override {
    (void)lang;
    // Counted before the search, so a lookup that finds nothing counts as well.
    ++gets;
    for (const auto& h : hobbies)
      if (h.id == id) co_return std::optional<sf::Hobby>(h);
    // An unknown id is a success with an empty value, not an error.
    co_return std::optional<sf::Hobby>{};
  }
};

struct FakeDescribe final : sf::DescribeService {
  // An error text put here makes post_types fail; the start value is a successful empty list.
  std::expected<std::vector<sf::PostTypeSummary>, std::string> types = std::vector<sf::PostTypeSummary>{};
  sf::ServiceResult<std::vector<RootListingSummary>> search_parent_listings(const sf::RenderContext&,
                                                                            std::string fragment) const override {
    (void)fragment;
    co_return std::vector<RootListingSummary>{};
  }
  sf::ServiceResult<std::vector<UserHobbyTagSummary>> search_user_hobby_tags(const sf::RenderContext&,
                                                                             std::string fragment,
                                                                             std::string lang,
                                                                             std::optional<std::string> session_id) const override {
    (void)fragment, (void)lang, (void)session_id;
    co_return std::vector<UserHobbyTagSummary>{};
  }
  sf::ServiceResult<std::vector<sf::PostTypeSummary>> post_types(std::string lang) const override {
    (void)lang;
    co_return types;
  }
};

struct FakeServices {
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::shared_ptr<FakeHobbies> hobbies = std::make_shared<FakeHobbies>();
  std::shared_ptr<FakeDescribe> describe = std::make_shared<FakeDescribe>();

  sf::AppState app_state(std::string publishable_key = "pk_test") const {
    sf::AppState state;
    state.publishable_key = std::move(publishable_key);
    state.services.hobby = hobbies;
    state.services.add_offer_session = sessions;
    state.services.describe = describe;
    return state;
  }
};

}  // namespace zv::front::testing
