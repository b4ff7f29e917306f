#pragma once
// The wizard session's id for the newer front end: the "aos" cookie of the current request,
// renewed on the answer.

#include "src/server_functions/services.hpp"

#include <string>

namespace zv::server_functions {

// The id in the request's "aos" cookie when it holds a UUID; otherwise a new random one, made
// once per request. Appends, once per request, the Set-Cookie "aos={id}; HttpOnly;
// SameSite=Lax; Path=/; Max-Age={ttl_minutes * 60}".
std::string add_offer_session_id(const RenderContext& context);

// The request's id was published: a new post goes under a new random id, whose cookie the
// answer carries instead of the published one's. Returns the new id.
std::string restart_add_offer_session(const RenderContext& context);

}  // namespace zv::server_functions
