#pragma once
// The bodies of the twelve server functions: called by their HTTP handlers, and in place by
// views rendered on the server, with the same result or error value.

#include "src/server_functions/frame.hpp"
#include "src/server_functions/records.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zv::server_functions {

// The signed-in user's display name, or null.
FnResult<std::optional<std::string>> get_user(const RenderContext& context);
FnResult<std::optional<Hobby>> get_hobby(const RenderContext& context, GetHobbyArgs args);
FnResult<HobbyMatches> search_hobbies(const RenderContext& context, SearchArgs args);
FnResult<std::vector<ResolvedLocation>> search_geo(const RenderContext& context, SearchArgs args);
FnResult<ResolvedLocation> reverse_geo(const RenderContext& context, ReverseGeoArgs args);
FnResult<std::optional<WizardSession>> get_add_offer_session(const RenderContext& context, GetAddOfferSessionArgs args);
// The id the answer went under (a new one when the page started a post).
FnResult<std::string> accept(const RenderContext& context, AcceptArgs args);
FnResult<std::vector<RootListingSummary>> search_parent_listings(const RenderContext& context,
                                                                 SearchParentListingsArgs args);
FnResult<std::vector<UserHobbyTagSummary>> search_user_hobby_tags(const RenderContext& context,
                                                                  SearchUserHobbyTagsArgs args);
FnResult<std::vector<PostTypeSummary>> post_types(const RenderContext& context, PostTypesArgs args);
// Reads the multipart body of `request` after its log line; without a request (in place)
// there is no body to read and the call fails with "Multipart payload is missing".
// Both answer the session as it was published, by this call or an earlier one.
FnResult<SubmitOutcome> submit(const RenderContext& context, http::Request* request);
FnResult<SubmitOutcome> submit_without_image(const RenderContext& context, SubmitArgs args);

}  // namespace zv::server_functions
