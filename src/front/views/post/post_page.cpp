/*
 * Builds the post page in two phases: prepare_post_page awaits the server functions and gathers
 * the results in a PostPageData, then post_page writes that data without waiting for anything. The
 * step parsed from the query steers both phases: it decides whether a published session is
 * dropped, whether the post types are asked for, and which view is drawn. The stored session
 * travels as finished JSON text, and failed lookups turn into null or an empty list instead of an
 * error page.
 */
#include "src/front/views/post/post_page.hpp"

#include "lib/http/extract.hpp"
#include "src/front/icons.hpp"
#include "src/front/views/post/steps.hpp"
#include "src/server_functions/add_offer_session.hpp"
#include "src/server_functions/functions.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <variant>

namespace zv::front::post {
namespace {

namespace sf = server_functions;

// The message keys of one step's header, translated when the page is written.
struct StepTexts {
  std::string_view title_key;
  std::string_view description_key;
};

// Step n sits at index n - 1. With a larger kTotalSteps the array would still compile, but the
// added steps would have empty keys.
constexpr std::array<StepTexts, kTotalSteps> kStepTexts{{
    {"post-creation-step-1-title", "post-creation-step-1-description"},
    {"post-creation-step-2-title", "post-creation-step-2-description"},
    {"post-creation-step-3-title", "post-creation-step-3-description"},
    {"post-creation-step-4-title", "post-creation-step-4-description"},
}};

// The clamp keeps the index inside the table whatever the step: 0 gives the first entry and 9 the
// last.
const StepTexts& step_texts(std::int32_t step) {
  return kStepTexts[static_cast<std::size_t>(std::clamp(step - 1, 0, kTotalSteps - 1))];
}

// A step outside 1..4 writes no view at all, unlike step_texts, which falls back to the nearest
// entry. parse_step keeps the page's step in range.
void current_step_view(html::Writer& w, const PageContext& context, const PostPageData& data) {
  switch (data.step) {
    case 1: hobby_step(w, context); break;
    case 2: {
      // The empty list is a static object so that both branches of the conditional are lvalues of
      // one type and the real list is passed by reference, not copied.
      static const std::vector<sf::PostTypeSummary> kNone;
      describe_step(w, context, data.post_types ? *data.post_types : kNone);
      break;
    }
    case 3: location_step(w, context); break;
    case 4: image_step(w, context); break;
    default: break;
  }
}

// Header with title, counter pill (from step 2), description and progress, then the step
// beside the sidebar; the summary card has no rows on the server, so the sidebar is empty.
void post_page_layout(html::Writer& w, const PageContext& context, const PostPageData& data) {
  const auto& texts = step_texts(data.step);
  w.raw(R"(<div class="max-w-4xl mx-auto px-4 sm:px-6 lg:px-8 py-6 md:py-10"><div class="mb-8"><div class="flex items-start justify-between gap-4 mb-3"><div class="flex items-center gap-3"><div class="p-2 bg-cyan-500/10 rounded-xl"><span class="text-cyan-500">)");
  write_icon(w, Icon::PenLine, 24);
  w.raw(R"(</span></div><h1 class="text-2xl md:text-3xl font-bold text-stone-900 dark:text-stone-50 tracking-tight">)");
  w.text(context.tr(texts.title_key));
  w.raw("</h1></div>");
  if (data.step >= 2) {
    w.raw(R"(<span class="flex-shrink-0 mt-1 px-3 py-1.5 bg-stone-100 dark:bg-stone-800 rounded-full text-xs font-semibold text-stone-500 dark:text-stone-400 tracking-wide">)");
    w.text(context.tr("post-creation-step-counter",
                      {{"current", std::to_string(data.step)}, {"total", std::to_string(kTotalSteps)}}));
    w.raw("</span>");
  }
  w.raw(R"(</div><p class="text-stone-500 dark:text-stone-400 text-sm md:text-base leading-relaxed max-w-2xl">)");
  w.text(context.tr(texts.description_key));
  w.raw(R"(</p><div class="mt-5 flex gap-1.5">)");
  // One segment for each step, filled up to and including the current one: step 3 gives three cyan
  // segments and one grey.
  for (std::int32_t i = 1; i <= kTotalSteps; ++i) {
    if (i <= data.step) {
      w.raw(R"(<div class="h-1 flex-1 rounded-full transition-all duration-500 bg-cyan-500"></div>)");
    } else {
      w.raw(R"(<div class="h-1 flex-1 rounded-full transition-all duration-500 bg-stone-200 dark:bg-stone-700"></div>)");
    }
  }
  w.raw(R"(</div></div><div class="grid grid-cols-1 md:grid-cols-[1fr_240px] gap-6"><div>)");
  current_step_view(w, context, data);
  w.raw(R"(</div><div class="md:order-none order-last"><div class="md:sticky md:top-24"></div></div></div></div>)");
}

}  // namespace

// Takes off one sign, reads the digits into 64 bits, puts the sign back, checks the 32-bit range
// and only then clamps. So "-3" gives 1, "03" gives 3 and "99" gives 4, while "2a" is refused and
// gives 1.
std::int32_t parse_step(std::optional<std::string_view> value) {
  if (!value) return 1;
  auto digits = *value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 1;
  // This is 2147483648, the size of the lowest 32-bit value, one more than the highest. The loop
  // lets it through because the sign is not applied yet.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
    number = number * 10 + (c - '0');
    if (number > kLimit) return 1;  // stops before the sum itself can overflow
  }
  if (negative) number = -number;
  // Just 2147483648 without a minus gets this far. Without the check it would be clamped to 4
  // instead of counting as an overflow.
  if (number > std::numeric_limits<std::int32_t>::max()) return 1;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(number, 1, kTotalSteps));
}

// The value is decoded before it is parsed: "%2B3" arrives as "+3" and gives 3, but a bare "+3"
// arrives with a space in front and gives 1.
std::int32_t current_step(const http::Request& request) {
  const auto pairs = http::query_pairs(request);
  return parse_step(http::query_value(pairs, "step"));
}

boost::asio::awaitable<std::string> post_session_json(const PageContext& context) {
  sf::GetAddOfferSessionArgs own;
  auto found = co_await sf::get_add_offer_session(context.server(), std::move(own));
  // The first test is a failed call, the second a visitor without a session; the browser gets the
  // same null for both.
  if (!found || !*found) co_return "null";
  // Either alternative holds a StepSession, and stored refers to it inside found, so found has to
  // stay alive and unmoved until the JSON is written.
  const auto* published = std::get_if<sf::PublishedSession>(&**found);
  const StepSession& stored = published ? published->session : std::get<StepSession>(**found);
  std::optional<sf::Hobby> hobby;
  // Only a hobby stored by id needs a lookup; an own hobby carries its text in the session.
  if (const auto* id = std::get_if<HobbyId>(&stored.hobby)) {
    // Named, not a temporary in the co_await: g++ 12 mishandles those.
    sf::GetHobbyArgs args{std::string(context.language().id), id->value};
    auto named = co_await sf::get_hobby(context.server(), std::move(args));
    // If the call fails or the hobby no longer exists, the value stays empty and is written as
    // null.
    if (named) hobby = std::move(*named);
  }
  std::optional<sf::ResolvedLocation> location;
  if (stored.location) {
    location = sf::ResolvedLocation{{stored.location->coordinates.latitude, stored.location->coordinates.longitude}, ""};
  }
  sf::JsonWriter out(512);
  // The wrapper's key has to come first, because prepare_post_page recognises a published session
  // by how the text begins.
  if (published) {
    out.begin_object();
    out.key("Published");
  }
  out.begin_array();
  sf::write_json(out, stored);
  sf::write_json(out, hobby);
  sf::write_json(out, location);
  out.end_array();
  if (published) out.end_object();
  auto text = std::move(out).finish();
  co_return text ? std::move(*text) : std::string("null");
}

// The order matters: the session is looked up first, a restart may follow, and the session id is
// read from the response after both.
boost::asio::awaitable<PostPageData> prepare_post_page(const PageContext& context) {
  PostPageData data;
  data.step = current_step(context.request());
  data.session_json = co_await post_session_json(context);
  // A session that is not published is either "null" or starts with "[", so user text further
  // inside cannot be mistaken for this key.
  const bool published = data.session_json.starts_with(R"({"Published")");
  if (published && data.step == 1) {
    // A new post after the one that went out: under a new id, from an empty first step.
    sf::restart_add_offer_session(context.server());
    data.session_json = "null";
  }
  // The id the answers go under; none beside a confirmation (a reload of a later step while
  // the published answer was out).
  if (!published || data.step == 1) data.session_id = context.server().response().add_offer_session_id;
  // When the call fails the list stays empty: the view shows a group without pills and the browser
  // gets null.
  if (data.step == 2) {
    sf::PostTypesArgs args{std::string(context.language().id)};
    auto types = co_await sf::post_types(context.server(), std::move(args));
    if (types) data.post_types = std::move(*types);
  }
  co_return data;
}

void post_page(html::Writer& w, const PageContext& context, const PostPageData& data) {
  w.raw(R"(<script type="application/json" data-zv-island="post-session">)");
  w.json_in_script(data.session_json);
  w.raw(R"(</script><script type="application/json" data-zv-island="post-session-id">)");
  sf::JsonWriter id(64);
  sf::write_json(id, data.session_id);
  auto id_json = std::move(id).finish();
  w.json_in_script(id_json ? *id_json : std::string("null"));
  w.raw(R"(</script><script type="application/json" data-zv-island="post-location">null</script>)");
  // The browser's map needs the tile template whichever step the page was first loaded on.
  sf::JsonWriter settings(128);
  settings.begin_object();
  settings.key("map_tile_url_template");
  settings.string(context.assets().map_tile_url_template);
  settings.end_object();
  auto settings_json = std::move(settings).finish();
  w.raw(R"(<script type="application/json" data-zv-island="post-settings">)");
  w.json_in_script(settings_json ? *settings_json : std::string("null"));
  sf::JsonWriter types(256);
  sf::write_json(types, data.post_types);
  auto types_json = std::move(types).finish();
  w.raw(R"(</script><script type="application/json" data-zv-island="post-types">)");
  w.json_in_script(types_json ? *types_json : std::string("null"));
  // The marker stands directly before the wizard's root element, with nothing in between.
  w.raw(R"(</script><!--zv-post-->)");
  post_page_layout(w, context, data);
}

}  // namespace zv::front::post
