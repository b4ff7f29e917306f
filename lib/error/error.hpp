#pragma once
// Type-erased errors: a display text, a debug form and an optional cause chain.
// Module error types derive from ErrorObject so any of them can be boxed into another
// (a repository error inside AppError::RepositoryError, a driver error inside a repository error).

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace zv {

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string display() const = 0;
  // Structural form: `Name { field: value, ... }` with texts quoted.
  virtual std::string debug() const = 0;
  virtual std::shared_ptr<const ErrorObject> cause() const { return nullptr; }
};
using ErrorPtr = std::shared_ptr<const ErrorObject>;

// A plain error with a message, a debug name and an optional cause.
class SimpleError final : public ErrorObject {
 public:
  SimpleError(std::string name, std::string message, ErrorPtr cause = nullptr)
      : name_(std::move(name)), message_(std::move(message)), cause_(std::move(cause)) {}
  std::string display() const override { return message_; }
  std::string debug() const override;
  ErrorPtr cause() const override { return cause_; }

 private:
  std::string name_;
  std::string message_;
  ErrorPtr cause_;
};

ErrorPtr make_error(std::string name, std::string message, ErrorPtr cause = nullptr);

// "outer: cause: cause of cause".
std::string error_chain(const ErrorObject& error);

// "src/x.cpp:12:5".
std::string location_text(const std::source_location& location);
// `Location { file: "src/x.cpp", line: 12, column: 5 }`.
std::string location_debug(const std::source_location& location);
// A text in debug form: quoted, with \" \\ \n \r \t \0, and \u{hex} for the other characters
// that do not print (controls, invisible format characters, combining marks).
std::string quote_debug(std::string_view text);

}  // namespace zv
