#include "core/runtime/model_catalog.hpp"

#include "core/base/json_reader.hpp"

#include <algorithm>
#include <cctype>

namespace hm {

namespace {

constexpr std::string_view kEmbeddedCatalog =
#include "core/runtime/model_catalog.inc"
    ;

// A required member holding a nested record.
template <class T, class M>
json::Field<T> record_field(std::string_view name, M T::*member, const json::Record<M>& nested) {
  json::Field<T> f;
  f.name = name;
  f.presence = json::Presence::required;
  f.read = [member, &nested](json::Reader& r, T& out) { return r.read_record(out.*member, nested); };
  return f;
}

const json::Record<StorageEngineConfig>& storage_engine_record() {
  using S = StorageEngineConfig;
  static const json::Record<S> r{"StorageEngineConfig",
                                 {json::field("cloud", &S::cloud), json::field("localMetadata", &S::local_metadata),
                                  json::field("localVector", &S::local_vector)}};
  return r;
}

const json::Record<ModelIdentity>& identity_record() {
  using I = ModelIdentity;
  static const json::Record<I> r{
      "ModelIdentity",
      {json::field("id", &I::id), json::field("displayName", &I::display_name), json::field("version", &I::version),
       json::field("source", &I::source), json::field("quantization", &I::quantization),
       json::field("sha256", &I::sha256), json::field("sizeMb", &I::size_mb)}};
  return r;
}

const json::Record<ModelBackends>& backends_record() {
  using B = ModelBackends;
  static const json::Record<B> r{
      "ModelBackends",
      {json::field("preferred", &B::preferred), json::field("fallbacks", &B::fallbacks),
       json::field("minRamGb", &B::min_ram_gb), json::field("supportedTiers", &B::supported_tiers)}};
  return r;
}

const json::Record<ModelExecution>& execution_record() {
  using E = ModelExecution;
  static const json::Record<E> r{
      "ModelExecution",
      {json::field("memoryBudgetMb", &E::memory_budget_mb), json::field("loadPolicy", &E::load_policy),
       json::field("allowNetwork", &E::allow_network)}};
  return r;
}

const json::Record<ModelValidation>& validation_record() {
  using V = ModelValidation;
  static const json::Record<V> r{
      "ModelValidation",
      {json::field("license", &V::license), json::field("lgplFree", &V::lgpl_free),
       json::field("macosTested", &V::macos_tested), json::field("windowsTested", &V::windows_tested)}};
  return r;
}

const json::Record<ModelManifestEntry>& entry_record() {
  using M = ModelManifestEntry;
  static const json::Record<M> r{
      "ModelManifestEntry",
      {record_field("identity", &M::identity, identity_record()), json::field("capabilities", &M::capabilities),
       record_field("backends", &M::backends, backends_record()),
       record_field("execution", &M::execution, execution_record()),
       record_field("validation", &M::validation, validation_record())}};
  return r;
}

const json::Record<ModelCatalog>& catalog_record() {
  using C = ModelCatalog;
  static const json::Record<C> r = [] {
    json::Record<C> rec;
    rec.name = "ModelCatalog";
    rec.fields.push_back(json::field("schemaVersion", &C::schema_version));
    rec.fields.push_back(record_field("storageEngine", &C::storage_engine, storage_engine_record()));
    json::Field<C> models;
    models.name = "models";
    models.presence = json::Presence::required;
    models.read = [](json::Reader& reader, C& c) {
      return reader.read_vector(
          c.models, [](json::Reader& rr, ModelManifestEntry& e) { return rr.read_record(e, entry_record()); });
    };
    rec.fields.push_back(std::move(models));
    return rec;
  }();
  return r;
}

bool offends_licence_rule(const ModelValidation& v) {
  if (!v.lgpl_free) return true;
  std::string upper = v.license;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("LGPL") != std::string::npos;
}

}  // namespace

nlohmann::json to_json(const ModelManifestEntry& e) {
  return nlohmann::json{
      {"identity",
       {{"id", e.identity.id},
        {"displayName", e.identity.display_name},
        {"version", e.identity.version},
        {"source", e.identity.source},
        {"quantization", e.identity.quantization},
        {"sha256", e.identity.sha256},
        {"sizeMb", e.identity.size_mb}}},
      {"capabilities", e.capabilities},
      {"backends",
       {{"preferred", e.backends.preferred},
        {"fallbacks", e.backends.fallbacks},
        {"minRamGb", e.backends.min_ram_gb},
        {"supportedTiers", e.backends.supported_tiers}}},
      {"execution",
       {{"memoryBudgetMb", e.execution.memory_budget_mb},
        {"loadPolicy", e.execution.load_policy},
        {"allowNetwork", e.execution.allow_network}}},
      {"validation",
       {{"license", e.validation.license},
        {"lgplFree", e.validation.lgpl_free},
        {"macosTested", e.validation.macos_tested},
        {"windowsTested", e.validation.windows_tested}}},
  };
}

nlohmann::json to_json(const ModelCatalog& c) {
  nlohmann::json models = nlohmann::json::array();
  for (const auto& m : c.models) models.push_back(to_json(m));
  return nlohmann::json{
      {"schemaVersion", c.schema_version},
      {"storageEngine",
       {{"cloud", c.storage_engine.cloud},
        {"localMetadata", c.storage_engine.local_metadata},
        {"localVector", c.storage_engine.local_vector}}},
      {"models", std::move(models)},
  };
}

std::string_view embedded_catalog_text() { return kEmbeddedCatalog; }

std::expected<ModelCatalog, std::string> load_catalog_text(std::string_view text) {
  ModelCatalog catalog;
  json::ReadError error;
  if (!json::parse_record(text, catalog_record(), catalog, error))
    return std::unexpected("invalid catalog: " + error.full());
  for (const auto& m : catalog.models)
    if (offends_licence_rule(m.validation)) return std::unexpected("LGPL dependency forbidden: " + m.identity.id);
  return catalog;
}

std::expected<ModelCatalog, std::string> load_embedded_catalog() { return load_catalog_text(kEmbeddedCatalog); }

bool model_supports_capability(const std::vector<std::string>& capabilities, std::string_view capability) {
  std::string_view alias = capability;
  if (capability == "audio.tts")
    alias = "audio.synthesize";
  else if (capability == "vision.ocr")
    alias = "document.ocr";
  return std::any_of(capabilities.begin(), capabilities.end(),
                     [&](const std::string& c) { return c == capability || c == alias; });
}

const ModelManifestEntry* select_model_for_capability(const ModelCatalog& catalog, std::string_view capability,
                                                      std::string_view tier,
                                                      const std::optional<std::string>& preferred_model_id) {
  if (preferred_model_id) {
    for (const auto& m : catalog.models)
      if (m.identity.id == *preferred_model_id && model_supports_capability(m.capabilities, capability)) return &m;
  }
  for (const auto& m : catalog.models) {
    const auto& tiers = m.backends.supported_tiers;
    if (model_supports_capability(m.capabilities, capability) &&
        std::find(tiers.begin(), tiers.end(), tier) != tiers.end())
      return &m;
  }
  for (const auto& m : catalog.models)
    if (model_supports_capability(m.capabilities, capability)) return &m;
  return nullptr;
}

}  // namespace hm
