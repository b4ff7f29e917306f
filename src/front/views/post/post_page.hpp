#pragma once
// The post page "/{lang}/post.html": the four-step wizard at the step the address names. The
// server writes the initial state of that step; the visitor's stored session, loaded by the
// in-place server functions before the markup is written, travels to the browser as JSON.

#include "lib/html/writer.hpp"
#include "lib/http/message.hpp"
#include "src/front/render_context.hpp"
#include "src/server_functions/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::front::post {

inline constexpr std::int32_t kTotalSteps = 4;

// A "step" value as a signed 32-bit decimal ("+" or "-", then digits, nothing else) clamped
// to 1..4; none, or a value that does not read or overflows, is 1.
std::int32_t parse_step(std::optional<std::string_view> value);
// The step of the request's query: its last "step" value, form-decoded.
std::int32_t current_step(const http::Request& request);

struct PostPageData {
  std::int32_t step = 1;
  // "null", or [StepSession, Hobby|null, ResolvedLocation|null] in the server functions' JSON,
  // as {"Published": [...]} when the session went out and the address names a later step (a
  // first step starts a new post instead).
  std::string session_json = "null";
  // The wizard session id of the page: the page asks about it when an answer was lost, even
  // after its cookie is gone. A bearer secret like the cookie: never shown or logged.
  std::optional<std::string> session_id;
  // The describe step's pills (asked for on step 2 only; none when not asked or the call
  // failed). The browser gets them too, so it need not ask again.
  std::optional<std::vector<server_functions::PostTypeSummary>> post_types;
};

// The session through `get_add_offer_session` and, for a stored existing hobby, `get_hobby`
// in the page language; a failing call leaves the page as for a visitor without a session.
boost::asio::awaitable<std::string> post_session_json(const PageContext& context);
boost::asio::awaitable<PostPageData> prepare_post_page(const PageContext& context);

// The main area's content: the JSON islands, the marker comment, the wizard root.
void post_page(html::Writer& w, const PageContext& context, const PostPageData& data);

}  // namespace zv::front::post
