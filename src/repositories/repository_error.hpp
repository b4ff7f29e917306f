#pragma once
// Repository errors: one type per repository, each a closed set of variants that name what
// failed, carry the cause (`source`) or a text (`message`) and the location that raised it.
// Display texts are fixed; the debug form is `Variant { field: value, ... }`.

#include "lib/error/error.hpp"
#include "src/db/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <variant>

namespace zv::repo {

using Loc = std::source_location;

namespace variant {

// A variant with a source error, e.g. `DatabaseError { source: ..., location: ... }`.
struct SourceVariant {
  ErrorPtr source;
  Loc location;
  ErrorPtr cause() const { return source; }
  std::string debug_as(std::string_view name) const;
};

struct MessageVariant {
  std::string message;
  Loc location;
  ErrorPtr cause() const { return nullptr; }
  std::string debug_as(std::string_view name) const;
};

struct DatabaseError : SourceVariant {
  static constexpr std::string_view kName = "DatabaseError";
  std::string display() const;  // "Database error: {}"
};
struct DatabasePoolError : SourceVariant {
  static constexpr std::string_view kName = "DatabasePoolError";
  std::string display() const;  // "Database pool error: {}"
};
struct DecodeError : SourceVariant {
  static constexpr std::string_view kName = "DecodeError";
  std::string display() const;  // "Decode error: {}"
};
// The JSON writer failed on a value (the session store).
struct SerializationError : SourceVariant {
  static constexpr std::string_view kName = "SerializationError";
  std::string display() const;  // "Serialization error: {}"
};
// The JSON writer failed on a job's payload or trace carrier; carries a message.
struct SerializationMessage : MessageVariant {
  static constexpr std::string_view kName = "SerializationError";
  std::string display() const;  // "Serialization error: {}"
};
struct InvalidUserHobbyTag : MessageVariant {
  static constexpr std::string_view kName = "InvalidUserHobbyTag";
  std::string display() const;  // "Invalid user hobby tag: {}"
};
struct H3ErrorInvalidLatLng : SourceVariant {
  static constexpr std::string_view kName = "H3ErrorInvalidLatLng";
  std::string display() const;  // "H3 error: {}"
};
struct H3ErrorInvalidCoordinateRange {
  static constexpr std::string_view kName = "H3ErrorInvalidCoordinateRange";
  Loc location;
  std::string display() const;
  ErrorPtr cause() const { return nullptr; }
  std::string debug_as(std::string_view name) const;
};
struct UuidParseError : SourceVariant {
  static constexpr std::string_view kName = "UuidParseError";
  std::string display() const;  // "UUID parse error: {}"
};

}  // namespace variant

// Tag names the repository; Variants lists its variants in declaration order.
template <typename Tag, typename... Variants>
class RepositoryError final : public ErrorObject {
 public:
  using Value = std::variant<Variants...>;

  template <typename V>
    requires(std::is_same_v<V, Variants> || ...)
  RepositoryError(V v) : value_(std::move(v)) {}  // NOLINT: a variant converts implicitly

  static RepositoryError database(db::DbError e, Loc l = Loc::current())
    requires(std::is_same_v<variant::DatabaseError, Variants> || ...)
  {
    return variant::DatabaseError{{std::make_shared<db::DbError>(std::move(e)), l}};
  }
  static RepositoryError pool(db::PoolError e, Loc l = Loc::current())
    requires(std::is_same_v<variant::DatabasePoolError, Variants> || ...)
  {
    return variant::DatabasePoolError{{std::make_shared<db::PoolError>(std::move(e)), l}};
  }

  const Value& value() const { return value_; }
  template <typename V>
  bool is() const { return std::holds_alternative<V>(value_); }
  // A statement refused by a unique constraint: usually a concurrent insert of the same row.
  bool is_unique_violation() const
    requires(std::is_same_v<variant::DatabaseError, Variants> || ...)
  {
    const auto* database = get<variant::DatabaseError>();
    const auto* cause = database ? dynamic_cast<const db::DbError*>(database->source.get()) : nullptr;
    return cause && cause->is_unique_violation();
  }
  template <typename V>
  const V* get() const { return std::get_if<V>(&value_); }
  const Loc& location() const {
    return std::visit([](const auto& v) -> const Loc& { return v.location; }, value_);
  }

  std::string display() const override {
    return std::visit([](const auto& v) { return v.display(); }, value_);
  }
  std::string debug() const override {
    return std::visit([](const auto& v) { return v.debug_as(std::decay_t<decltype(v)>::kName); }, value_);
  }
  ErrorPtr cause() const override {
    return std::visit([](const auto& v) { return v.cause(); }, value_);
  }

 private:
  Value value_;
};

// The seven repositories whose failures are only the two common ones.
template <typename Tag>
using CommonRepositoryError = RepositoryError<Tag, variant::DatabaseError, variant::DatabasePoolError>;

struct AdminSessionRepositoryTag {};
struct CountryRepositoryTag {};
struct PostTypeRepositoryTag {};
struct HobbyRepositoryTag {};
struct HobbyTranslationRepositoryTag {};
struct TranslationProviderRepositoryTag {};
struct UserRepositoryTag {};
struct AddOfferSessionRepositoryTag {};
struct JobsRepositoryTag {};
struct UserHobbyTagRepositoryTag {};
struct NonCommercialRepositoryTag {};
struct ModerationFailedRepositoryTag {};

using AdminSessionRepositoryError = CommonRepositoryError<AdminSessionRepositoryTag>;
using CountryRepositoryError = CommonRepositoryError<CountryRepositoryTag>;
using PostTypeRepositoryError = CommonRepositoryError<PostTypeRepositoryTag>;
using HobbyRepositoryError = CommonRepositoryError<HobbyRepositoryTag>;
using HobbyTranslationRepositoryError = CommonRepositoryError<HobbyTranslationRepositoryTag>;
using TranslationProviderRepositoryError = CommonRepositoryError<TranslationProviderRepositoryTag>;
using UserRepositoryError = CommonRepositoryError<UserRepositoryTag>;

using AddOfferSessionRepositoryError =
    RepositoryError<AddOfferSessionRepositoryTag, variant::DatabaseError, variant::DatabasePoolError,
                    variant::DecodeError, variant::SerializationError>;
using JobsRepositoryError = RepositoryError<JobsRepositoryTag, variant::DatabaseError, variant::DatabasePoolError,
                                            variant::SerializationMessage>;
using UserHobbyTagRepositoryError =
    RepositoryError<UserHobbyTagRepositoryTag, variant::DatabaseError, variant::DatabasePoolError,
                    variant::InvalidUserHobbyTag>;
using NonCommercialRepositoryError =
    RepositoryError<NonCommercialRepositoryTag, variant::DatabaseError, variant::H3ErrorInvalidLatLng,
                    variant::H3ErrorInvalidCoordinateRange, variant::DatabasePoolError>;
using ModerationFailedRepositoryError =
    RepositoryError<ModerationFailedRepositoryTag, variant::DatabaseError, variant::DatabasePoolError,
                    variant::UuidParseError>;

// What a repository operation hands back: its value or its error, once awaited.
template <typename T, typename E>
using RepoResult = boost::asio::awaitable<std::expected<T, E>>;

// A plain error whose display text is the given text (a JSON reader's or writer's message).
ErrorPtr text_error(std::string name, std::string text);

// Boxed for callers that collect errors of several kinds.
template <typename E>
  requires std::is_base_of_v<ErrorObject, E>
ErrorPtr boxed(E e) {
  return std::make_shared<E>(std::move(e));
}

}  // namespace zv::repo
