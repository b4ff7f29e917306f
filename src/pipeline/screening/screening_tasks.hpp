#pragma once
// The full graph's screening tasks with their outside-service clients, created once at
// start-up: language detection, prompt-injection screening, prohibited-content moderation and
// offer-hobby relevance.

#include "lib/s3/client.hpp"
#include "src/core/config/app_config.hpp"
#include "src/core/error/app_error.hpp"
#include "src/db/pool.hpp"
#include "src/pipeline/assembly.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <memory>

namespace zv::pipeline {

struct ScreeningSetup {
  db::PoolPtr pool;                                // the second pool
  std::shared_ptr<const s3::Client> object_store;  // moderation reads the pictures with it
};

// Fills the four screening members of `tasks`.
std::expected<void, AppError> add_screening_tasks(OutsideServiceTasks& tasks, const config::AppConfig& config,
                                                  const ScreeningSetup& setup);

}  // namespace zv::pipeline
