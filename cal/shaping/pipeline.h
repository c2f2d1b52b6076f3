// The pipeline stages that follow a statement (ORDER BY, LIMIT, OFFSET,
// FIRST, COUNT, SUBJECTS, OBJECTS, HASHES, GROUP BY, aggregates, PROJECT,
// SELECT, WHERE), run in written order over the statement's answer, and the
// check of the field names they use. A stage that cannot act on the answer
// is skipped with CAL-W016; the pipeline itself never fails. Pure.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cal/ast.h"
#include "cal/errors.h"
#include "cal/payload/payload.h"
#include "common/result.h"

namespace ombry_cal::shaping {

struct PipelineOutput {
  CalResultPayload payload;
  std::optional<std::vector<std::string>> group_fields;
};

PipelineOutput apply_pipeline(CalResultPayload payload, const std::vector<PipelineStage>& stages,
                              std::uint64_t max_limit, std::vector<std::string>& warnings);

// "ORDER BY confidence DESC", "LIMIT 5", "SUM amount", "WHERE (post-pipeline)".
std::string pipeline_stage_name(const PipelineStage& stage);

// The grain kind of a RECALL by index (0 fact .. 12 trigger), none for all.
ombry::Result<void, CalError> validate_pipeline_fields(const std::vector<PipelineStage>& stages,
                                                       std::optional<std::size_t> kind);
std::optional<std::string> suggest_field(std::string_view name, std::optional<std::size_t> kind);

// The registry's plural ("facts") and kind-specific fields by kind index.
std::string_view kind_plural(std::size_t kind);
const std::vector<std::string>& kind_fields(std::size_t kind);
// The 30 names every kind accepts in pipeline stages.
bool is_common_field(std::string_view name);

}  // namespace ombry_cal::shaping
