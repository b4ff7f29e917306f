#pragma once
// Language negotiation by filtering: every available locale that serves one of the
// requested languages, best matches first.

#include "lib/langid/langid.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace zv::fluent {

// Indexes into `available`. For each requested identifier (one without a language is
// skipped), in this order: equal identifiers; available ones that are a range of it (en
// serves en-US); ranges of its likely full form (en -> en-Latn-US serves en-US); the same
// without variants, then without region, where its own missing parts match anything.
// Each available locale appears at most once.
std::vector<std::size_t> negotiate_languages(std::span<const langid::LanguageIdentifier> requested,
                                             std::span<const langid::LanguageIdentifier> available);

}  // namespace zv::fluent
