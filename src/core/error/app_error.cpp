/*
 * Turns one error value into three things: a display text, a debug text and an HTTP answer. The
 * display and debug functions each visit the variant held by the error and format the alternative
 * they find, calling the validation and form helpers for the parts those alternatives carry. The
 * answer function picks a status from the alternative, sends the display text to the client for
 * bad input, and for everything it does not single out logs the debug text and sends a fixed body.
 * Nothing here changes the error being formatted, so the calls can come in any order.
 */
#include "src/core/error/app_error.hpp"

#include "lib/log/log.hpp"

#include <fmt/format.h>

namespace zv {
namespace {

// Merges several lambdas into one callable, so that std::visit selects the lambda by the type of
// the alternative. A visit without a generic lambda stops compiling when the variant gains an
// alternative that no lambda accepts.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Deduction guide that lets the lambda types, which have no names to write out, be taken from the
// braces.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// A message, when present, replaces everything else, so code and params show up only without one.
// Code "required" with the param min = 1 and no message gives: Validation error: required [{"min":
// 1}]. Param values go in unquoted because they arrive already in debug form.
std::string failure_text(const ValidationFailure& f) {
  if (f.message) return *f.message;
  std::string params = "{";
  for (std::size_t i = 0; i < f.params.size(); ++i) {
    if (i) params += ", ";
    params += fmt::format("{}: {}", quote_debug(f.params[i].first), f.params[i].second);
  }
  params += "}";
  return fmt::format("Validation error: {} [{}]", f.code, params);
}

// Walks the tree depth first and appends one line per plain field, passing the path down as it
// goes. Nested structures and list items add no line of their own, so an empty one leaves no trace
// in the result.
void render(const ValidationErrors& errors, const std::string& path, std::vector<std::string>& lines) {
  for (const auto& [name, kind] : errors.fields) {
    // The root call passes an empty path, which keeps a leading dot off top-level names.
    std::string here = path.empty() ? name : path + "." + name;
    if (kind.nested) {
      render(*kind.nested, here, lines);
    } else if (!kind.list.empty()) {
      // The index is the map key, not a running count: a list "tags" holding just key 2 with a
      // failing "name" yields the path tags[2].name. Items come out in ascending index order.
      for (const auto& [index, item] : kind.list) render(item, fmt::format("{}[{}]", here, index), lines);
    } else {
      std::string line = here + ": ";
      for (std::size_t i = 0; i < kind.failures.size(); ++i) {
        if (i) line += ", ";
        line += failure_text(kind.failures[i]);
      }
      lines.push_back(std::move(line));
    }
  }
}

// Unlike failure_text, keeps code, message and params side by side, so a message never hides the
// code. A missing message prints as None and a present one as Some("...").
std::string failure_debug(const ValidationFailure& f) {
  std::string params = "{";
  for (std::size_t i = 0; i < f.params.size(); ++i) {
    if (i) params += ", ";
    params += fmt::format("{}: {}", quote_debug(f.params[i].first), f.params[i].second);
  }
  params += "}";
  return fmt::format("ValidationError {{ code: {}, message: {}, params: {} }}", quote_debug(f.code),
                     f.message ? fmt::format("Some({})", quote_debug(*f.message)) : "None", params);
}

// Gives the debug texts a visible None for a null pointer; the display texts put an empty string
// there instead.
std::string debug_or_none(const ErrorPtr& e) { return e ? e->debug() : "None"; }

}  // namespace

std::string_view geocode_error_name(GeocodeError e) {
  switch (e) {
    case GeocodeError::EmptyResponse: return "EmptyResponse";
    case GeocodeError::RequestFailed: return "RequestFailed";
    case GeocodeError::FailToParseJson: return "FailToParseJson";
  }
  // Reached only for a value outside the enumerators, for instance one made by a cast. With no
  // default label in the switch, compilers can warn when a new enumerator has no case.
  return "RequestFailed";
}

// Failures for the same field gather in one entry: adding "length" and then "chars" to "title"
// leaves one field with two failures, in that order. The search is linear, and a new name goes to
// the end, which keeps insertion order.
void ValidationErrors::add(std::string field, ValidationFailure failure) {
  for (auto& [name, kind] : fields) {
    if (name == field) {
      kind.failures.push_back(std::move(failure));
      return;
    }
  }
  ValidationErrorsKind kind;
  kind.failures.push_back(std::move(failure));
  // The name is moved only here, after the loop has finished comparing against it.
  fields.emplace_back(std::move(field), std::move(kind));
}

std::string ValidationErrors::text() const {
  std::vector<std::string> lines;
  render(*this, "", lines);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator goes before each line but the first, so the text has no trailing newline and
    // is empty when there are no lines.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Recurses through nested structures and list items using the same precedence as render: nested,
// then list, then failures. A single plain field gives ValidationErrors({"title": Field([...])}).
std::string ValidationErrors::debug() const {
  std::string out = "ValidationErrors({";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    const auto& [name, kind] = fields[i];
    out += quote_debug(name) + ": ";
    if (kind.nested) {
      out += "Struct(" + kind.nested->debug() + ")";
    } else if (!kind.list.empty()) {
      out += "List({";
      // A flag marks the first item because the key cannot: a list may well start at index 2.
      bool first = true;
      for (const auto& [index, item] : kind.list) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}: {}", index, item.debug());
      }
      out += "})";
    } else {
      out += "Field([";
      for (std::size_t j = 0; j < kind.failures.size(); ++j) {
        if (j) out += ", ";
        out += failure_debug(kind.failures[j]);
      }
      out += "])";
    }
  }
  return out + "})";
}

// Detail is left out for a wrong content type, prefixed for the two deserialization kinds and
// returned bare for an unreadable body.
std::string FormRejection::text() const {
  switch (kind) {
    case Kind::InvalidContentType:
      return "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
    case Kind::FailedToDeserializeQuery: return "Failed to deserialize form: " + detail;
    case Kind::FailedToDeserializeBody: return "Failed to deserialize form body: " + detail;
    case Kind::BodyUnreadable: return detail;
  }
  return detail;
}

std::string AppError::display() const {
  using namespace app_error;
  // All lambdas in one visit must return the same type, which is why the fixed texts are wrapped
  // in std::string instead of being returned as literals.
  return std::visit(
      overloaded{
          [](const GeoCodeError& e) { return fmt::format("GeoCode service error: {}", geocode_error_name(e.source)); },
          [](const NotFoundError&) { return std::string("Page not found"); },
          [](const ValidationError& e) { return fmt::format("Validation error: {}", e.source.text()); },
          [](const CustomValidationError& e) {
            return fmt::format("Validation error for field '{}': {}", e.field, e.message);
          },
          [](const FormRejected& e) { return fmt::format("Form error: {}", e.source.text()); },
          [](const RepositoryError& e) {
            // Shows the direct cause alone; deeper causes stay reachable through cause(). A null
            // pointer leaves the text ending after the colon and space.
            return fmt::format("Repository error: {}", e.repo_error ? e.repo_error->display() : "");
          },
          [](const UnexpectedError& e) { return fmt::format("Unexpected error at {}", location_text(e.location)); },
          [](const UnexpectedErrorWithMessage& e) {
            return fmt::format("Unexpected error at {}: {}", location_text(e.location), e.message);
          },
          [](const UnexpectedErrorWithError& e) {
            // The one alternative whose display text walks the whole chain of causes, as in
            // "outer: middle: inner".
            return fmt::format("Unexpected error at {}: {}", location_text(e.location),
                               e.source ? error_chain(*e.source) : "");
          },
          [](const EmptyLanguageEncountered&) { return std::string("Got empty language"); },
          [](const LanguagelayerApiError& e) { return fmt::format("Languagelayer API error: {}", e.message); },
          [](const LanguagelayerNoLanguageDetected&) { return std::string("Languagelayer: No language detected"); },
          [](const InstructionDetectionError& e) { return fmt::format("Instruction detection error: {}", e.message); },
          [](const ExternalApiError& e) {
            return fmt::format("External API '{}' error: {}", e.api_name, e.error_message);
          },
          [](const DatabaseError& e) { return fmt::format("Database error: {}", e.source ? e.source->display() : ""); },
          [](const DatabasePoolError& e) {
            return fmt::format("Database pool error: {}", e.source ? e.source->display() : "");
          },
          [](const DatabaseTlsBuildError& e) {
            return fmt::format("Failed to build TLS connector: {}", e.source ? e.source->display() : "");
          },
          [](const DatabasePoolCreateError& e) {
            return fmt::format("Failed to create database pool: {}", e.source ? e.source->display() : "");
          },
          [](const ConcurrentProcessing&) { return std::string("Concurrent processing error"); },
          [](const JsonError& e) { return fmt::format("JSON error: {}", e.source ? e.source->display() : ""); },
      },
      value_);
}

std::string AppError::debug() const {
  using namespace app_error;
  // Shared by the lambdas that capture by reference; those without a location to print capture
  // nothing.
  auto loc = [](const Loc& l) { return location_debug(l); };
  return std::visit(
      overloaded{
          [&](const GeoCodeError& e) {
            return fmt::format("GeoCodeError {{ source: {}, location: {} }}", geocode_error_name(e.source), loc(e.location));
          },
          [](const NotFoundError&) { return std::string("NotFoundError"); },
          [](const ValidationError& e) { return fmt::format("ValidationError {{ source: {} }}", e.source.debug()); },
          [](const CustomValidationError& e) {
            return fmt::format("CustomValidationError {{ field: {}, message: {} }}", quote_debug(e.field),
                               quote_debug(e.message));
          },
          [](const FormRejected& e) {
            // Prints the rejection's finished text in quotes, so its kind appears through the
            // wording and not as a field.
            return fmt::format("FormRejected {{ source: {} }}", quote_debug(e.source.text()));
          },
          [&](const RepositoryError& e) {
            return fmt::format("RepositoryError {{ repo_error: {}, location: {} }}", debug_or_none(e.repo_error),
                               loc(e.location));
          },
          [&](const UnexpectedError& e) { return fmt::format("UnexpectedError {{ location: {} }}", loc(e.location)); },
          [&](const UnexpectedErrorWithMessage& e) {
            return fmt::format("UnexpectedErrorWithMessage {{ message: {}, location: {} }}", quote_debug(e.message),
                               loc(e.location));
          },
          [&](const UnexpectedErrorWithError& e) {
            return fmt::format("UnexpectedErrorWithError {{ source: {}, location: {} }}", debug_or_none(e.source),
                               loc(e.location));
          },
          [&](const EmptyLanguageEncountered& e) {
            return fmt::format("EmptyLanguageEncountered {{ location: {} }}", loc(e.location));
          },
          [&](const LanguagelayerApiError& e) {
            return fmt::format("LanguagelayerApiError {{ message: {}, location: {} }}", quote_debug(e.message),
                               loc(e.location));
          },
          [&](const LanguagelayerNoLanguageDetected& e) {
            // The message is visible here but not in display(), which gives a fixed sentence for
            // this alternative.
            return fmt::format("LanguagelayerNoLanguageDetected {{ message: {}, location: {} }}",
                               quote_debug(e.message), loc(e.location));
          },
          [&](const InstructionDetectionError& e) {
            return fmt::format("InstructionDetectionError {{ message: {}, location: {} }}", quote_debug(e.message),
                               loc(e.location));
          },
          [&](const ExternalApiError& e) {
            return fmt::format("ExternalApiError {{ api_name: {}, error_message: {}, location: {} }}",
                               quote_debug(e.api_name), quote_debug(e.error_message), loc(e.location));
          },
          [&](const DatabaseError& e) {
            return fmt::format("DatabaseError {{ source: {}, location: {} }}", debug_or_none(e.source), loc(e.location));
          },
          [&](const DatabasePoolError& e) {
            return fmt::format("DatabasePoolError {{ source: {}, location: {} }}", debug_or_none(e.source),
                               loc(e.location));
          },
          [&](const DatabaseTlsBuildError& e) {
            return fmt::format("DatabaseTlsBuildError {{ source: {}, location: {} }}", debug_or_none(e.source),
                               loc(e.location));
          },
          [&](const DatabasePoolCreateError& e) {
            return fmt::format("DatabasePoolCreateError {{ source: {}, location: {} }}", debug_or_none(e.source),
                               loc(e.location));
          },
          [&](const ConcurrentProcessing& e) {
            return fmt::format("ConcurrentProcessing {{ location: {} }}", loc(e.location));
          },
          [&](const JsonError& e) {
            return fmt::format("JsonError {{ source: {}, location: {} }}", debug_or_none(e.source), loc(e.location));
          },
      },
      value_);
}

ErrorPtr AppError::cause() const {
  using namespace app_error;
  // The generic lambda answers null for alternatives without a stored cause; the specific ones win
  // because a non-template overload is preferred on an equal match. A new alternative that carries
  // a cause needs its own lambda here, since the generic one would accept it and return null
  // without a compile error.
  return std::visit(overloaded{
                        [](const RepositoryError& e) { return e.repo_error; },
                        [](const UnexpectedErrorWithError& e) { return e.source; },
                        [](const DatabaseError& e) { return e.source; },
                        [](const DatabasePoolError& e) { return e.source; },
                        [](const DatabaseTlsBuildError& e) { return e.source; },
                        [](const DatabasePoolCreateError& e) { return e.source; },
                        [](const JsonError& e) { return e.source; },
                        [](const auto&) { return ErrorPtr{}; },
                    },
                    value_);
}

std::string app_error_to_string(const AppError& e) { return e.display(); }
std::string app_error_debug(const AppError& e) { return e.debug(); }

// Tests the client-side alternatives first and treats whatever is left as a server error, so a new
// alternative answers 500 and is logged until it gets a branch of its own.
ErrorAnswer app_error_answer(const AppError& e) {
  constexpr const char* kPlain = "text/plain; charset=utf-8";
  // Uses its own body text, which differs from the display text "Page not found".
  if (e.is<app_error::NotFoundError>()) return {404, kPlain, "Not Found"};
  // The client receives the display text here, so anything added to the display of these
  // alternatives also reaches the client.
  if (e.is<app_error::ValidationError>() || e.is<app_error::FormRejected>()) return {400, kPlain, e.display()};
  if (e.is<app_error::CustomValidationError>()) return {422, kPlain, e.display()};
  // Checking the level first avoids building the debug text when nothing would record it. The
  // answer below does not depend on the outcome.
  if (log::enabled(log::Level::error, "server::apperror")) {
    log::error("server::apperror", "Unhandled error: {}", e.debug());
  }
  // The body is fixed so that causes, messages and source locations stay in the log and do not
  // reach the client.
  return {500, kPlain, "Internal Server Error"};
}

}  // namespace zv
