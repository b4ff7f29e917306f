#include "lib/fluent/negotiate.hpp"

#include <unicode/locid.h>

namespace zv::fluent {
namespace {

using langid::LanguageIdentifier;

// `a` and `b` agree part by part; a missing part of a side marked as a range matches
// anything. Languages must always be equal.
bool matches(const LanguageIdentifier& a, const LanguageIdentifier& b, bool a_range, bool b_range) {
  auto part = [&](const auto& x, const auto& y) {
    return (a_range && x.empty()) || (b_range && y.empty()) || x == y;
  };
  return a.language == b.language && part(a.script, b.script) && part(a.region, b.region) &&
         part(a.variants, b.variants);
}

// Adds the likely script and region (CLDR data through ICU); false when nothing is known.
bool add_likely_subtags(LanguageIdentifier& id) {
  LanguageIdentifier bare = id;
  bare.variants.clear();
  icu::Locale loc(bare.to_string().c_str());
  UErrorCode status = U_ZERO_ERROR;
  loc.addLikelySubtags(status);
  if (U_FAILURE(status) || loc.isBogus() || id.language != loc.getLanguage()) return false;
  id.script = loc.getScript();
  id.region = loc.getCountry();
  return true;
}

}  // namespace

std::vector<std::size_t> negotiate_languages(std::span<const LanguageIdentifier> requested,
                                             std::span<const LanguageIdentifier> available) {
  std::vector<std::size_t> out;
  std::vector<bool> taken(available.size(), false);
  auto take_all = [&](const LanguageIdentifier& req, bool avail_range, bool req_range) {
    for (std::size_t i = 0; i < available.size(); ++i) {
      if (!taken[i] && matches(available[i], req, avail_range, req_range)) {
        taken[i] = true;
        out.push_back(i);
      }
    }
  };
  // Every match needs an equal language: once none of that language is left, the
  // remaining (costlier) steps cannot add anything.
  auto any_left = [&](const LanguageIdentifier& req) {
    for (std::size_t i = 0; i < available.size(); ++i)
      if (!taken[i] && available[i].language == req.language) return true;
    return false;
  };
  for (const auto& original : requested) {
    if (!original.has_language()) continue;
    LanguageIdentifier req = original;
    take_all(req, false, false);
    take_all(req, true, false);
    if (!any_left(req)) continue;
    if (add_likely_subtags(req)) take_all(req, true, false);
    req.variants.clear();
    take_all(req, true, true);
    req.region.clear();
    if (add_likely_subtags(req)) take_all(req, true, false);
    req.region.clear();
    take_all(req, true, true);
  }
  return out;
}

}  // namespace zv::fluent
