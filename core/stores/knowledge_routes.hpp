// The knowledge and benchmark routes, and how their request records are read from JSON
// bodies.
#pragma once
#include "core/base/json_reader.hpp"
#include "core/http/route_types.hpp"
#include "core/stores/knowledge_store.hpp"

#include <memory>
#include <vector>

namespace hm {

const json::Record<EvidenceIngestRequest>& evidence_ingest_record();
const json::Record<EvidenceSearchRequest>& evidence_search_record();
const json::Record<BenchmarkRecordRequest>& benchmark_record_record();

// POST /v1/knowledge/ingest, POST /v1/knowledge/search, GET /v1/knowledge/stats,
// POST /v1/benchmark/record, GET /v1/benchmark/summary.
std::vector<http::Route> knowledge_routes(std::shared_ptr<LocalKnowledgeStore> store);

}  // namespace hm
