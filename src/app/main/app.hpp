#pragma once
// The process spine: start-up in its fixed order, serving, and the orderly shutdown.

#include <exception>
#include <expected>
#include <string>

#include "src/core/error/app_error.hpp"

namespace zv::app {

// A start-up step that cannot go on; main reports it as "fatal: <message>" and exits with 2.
struct FatalStartupError : std::exception {
  explicit FatalStartupError(std::string message) : message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

// Runs the whole life of the process on the calling thread. An AppError is what the
// translation-provider check or the pipeline assembly returned.
std::expected<void, AppError> run();

}  // namespace zv::app
