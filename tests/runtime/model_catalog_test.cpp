#include "core/runtime/model_catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hm {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

const std::vector<std::string> kAllTiers = {"lite-8gb", "standard-16gb", "pro-32gb", "studio-64gb"};
const std::vector<std::string> kUpperTiers = {"standard-16gb", "pro-32gb", "studio-64gb"};

TEST(ModelCatalog, StoredCatalogLoadsWithItsElevenModels) {
  auto loaded = load_embedded_catalog();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const auto& c = *loaded;
  EXPECT_EQ(c.schema_version, "2.0");
  EXPECT_EQ(c.storage_engine.cloud, "postgresql+pgvector");
  EXPECT_EQ(c.storage_engine.local_metadata, "sqlite");
  EXPECT_EQ(c.storage_engine.local_vector, "lancedb");

  std::vector<std::string> ids;
  for (const auto& m : c.models) {
    ids.push_back(m.identity.id);
    EXPECT_EQ(m.identity.sha256, "pending-verification");
    EXPECT_FALSE(m.execution.allow_network);
    EXPECT_EQ(m.validation.license, "Apache-2.0");
    EXPECT_TRUE(m.validation.lgpl_free);
    EXPECT_FALSE(m.validation.windows_tested);
  }
  EXPECT_THAT(ids, ElementsAre("qwen3.5:4b", "qwen3.5:2b", "qwen3-embedding:0.6b", "qwen3-reranker:0.6b",
                               "qwen3-asr:0.6b", "pp-ocrv5-mobile", "sam-2.1-tiny", "flux-2-klein-4b", "qwen3-tts:0.6b",
                               "depth-anything-v2-small", "chronos-2"));

  // One row per model: budget, policy, RAM floor, size, macOS flag, tiers.
  struct Row {
    std::uint64_t budget;
    std::string policy;
    std::uint64_t min_ram;
    std::uint64_t size;
    bool macos;
    const std::vector<std::string>* tiers;
    std::string preferred;
  };
  const std::vector<Row> rows = {
      {3800, "keep-warm", 16, 2560, true, &kUpperTiers, "mistral.rs"},
      {2200, "on-demand", 8, 1450, true, &kAllTiers, "mistral.rs"},
      {900, "keep-warm", 8, 640, true, &kAllTiers, "mistral.rs"},
      {900, "on-demand", 16, 640, false, &kUpperTiers, "ort"},
      {1100, "on-demand", 8, 620, false, &kAllTiers, "dedicated-adapter"},
      {300, "on-demand", 8, 45, false, &kAllTiers, "ort"},
      {800, "on-demand", 16, 155, false, &kUpperTiers, "ort"},
      {5200, "exclusive-gpu", 16, 2800, false, &kUpperTiers, "dedicated-adapter"},
      {1800, "on-demand", 32, 1200, false, nullptr, "dedicated-adapter"},
      {500, "on-demand", 16, 98, false, &kUpperTiers, "ort"},
      {1000, "on-demand", 32, 420, false, nullptr, "ort"},
  };
  const std::vector<std::string> top = {"pro-32gb", "studio-64gb"};
  ASSERT_EQ(c.models.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& m = c.models[i];
    SCOPED_TRACE(m.identity.id);
    EXPECT_EQ(m.execution.memory_budget_mb, rows[i].budget);
    EXPECT_EQ(m.execution.load_policy, rows[i].policy);
    EXPECT_EQ(m.backends.min_ram_gb, rows[i].min_ram);
    EXPECT_EQ(m.identity.size_mb, rows[i].size);
    EXPECT_EQ(m.validation.macos_tested, rows[i].macos);
    EXPECT_EQ(m.backends.supported_tiers, rows[i].tiers ? *rows[i].tiers : top);
    EXPECT_EQ(m.backends.preferred, rows[i].preferred);
  }

  const auto& first = c.models.front();
  EXPECT_EQ(first.identity.display_name, "Qwen3.5 4B Q4（统一图文多模态主模型）");
  EXPECT_EQ(first.identity.source, "ollama://qwen3.5:4b");
  EXPECT_EQ(first.identity.quantization, "Q4_K_M");
  EXPECT_EQ(first.identity.version, "q4_k_m");
  EXPECT_THAT(first.capabilities, ElementsAre("text.generate", "text.structure", "text.translate", "vision.analyze"));
  EXPECT_THAT(first.backends.fallbacks, ElementsAre("ollama", "llama.cpp"));
  EXPECT_EQ(c.models[7].identity.source, "hf://black-forest-labs/FLUX.2-klein-4B");
  EXPECT_EQ(c.models[10].identity.display_name, "Chronos-2（排队量、预约量及区间预测）");
}

TEST(ModelCatalog, WrittenAsGenericValueWithSortedKeys) {
  auto c = load_embedded_catalog();
  ASSERT_TRUE(c.has_value());
  const auto value = to_json(*c);
  std::vector<std::string> keys;
  for (const auto& [k, v] : value["models"][0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("backends", "capabilities", "execution", "identity", "validation"));
  keys.clear();
  for (const auto& [k, v] : value["models"][0]["identity"].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("displayName", "id", "quantization", "sha256", "sizeMb", "source", "version"));
  // The generic value read back is the same catalog.
  auto again = load_catalog_text(value.dump());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(to_json(*again), value);
}

// The stored catalog as a generic value, for making faulty variants of it.
nlohmann::json stored() { return nlohmann::json::parse(embedded_catalog_text()); }

TEST(ModelCatalog, LicenceRuleRefusesTheWholeCatalog) {
  struct Case {
    std::vector<std::pair<std::size_t, std::string>> licences;  // model index, licence
    std::optional<std::size_t> not_lgpl_free;
    std::optional<std::string> refused;  // the id named, or none when accepted
  };
  const std::vector<Case> cases = {
      {{{3, "lgpl-2.1"}}, std::nullopt, "qwen3-reranker:0.6b"},
      {{{5, "LGPL-3.0-only"}, {8, "LGPL-2.1"}}, std::nullopt, "pp-ocrv5-mobile"},
      {{{2, "MIT OR LgPl-2.0"}}, std::nullopt, "qwen3-embedding:0.6b"},
      {{{1, "GPL-3.0"}}, std::nullopt, std::nullopt},
      {{{0, "MIT"}}, 6, "sam-2.1-tiny"},
      {{}, 10, "chronos-2"},
      {{{9, "LGPL"}}, 4, "qwen3-asr:0.6b"},  // the first offender in catalog order is named
  };
  for (const auto& c : cases) {
    auto doc = stored();
    for (const auto& [i, licence] : c.licences) doc["models"][i]["validation"]["license"] = licence;
    if (c.not_lgpl_free) doc["models"][*c.not_lgpl_free]["validation"]["lgplFree"] = false;
    const auto loaded = load_catalog_text(doc.dump());
    if (c.refused) {
      ASSERT_FALSE(loaded.has_value()) << *c.refused;
      EXPECT_EQ(loaded.error(), "LGPL dependency forbidden: " + *c.refused);
    } else {
      EXPECT_TRUE(loaded.has_value()) << loaded.error();
    }
  }
}

TEST(ModelCatalog, UnreadableTextIsRefusedWithTheReadersDescription) {
  struct Case {
    std::string name;
    std::function<std::string()> text;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"missing models",
       [] {
         auto d = stored();
         d.erase("models");
         return d.dump();
       },
       "invalid catalog: missing field `models`"},
      {"missing nested key",
       [] {
         auto d = stored();
         d["models"][2]["execution"].erase("loadPolicy");
         return d.dump();
       },
       "invalid catalog: models[2].execution: missing field `loadPolicy`"},
      {"negative size",
       [] {
         auto d = stored();
         d["models"][0]["identity"]["sizeMb"] = -1;
         return d.dump();
       },
       "invalid catalog: models[0].identity.sizeMb: invalid value: integer `-1`, expected u64"},
      {"fractional budget",
       [] {
         auto d = stored();
         d["models"][1]["execution"]["memoryBudgetMb"] = 1.5;
         return d.dump();
       },
       "invalid catalog: models[1].execution.memoryBudgetMb: invalid type: floating point `1.5`, expected u64"},
      {"wrong type",
       [] {
         auto d = stored();
         d["models"][0]["validation"]["lgplFree"] = "yes";
         return d.dump();
       },
       "invalid catalog: models[0].validation.lgplFree: invalid type: string \"yes\", expected a boolean"},
      {"duplicate key", [] { return std::string(R"({"schemaVersion":"2.0","schemaVersion":"2.1"})"); },
       "invalid catalog: duplicate field `schemaVersion`"},
      {"trailing text", [] { return stored().dump() + " x"; }, "invalid catalog: trailing characters"},
      {"not JSON", [] { return std::string("{"); }, "invalid catalog: EOF while parsing"},
  };
  for (const auto& c : cases) {
    const auto loaded = load_catalog_text(c.text());
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_THAT(loaded.error(), StartsWith(c.message_start)) << c.name;
    EXPECT_THAT(loaded.error(), ::testing::HasSubstr(" at line ")) << c.name;
  }
  // Unknown keys anywhere are skipped.
  auto d = stored();
  d["extra"] = {{"nested", {1, 2, 3}}};
  d["models"][0]["identity"]["note"] = nullptr;
  EXPECT_TRUE(load_catalog_text(d.dump()).has_value());
}

TEST(ModelSelection, CapabilityAliasesWorkOneWay) {
  const std::vector<std::tuple<std::vector<std::string>, std::string, bool>> cases = {
      {{"audio.synthesize"}, "audio.tts", true},    {{"document.ocr"}, "vision.ocr", true},
      {{"audio.tts"}, "audio.synthesize", false},   {{"vision.ocr"}, "document.ocr", false},
      {{"text.generate"}, "text.generate", true},   {{"text.generate"}, "Text.generate", false},
      {{"text.generate"}, " text.generate", false}, {{}, "text.generate", false},
  };
  for (const auto& [caps, capability, expected] : cases)
    EXPECT_EQ(model_supports_capability(caps, capability), expected) << capability;
}

TEST(ModelSelection, CapabilityTierAndPreferenceChooseTheModel) {
  auto catalog = load_embedded_catalog();
  ASSERT_TRUE(catalog.has_value());
  struct Case {
    std::string capability;
    std::string tier;
    std::optional<std::string> preferred;
    std::optional<std::string> selected;
  };
  const std::vector<Case> cases = {
      {"text.generate", "lite-8gb", std::nullopt, "qwen3.5:2b"},
      {"text.generate", "standard-16gb", std::nullopt, "qwen3.5:4b"},
      {"text.generate", "studio-64gb", "qwen3.5:2b", "qwen3.5:2b"},
      {"text.generate", "standard-16gb", "chronos-2", "qwen3.5:4b"},  // does not serve it: tier decides
      {"text.generate", "lite-8gb", "chronos-2", "qwen3.5:2b"},
      {"text.generate", "lite-8gb", " qwen3.5:4b ", "qwen3.5:2b"},  // selection does not trim
      {"text.generate", "lite-8gb", "qwen3.5:4b", "qwen3.5:4b"},    // preference ignores the tier
      {"vision.analyze", "lite-8gb", std::nullopt, "qwen3.5:4b"},   // third pass
      {"forecast.predict", "lite-8gb", std::nullopt, "chronos-2"},
      {"audio.tts", "pro-32gb", std::nullopt, "qwen3-tts:0.6b"},
      {"vision.ocr", "lite-8gb", std::nullopt, "pp-ocrv5-mobile"},
      {"embedding.encode", "standard-16gb", std::nullopt, "qwen3-embedding:0.6b"},
      {"image.edit", "standard-16gb", std::nullopt, "flux-2-klein-4b"},
      {"text.translate", "light", std::nullopt, "qwen3.5:4b"},  // unknown tier skips the second pass
      {"audio.diarize", "standard-16gb", std::nullopt, std::nullopt},
      {"vision.OCR", "standard-16gb", std::nullopt, std::nullopt},
      {"", "standard-16gb", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto* m = select_model_for_capability(*catalog, c.capability, c.tier, c.preferred);
    SCOPED_TRACE(c.capability + " / " + c.tier + " / " + c.preferred.value_or("-"));
    if (!c.selected) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->identity.id, *c.selected);
    // A reference into the given catalog, not a copy.
    EXPECT_GE(m, catalog->models.data());
    EXPECT_LT(m, catalog->models.data() + catalog->models.size());
  }
}

}  // namespace
}  // namespace hm
