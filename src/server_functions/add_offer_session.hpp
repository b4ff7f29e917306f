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

// After a publication: the answer clears the cookie instead ("aos=; ...; Max-Age=0"), so the
// next wizard in that browser starts under a new id rather than the published one.
void end_add_offer_session(const RenderContext& context);

}  // namespace zv::server_functions
