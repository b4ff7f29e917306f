#pragma once
// The last task of both graphs: the post becomes one listing with its H3 cells and tag links,
// in one transaction. The listing id is derived from the job id, so a job run again meets
// its own listing and ends as if it had succeeded.

#include "lib/task_graph/task_graph.hpp"
#include "src/db/pool.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace zv::pipeline {

// uuid v5 over the OID namespace of the job id's exact bytes.
db::Uuid listing_id_for_job(std::string_view job_id);

// Both ends trimmed of Unicode white space, then sanitised like every text the wizard saves.
std::string clean_tag_name(std::string_view name);
// "name:" and the fully lower-cased name, or "id:" and the tag id.
std::string tag_reference_key(std::string_view new_tag_name);
std::string tag_reference_key(const db::Uuid& existing_tag_id);

class AddOfferTask final : public task_graph::Task {
 public:
  explicit AddOfferTask(db::PoolPtr pool) : pool_(std::move(pool)) {}
  std::string id() const override { return "add_offer"; }
  task_graph::TaskRun run(task_graph::ContextPtr context) const override;

 private:
  db::PoolPtr pool_;
};

}  // namespace zv::pipeline
