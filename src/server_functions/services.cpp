/*
 * Turns the state pointer a render context carries into a reference, or into a std::logic_error
 * when it is null. services() passes its own caller on, so the error names the line that asked,
 * not this one.
 */
#include "src/server_functions/services.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace zv::server_functions {

namespace {

[[noreturn]] void missing_context(std::source_location caller) {
  throw std::logic_error(fmt::format("{}:{}:{} expected context of type {} to be present", caller.file_name(),
                                     caller.line(), caller.column(), "common::contracts::services::Services"));
}

}  // namespace

const AppState& RenderContext::app_state(std::source_location caller) const {
  if (app_state_ == nullptr) missing_context(caller);
  return *app_state_;
}

const Services& RenderContext::services(std::source_location caller) const { return app_state(caller).services; }

}  // namespace zv::server_functions
