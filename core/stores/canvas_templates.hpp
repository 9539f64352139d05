// Canvas templates of organisations: the read port the listing asks (bearer-token
// sessions, memberships, templates), its SQLite implementation, the template records,
// and GET /v1/canvas/templates.
#pragma once
#include "core/base/json_reader.hpp"
#include "core/stores/sqlite.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace hm {

// ---------------------------------------------------------------------------------
// Records

enum class OrgRole { admin, lead, member, compliance };
// Exactly "admin", "lead", "member" or "compliance"; else "unknown org role: {text}".
std::expected<OrgRole, std::string> parse_org_role(std::string_view text);
std::string_view org_role_text(OrgRole role);

enum class TemplateStatus { draft, trial, published, archived };
// Exactly "draft", "trial", "published" or "archived"; else "unknown template status: {text}".
std::expected<TemplateStatus, std::string> parse_template_status(std::string_view text);
std::string_view template_status_text(TemplateStatus status);

enum class TemplateVisibility { org_wide, team_only };
// Exactly "org-wide" or "team-only"; else "unknown template visibility: {text}".
std::expected<TemplateVisibility, std::string> parse_template_visibility(std::string_view text);
std::string_view template_visibility_text(TemplateVisibility visibility);

struct PrincipalSession {
  std::string user_id;
  std::string org_id;
  bool operator==(const PrincipalSession&) const = default;
};

struct OrgMembership {
  std::string user_id;
  std::string org_id;
  std::optional<std::string> team_id;
  OrgRole role = OrgRole::member;
  bool operator==(const OrgMembership&) const = default;
};

// One section of a template layout, as stored in `sections_json`.
struct SectionDef {
  std::string section_id;
  std::optional<std::string> key;
  std::string name;
  std::optional<std::string> type;
  std::optional<std::string> ai_hint;
  std::uint32_t order = 0;
  bool required = false;
  std::optional<std::uint32_t> capacity;
  std::optional<nlohmann::json> layout;  // null reads as absent
  std::optional<std::string> content;
  std::optional<std::string> color;
  std::optional<double> font_size;
  bool operator==(const SectionDef&) const = default;
};

// The reader's description of a section: exact keys, unknown keys skipped.
const json::Record<SectionDef>& section_def_record();
// A whole column holding a JSON array of sections; the error is the reader's message.
std::expected<std::vector<SectionDef>, std::string> parse_sections(std::string_view text);
// A whole column holding a JSON array of strings.
std::expected<std::vector<std::string>, std::string> parse_string_list(std::string_view text);
// `capacity` is always written (null when absent); the other optional keys only when
// present; `fontSize` always as a floating-point number.
nlohmann::json to_json(const SectionDef& section);

// A template as the listing answers it.
struct CanvasTemplateListing {
  std::string key;
  std::string display_name;
  std::uint32_t version = 1;
  TemplateStatus status = TemplateStatus::draft;
  bool builtin = false;
  TemplateVisibility visibility = TemplateVisibility::org_wide;
  std::string underlying_type;
  std::vector<SectionDef> sections;
  std::uint32_t usage_count = 0;
  std::vector<std::string> tags;
  std::string title;
  std::string footer;
  std::string prompt_text;
  std::vector<std::string> recommend_after;
  std::string size;
  std::uint32_t grid_cols = 12;
  std::uint32_t grid_rows = 8;
  bool platform = false;
  bool operator==(const CanvasTemplateListing&) const = default;
};

// One stored template version, as the store reads it: the listing and its owners,
// which the listing never shows.
struct CanvasTemplateRecord : CanvasTemplateListing {
  std::optional<std::string> org_id;
  std::optional<std::string> owner_team_id;
  bool operator==(const CanvasTemplateRecord&) const = default;
};

CanvasTemplateListing listing_of(const CanvasTemplateRecord& record);
nlohmann::json to_json(const CanvasTemplateListing& listing);

// ---------------------------------------------------------------------------------
// Read port

// The three questions of the listing. Implementations must accept concurrent calls;
// an absent session or membership is a normal answer, not an error.
class CanvasTemplateReadPort {
 public:
  virtual ~CanvasTemplateReadPort() = default;
  // The token as presented (already trimmed).
  virtual std::expected<std::optional<PrincipalSession>, std::string> resolve_bearer_token(std::string_view token) = 0;
  virtual std::expected<std::optional<OrgMembership>, std::string> find_org_membership(std::string_view user_id,
                                                                                       std::string_view org_id) = 0;
  // Every version the organisation may see with one of the statuses, key ascending then
  // version descending. Team visibility is left to the caller.
  virtual std::expected<std::vector<CanvasTemplateRecord>, std::string> list_templates_for_org(
      std::string_view org_id, std::span<const TemplateStatus> statuses) = 0;
};

// A value for one column of a loaded row. Default-constructed: not given, so the
// column's default applies.
class SqlValue {
 public:
  struct Null {};
  struct Blob {
    std::string bytes;
  };
  SqlValue() = default;
  SqlValue(std::nullptr_t) : value_(Null{}) {}
  SqlValue(int v) : value_(static_cast<std::int64_t>(v)) {}
  SqlValue(std::int64_t v) : value_(v) {}
  SqlValue(double v) : value_(v) {}
  SqlValue(const char* v) : value_(std::string(v)) {}
  SqlValue(std::string v) : value_(std::move(v)) {}
  static SqlValue blob(std::string bytes) {
    SqlValue v;
    v.value_ = Blob{std::move(bytes)};
    return v;
  }
  bool given() const { return !std::holds_alternative<std::monostate>(value_); }
  using Storage = std::variant<std::monostate, Null, std::int64_t, double, std::string, Blob>;
  const Storage& storage() const { return value_; }

 private:
  Storage value_;
};

// One row of `canvas_templates` to load. Columns left unset take their defaults (`id`
// gets a fresh one); a required column left unset makes the insert fail.
struct TemplateRow {
  SqlValue id;
  SqlValue org_id;
  SqlValue owner_team_id;
  SqlValue template_key;
  SqlValue display_name;
  SqlValue version;
  SqlValue status;
  SqlValue builtin;
  SqlValue visibility;
  SqlValue underlying_type;
  SqlValue sections_json;
  SqlValue usage_count;
  SqlValue tags_json;
  SqlValue title;
  SqlValue footer;
  SqlValue prompt_text;
  SqlValue recommend_after_json;
  SqlValue size;
  SqlValue grid_cols;
  SqlValue grid_rows;
  SqlValue platform;
};

// The port over a private in-memory SQLite database, one connection behind a mutex.
class SqliteCanvasTemplateStore final : public CanvasTemplateReadPort {
 public:
  // A fresh empty store: "sqlite memory open failed: {error}", or the schema's error.
  static std::expected<std::shared_ptr<SqliteCanvasTemplateStore>, std::string> open_in_memory();
  ~SqliteCanvasTemplateStore() override;
  SqliteCanvasTemplateStore(const SqliteCanvasTemplateStore&) = delete;
  SqliteCanvasTemplateStore& operator=(const SqliteCanvasTemplateStore&) = delete;

  // The three tables, if missing: "template schema init failed: {error}".
  std::expected<void, std::string> init_schema();

  std::expected<std::optional<PrincipalSession>, std::string> resolve_bearer_token(std::string_view token) override;
  std::expected<std::optional<OrgMembership>, std::string> find_org_membership(std::string_view user_id,
                                                                               std::string_view org_id) override;
  std::expected<std::vector<CanvasTemplateRecord>, std::string> list_templates_for_org(
      std::string_view org_id, std::span<const TemplateStatus> statuses) override;

  // Loading. A session is stored under the digest of its token, never the token.
  std::expected<void, std::string> insert_session(std::string_view token, std::string_view user_id,
                                                  std::string_view org_id);
  // For a loader that only ever holds digests: stores `token_digest` as given.
  std::expected<void, std::string> insert_session_digest(std::string_view token_digest, std::string_view user_id,
                                                         std::string_view org_id);
  // The role as stored text (not checked here; the lookup parses it).
  std::expected<void, std::string> insert_membership(std::string_view user_id, std::string_view org_id,
                                                     std::string_view role, std::optional<std::string> team_id);
  std::expected<void, std::string> insert_template(const TemplateRow& row);

 private:
  explicit SqliteCanvasTemplateStore(sqlite::Database db) : db_(std::move(db)) {}

  sqlite::GuardedDatabase db_;
  std::uint64_t next_row_id_ = 1;
};

// ---------------------------------------------------------------------------------
// Listing

enum class ListTemplatesFilter { all, published, draft, archived };

struct ListTemplatesQuery {
  std::string org_id;  // trimmed, non-empty
  std::optional<ListTemplatesFilter> filter;
  std::optional<bool> for_binding;
  bool operator==(const ListTemplatesQuery&) const = default;
};

struct TemplateApiError {
  enum class Kind { bad_request, unauthenticated, forbidden, internal };
  Kind kind = Kind::internal;
  std::string code;     // empty for internal
  std::string message;  // never answered for internal
  unsigned http_status() const;
};

struct ListTemplatesResponse {
  std::vector<CanvasTemplateListing> templates;
};

using QueryMap = std::map<std::string, std::string>;

std::expected<ListTemplatesQuery, TemplateApiError> parse_list_templates_query(const QueryMap& query);
std::vector<TemplateStatus> statuses_for(std::optional<ListTemplatesFilter> filter, std::optional<bool> for_binding);
// Token, then query, then membership, then the templates with team visibility applied.
std::expected<ListTemplatesResponse, TemplateApiError> execute_list_templates(CanvasTemplateReadPort& port,
                                                                              std::optional<std::string> token,
                                                                              const QueryMap& query);

// The token of the first Authorization header's value: "Bearer " or "bearer " and the
// rest; none for another scheme or a value with a byte outside printable ASCII and tab.
std::optional<std::string> bearer_token_of(const std::string* authorization);

}  // namespace hm
