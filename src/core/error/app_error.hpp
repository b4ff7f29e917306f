/*
 * Defines a closed set of failures as a variant wrapped in an error object, along with the
 * validation and form data some of them carry. Code that fails calls a static factory, which
 * stores the payload and, for most alternatives, the place of the call. The finished error can
 * then be asked for its text, its debug form or its cause, tested for one alternative, or turned
 * into a status, content type and body for the HTTP layer. Causes are held by shared pointer, so
 * copying an error shares them.
 */
#pragma once
// The server's one HTTP-facing error type and its mapping to answers.

#include "lib/error/error.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

namespace zv {

// How a geocoding call failed; its display text is the name itself.
enum class GeocodeError : std::uint8_t { EmptyResponse = 0, RequestFailed = 1, FailToParseJson = 2 };
// The view refers to a string literal, so it stays valid for the whole run.
std::string_view geocode_error_name(GeocodeError e);

// Field-validation failures: per field either a list of failures, a nested structure, or a
// list of structures by index. Fields keep insertion order.
struct ValidationFailure {
  // Shown in the display text only when message is empty; the debug text includes it in either
  // case.
  std::string code;
  std::optional<std::string> message;
  // Printed in insertion order, without sorting or removing repeated names. A text value must
  // bring its own quotes, while a number such as 1 is stored bare.
  std::vector<std::pair<std::string, std::string>> params;  // name -> value already in debug form
};
// Declared ahead because the two structures contain each other.
struct ValidationErrors;
// One field's content, in one of three shapes with no tag to say which. Readers test nested first,
// then list, and fall back to failures, so code that fills a kind sets just one of them.
struct ValidationErrorsKind {
  std::vector<ValidationFailure> failures;                  // when a plain field
  // Copies of the errors share this structure, whereas list items are copied in full. Null means
  // the field is not a structure.
  std::shared_ptr<ValidationErrors> nested;                 // when a structure
  std::map<std::size_t, ValidationErrors> list;             // when a list of structures
};
struct ValidationErrors {
  // A vector of pairs, not a map, because a map would sort the names and change the order of the
  // output lines.
  std::vector<std::pair<std::string, ValidationErrorsKind>> fields;

  void add(std::string field, ValidationFailure failure);
  // Looks at the top level only: a field that holds an empty nested structure still counts as
  // content.
  bool empty() const { return fields.empty(); }
  // Lines "field: text, text", nested fields under "parent.child" and "parent[0].child".
  std::string text() const;
  // One line that keeps codes, params and the shape of each field, meant for logs and not for
  // clients.
  std::string debug() const;
};

// The form reader's rejection.
struct FormRejection {
  enum class Kind { InvalidContentType, FailedToDeserializeQuery, FailedToDeserializeBody, BodyUnreadable };
  // Decides whether detail is used at all; with InvalidContentType the text is fixed and detail
  // may stay empty.
  Kind kind;
  std::string detail;  // the reader's error, or the HTTP server's text for an unreadable body
  std::string text() const;
};

namespace app_error {
using Loc = std::source_location;
// Payloads are plain aggregates filled by position, so the order of their members matters to the
// factories below. NotFoundError, ValidationError, CustomValidationError and FormRejected carry no
// location; they are also the ones answered with a 4xx status, while those with a location are
// logged and answered with 500.
struct GeoCodeError { GeocodeError source; Loc location; };
struct NotFoundError {};
struct ValidationError { ValidationErrors source; };
struct CustomValidationError { std::string field; std::string message; };
struct FormRejected { FormRejection source; };
struct RepositoryError { ErrorPtr repo_error; Loc location; };
struct UnexpectedError { Loc location; };
struct UnexpectedErrorWithMessage { std::string message; Loc location; };
struct UnexpectedErrorWithError { ErrorPtr source; Loc location; };
struct EmptyLanguageEncountered { Loc location; };
struct LanguagelayerApiError { std::string message; Loc location; };
// The message appears in the debug text alone; the display text leaves it out.
struct LanguagelayerNoLanguageDetected { std::string message; Loc location; };
struct InstructionDetectionError { std::string message; Loc location; };
struct ExternalApiError { std::string api_name; std::string error_message; Loc location; };
struct DatabaseError { ErrorPtr source; Loc location; };
struct DatabasePoolError { ErrorPtr source; Loc location; };
struct DatabaseTlsBuildError { ErrorPtr source; Loc location; };
struct DatabasePoolCreateError { ErrorPtr source; Loc location; };
struct ConcurrentProcessing { Loc location; };
struct JsonError { ErrorPtr source; Loc location; };
}  // namespace app_error

// Holds exactly one of the alternatives and can itself serve as another error's cause, being an
// ErrorObject. Adding an alternative means extending Variant, display() and debug(), and checking
// cause() and app_error_answer(), which both have a fallback that compiles without the change.
class AppError final : public ErrorObject {
 public:
  using Loc = std::source_location;
  using Variant = std::variant<app_error::GeoCodeError, app_error::NotFoundError, app_error::ValidationError,
                               app_error::CustomValidationError, app_error::FormRejected,
                               app_error::RepositoryError, app_error::UnexpectedError,
                               app_error::UnexpectedErrorWithMessage, app_error::UnexpectedErrorWithError,
                               app_error::EmptyLanguageEncountered, app_error::LanguagelayerApiError,
                               app_error::LanguagelayerNoLanguageDetected, app_error::InstructionDetectionError,
                               app_error::ExternalApiError, app_error::DatabaseError, app_error::DatabasePoolError,
                               app_error::DatabaseTlsBuildError, app_error::DatabasePoolCreateError,
                               app_error::ConcurrentProcessing, app_error::JsonError>;

  // Lets a factory return a bare payload and have it converted. The constraint keeps types the
  // variant cannot hold out of overload resolution.
  template <typename V>
    requires std::is_constructible_v<Variant, V>
  AppError(V v) : value_(std::move(v)) {}  // NOLINT: variants convert implicitly

  // Constructors that record their caller's location.
  static AppError geocode(GeocodeError e, Loc l = Loc::current()) { return app_error::GeoCodeError{e, l}; }
  // Takes no location, like the other client-side factories, as these errors are not logged by
  // app_error_answer.
  static AppError not_found() { return app_error::NotFoundError{}; }
  static AppError validation(ValidationErrors e) { return app_error::ValidationError{std::move(e)}; }
  static AppError custom_validation(std::string field, std::string message) {
    return app_error::CustomValidationError{std::move(field), std::move(message)};
  }
  static AppError form_rejected(FormRejection r) { return app_error::FormRejected{std::move(r)}; }
  // The default argument is evaluated where the call is written, so the location is the caller's.
  // A helper that wraps such a factory records its own line unless it takes a Loc and passes it
  // on.
  static AppError repository(ErrorPtr e, Loc l = Loc::current()) { return app_error::RepositoryError{std::move(e), l}; }
  // Accepts a concrete error by value and moves it to the heap as a shared cause. The constraint
  // leaves pointers to the overload above, because a shared pointer does not derive from
  // ErrorObject.
  template <typename E>
    requires std::is_base_of_v<ErrorObject, E>
  static AppError repository(E e, Loc l = Loc::current()) {
    return app_error::RepositoryError{std::make_shared<E>(std::move(e)), l};
  }
  static AppError unexpected(Loc l = Loc::current()) { return app_error::UnexpectedError{l}; }
  // Chooses a different alternative from the overload without text: the message becomes part of
  // both the display and the debug form.
  static AppError unexpected(std::string message, Loc l = Loc::current()) {
    return app_error::UnexpectedErrorWithMessage{std::move(message), l};
  }
  // Named apart from unexpected() and meant for a cause; its display text lists the full chain of
  // causes.
  static AppError unexpected_error(ErrorPtr e, Loc l = Loc::current()) {
    return app_error::UnexpectedErrorWithError{std::move(e), l};
  }
  static AppError empty_language(Loc l = Loc::current()) { return app_error::EmptyLanguageEncountered{l}; }
  static AppError languagelayer_api(std::string m, Loc l = Loc::current()) {
    return app_error::LanguagelayerApiError{std::move(m), l};
  }
  static AppError languagelayer_no_language(std::string m, Loc l = Loc::current()) {
    return app_error::LanguagelayerNoLanguageDetected{std::move(m), l};
  }
  static AppError instruction_detection(std::string m, Loc l = Loc::current()) {
    return app_error::InstructionDetectionError{std::move(m), l};
  }
  static AppError external_api(std::string api, std::string m, Loc l = Loc::current()) {
    return app_error::ExternalApiError{std::move(api), std::move(m), l};
  }
  static AppError database(ErrorPtr e, Loc l = Loc::current()) { return app_error::DatabaseError{std::move(e), l}; }
  static AppError database_pool(ErrorPtr e, Loc l = Loc::current()) {
    return app_error::DatabasePoolError{std::move(e), l};
  }
  static AppError database_tls_build(ErrorPtr e, Loc l = Loc::current()) {
    return app_error::DatabaseTlsBuildError{std::move(e), l};
  }
  static AppError database_pool_create(ErrorPtr e, Loc l = Loc::current()) {
    return app_error::DatabasePoolCreateError{std::move(e), l};
  }
  static AppError concurrent_processing(Loc l = Loc::current()) { return app_error::ConcurrentProcessing{l}; }
  static AppError json(ErrorPtr e, Loc l = Loc::current()) { return app_error::JsonError{std::move(e), l}; }
  // Wraps plain text in an error object, so cause() returns an object here just as it does for a
  // JSON error built from a pointer.
  static AppError json(std::string what, Loc l = Loc::current()) {
    return app_error::JsonError{make_error("Error", std::move(what)), l};
  }

  const Variant& value() const { return value_; }
  template <typename V>
  bool is() const { return std::holds_alternative<V>(value_); }
  // Returns null when another alternative is held. The pointer refers into this error and must not
  // outlive it.
  template <typename V>
  const V* get() const { return std::get_if<V>(&value_); }
  // Zero-based position in the Variant list, so GeoCodeError is 0 and NotFoundError 1; reordering
  // the list changes these numbers.
  std::size_t index() const { return value_.index(); }

  std::string display() const override;
  std::string debug() const override;
  ErrorPtr cause() const override;

 private:
  Variant value_;
};

std::string app_error_to_string(const AppError& e);
std::string app_error_debug(const AppError& e);

// The answer an error turns into, independent of the HTTP library: status, the
// "text/plain; charset=utf-8" content type and the body. Server errors log
// "Unhandled error: {}" (target "server::apperror") with the debug form first.
struct ErrorAnswer {
  unsigned status;
  std::string content_type;
  std::string body;
};
// Has a side effect: each call for a server error can write a log record, so calling it twice for
// one failure logs it twice.
ErrorAnswer app_error_answer(const AppError& e);

}  // namespace zv
