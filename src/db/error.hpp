#pragma once
// The database client's error and the pool's error. Repositories wrap them as their
// DatabaseError / DatabasePoolError; the texts here are what follows "Database error: ".

#include "lib/error/error.hpp"

#include <memory>
#include <string>

namespace zv::db {

class DbError final : public ErrorObject {
 public:
  enum class Kind {
    Connect,    // a new connection could not be made
    Closed,     // the connection is broken or was closed
    Server,     // the server answered with an error (sqlstate set)
    RowCount,   // one/opt got an unexpected number of rows
    Column,     // a result column could not be read as the declared type
    Parameter,  // a parameter could not be encoded for the placeholder's type
    Protocol,   // anything else the client could not make sense of
  };

  DbError(Kind kind, std::string message, std::string sqlstate = {})
      : kind_(kind), message_(std::move(message)), sqlstate_(std::move(sqlstate)) {}

  // "query returned an unexpected number of rows".
  static DbError row_count();
  // "error deserializing column {index}: {reason}"; index counts from 0.
  static DbError column(int index, std::string_view reason);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Five-character SQLSTATE of a server error, empty otherwise.
  const std::string& sqlstate() const { return sqlstate_; }
  bool is_unique_violation() const { return sqlstate_ == "23505"; }

  std::string display() const override { return message_; }
  std::string debug() const override;

 private:
  Kind kind_;
  std::string message_;
  std::string sqlstate_;
};

// The pool could not hand out a connection; the cause is the client's connect error.
class PoolError final : public ErrorObject {
 public:
  explicit PoolError(DbError cause) : cause_(std::make_shared<DbError>(std::move(cause))) {}
  std::string display() const override;  // "error creating a database connection: {cause}"
  std::string debug() const override;
  ErrorPtr cause() const override { return cause_; }
  const DbError& connect_error() const { return *cause_; }

 private:
  std::shared_ptr<const DbError> cause_;
};

}  // namespace zv::db
