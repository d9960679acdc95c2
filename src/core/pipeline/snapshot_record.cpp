/*
 * Turns a pipeline snapshot into JSON text and back, leaving the format to the record codecs.
 */
#include "core/pipeline/snapshot_record.h"

namespace qb::pipeline {

std::string encode_pipeline_snapshot(const PipelineSnapshotV1& snapshot) {
  return json::to_string(snapshot);
}

Result<PipelineSnapshotV1> decode_pipeline_snapshot(std::string_view text) {
  return json::read<PipelineSnapshotV1>(text);
}

}  // namespace qb::pipeline
