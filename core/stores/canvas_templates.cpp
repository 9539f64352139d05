/*
 * Stores canvas templates, sessions and organisation memberships in SQLite and answers the
 * template listing request from them. A listing runs from bearer token to session, from the
 * checked query to a membership, and then to the rows whose status and team the caller may see.
 * Rows are read raw first and turned into typed records afterwards, with enumerations and JSON
 * columns parsed by the same helpers that other callers can use. All database work goes through
 * db_.run, and failures travel back as text that the listing wraps into an error with an HTTP
 * status.
 */
#include "core/stores/canvas_templates.hpp"

#include "core/base/digest.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <limits>

namespace hm {

// ---------------------------------------------------------------------------------
// Enumerations

namespace {

// The position in the array is taken as the enumerator's value, so each array must list its texts
// in the order of its enumeration: "trial" is found at index 1 of status_texts and becomes the
// enumerator with value 1. The match is exact, including case.
template <class E, std::size_t N>
std::optional<E> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// These tables serve both directions, parsing by search and writing by index. A new enumerator
// needs its text at the matching position, or both directions go wrong together.
constexpr std::array<std::string_view, 4> org_role_texts{"admin", "lead", "member", "compliance"};
constexpr std::array<std::string_view, 4> status_texts{"draft", "trial", "published", "archived"};
constexpr std::array<std::string_view, 2> visibility_texts{"org-wide", "team-only"};

}  // namespace

std::expected<OrgRole, std::string> parse_org_role(std::string_view text) {
  if (auto role = find_text<OrgRole>(org_role_texts, text)) return *role;
  return std::unexpected(fmt::format("unknown org role: {}", text));
}
// Indexes without a check, so the role must be one of the declared enumerators.
std::string_view org_role_text(OrgRole role) { return org_role_texts[static_cast<std::size_t>(role)]; }

std::expected<TemplateStatus, std::string> parse_template_status(std::string_view text) {
  if (auto status = find_text<TemplateStatus>(status_texts, text)) return *status;
  return std::unexpected(fmt::format("unknown template status: {}", text));
}
std::string_view template_status_text(TemplateStatus status) { return status_texts[static_cast<std::size_t>(status)]; }

std::expected<TemplateVisibility, std::string> parse_template_visibility(std::string_view text) {
  if (auto visibility = find_text<TemplateVisibility>(visibility_texts, text)) return *visibility;
  return std::unexpected(fmt::format("unknown template visibility: {}", text));
}
std::string_view template_visibility_text(TemplateVisibility visibility) {
  return visibility_texts[static_cast<std::size_t>(visibility)];
}

// ---------------------------------------------------------------------------------
// Sections

const json::Record<SectionDef>& section_def_record() {
  using json::field;
  using json::Presence;
  // The names here are the JSON keys that parse_sections accepts. The writer, to_json for a
  // section, spells the same keys by hand, so a new field has to be added in both places.
  static const json::Record<SectionDef> record{"SectionDef",
                                               {
                                                   field("sectionId", &SectionDef::section_id),
                                                   field("key", &SectionDef::key, Presence::nullable),
                                                   field("name", &SectionDef::name),
                                                   field("type", &SectionDef::type, Presence::nullable),
                                                   field("aiHint", &SectionDef::ai_hint, Presence::nullable),
                                                   field("order", &SectionDef::order),
                                                   field("required", &SectionDef::required),
                                                   field("capacity", &SectionDef::capacity, Presence::nullable),
                                                   field("layout", &SectionDef::layout, Presence::nullable),
                                                   field("content", &SectionDef::content, Presence::nullable),
                                                   field("color", &SectionDef::color, Presence::nullable),
                                                   field("fontSize", &SectionDef::font_size, Presence::nullable),
                                               }};
  return record;
}

namespace {

// A whole text as one JSON array, each element read by `elem`.
template <class T, class F>
std::expected<std::vector<T>, std::string> parse_array_column(std::string_view text, F&& elem) {
  json::Reader reader(text);
  std::vector<T> out;
  // The reader must also finish cleanly after the array, so a valid array alone is not enough; on
  // failure the elements read so far are dropped.
  if (reader.read_vector(out, elem) && reader.finish()) return out;
  return std::unexpected(reader.error().full());
}

}  // namespace

std::expected<std::vector<SectionDef>, std::string> parse_sections(std::string_view text) {
  return parse_array_column<SectionDef>(
      text, [](json::Reader& r, SectionDef& s) { return r.read_record(s, section_def_record()); });
}

std::expected<std::vector<std::string>, std::string> parse_string_list(std::string_view text) {
  return parse_array_column<std::string>(text, [](json::Reader& r, std::string& s) { return r.read_string(s); });
}

// Absent optional fields are left out of the object, with capacity as the one exception.
nlohmann::json to_json(const SectionDef& section) {
  nlohmann::json out = nlohmann::json::object();
  out["sectionId"] = section.section_id;
  if (section.key) out["key"] = *section.key;
  out["name"] = section.name;
  if (section.type) out["type"] = *section.type;
  if (section.ai_hint) out["aiHint"] = *section.ai_hint;
  out["order"] = section.order;
  out["required"] = section.required;
  // Written as null when absent, so readers of the output always find the key. Both branches are
  // made json values because the conditional needs one common type.
  out["capacity"] = section.capacity ? nlohmann::json(*section.capacity) : nlohmann::json(nullptr);
  if (section.layout) out["layout"] = *section.layout;
  if (section.content) out["content"] = *section.content;
  if (section.color) out["color"] = *section.color;
  if (section.font_size) out["fontSize"] = *section.font_size;
  return out;
}

CanvasTemplateListing listing_of(const CanvasTemplateRecord& record) {
  // Copies only the listing part of the record; whatever the full record adds to it does not reach
  // the response.
  return static_cast<const CanvasTemplateListing&>(record);
}

nlohmann::json to_json(const CanvasTemplateListing& l) {
  // An explicit array, so a template without sections is sent with [] rather than null.
  nlohmann::json sections = nlohmann::json::array();
  for (const auto& s : l.sections) sections.push_back(to_json(s));
  return nlohmann::json{
      {"key", l.key},
      {"displayName", l.display_name},
      {"version", l.version},
      {"status", template_status_text(l.status)},
      {"builtin", l.builtin},
      {"visibility", template_visibility_text(l.visibility)},
      {"underlyingType", l.underlying_type},
      {"sections", std::move(sections)},
      {"usageCount", l.usage_count},
      {"tags", l.tags},
      {"title", l.title},
      {"footer", l.footer},
      {"promptText", l.prompt_text},
      {"recommendAfter", l.recommend_after},
      {"size", l.size},
      {"gridCols", l.grid_cols},
      {"gridRows", l.grid_rows},
      {"platform", l.platform},
  };
}

// ---------------------------------------------------------------------------------
// SQLite store

namespace {

template <class T>
using Outcome = std::expected<T, std::string>;

// Each statement is a no-op when its table exists, so the script can be run again. The token
// column holds a digest, not the token itself. The defaults matter to insert_template, which
// leaves unset columns out and relies on them.
constexpr std::string_view schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS pilot_sessions (
  token TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  org_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS org_memberships (
  user_id TEXT NOT NULL,
  org_id TEXT NOT NULL,
  org_role TEXT NOT NULL,
  team_id TEXT,
  PRIMARY KEY (user_id, org_id)
);
CREATE TABLE IF NOT EXISTS canvas_templates (
  id TEXT PRIMARY KEY,
  org_id TEXT,
  owner_team_id TEXT,
  template_key TEXT NOT NULL,
  display_name TEXT NOT NULL,
  version INTEGER NOT NULL,
  status TEXT NOT NULL,
  builtin INTEGER NOT NULL DEFAULT 0,
  visibility TEXT NOT NULL,
  underlying_type TEXT NOT NULL,
  sections_json TEXT NOT NULL,
  usage_count INTEGER NOT NULL DEFAULT 0,
  tags_json TEXT NOT NULL DEFAULT '[]',
  title TEXT NOT NULL DEFAULT '',
  footer TEXT NOT NULL DEFAULT '',
  prompt_text TEXT NOT NULL DEFAULT '',
  recommend_after_json TEXT NOT NULL DEFAULT '[]',
  size TEXT NOT NULL DEFAULT 'A1',
  grid_cols INTEGER NOT NULL DEFAULT 12,
  grid_rows INTEGER NOT NULL DEFAULT 8,
  platform INTEGER NOT NULL DEFAULT 0
);
)sql";

// The column order is a contract with read_raw_row, which reads by position. Platform rows are
// listed for every organisation, and a row with a NULL org_id can only match through that flag.
// Within one key the highest version comes first. Status is not filtered here but by the caller,
// row by row.
constexpr std::string_view list_sql =
    "SELECT org_id, owner_team_id, template_key, display_name, version, status, builtin, visibility, "
    "underlying_type, sections_json, usage_count, tags_json, title, footer, prompt_text, recommend_after_json, "
    "size, grid_cols, grid_rows, platform FROM canvas_templates WHERE org_id = ?1 OR platform = 1 "
    "ORDER BY template_key ASC, version DESC";

// Binds one loaded value; a value left unset is never bound (its column is left out).
sqlite::Result<void> bind_value(sqlite::Statement& stmt, int index, const SqlValue& value) {
  return std::visit(
      [&](const auto& v) -> sqlite::Result<void> {
        using V = std::decay_t<decltype(v)>;
        // The type is decayed first because the visitor receives a const reference, which would
        // match none of these comparisons.
        if constexpr (std::is_same_v<V, std::monostate> || std::is_same_v<V, SqlValue::Null>)
          return stmt.bind_null(index);
        else if constexpr (std::is_same_v<V, SqlValue::Blob>)
          return stmt.bind_blob(index, std::as_bytes(std::span(v.bytes.data(), v.bytes.size())));
        else
          return stmt.bind(index, v);
      },
      value.storage());
}

// Raised to `floor`, and held within 32 bits by saturating: a stored count or version
// beyond the range must not wrap round to a small one.
std::uint32_t fit_u32(std::int64_t value, std::int64_t floor) {
  // With floor 1, a stored -5 becomes 1 and 4294967296 becomes 4294967295, where a plain cast
  // would have given 0.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, floor, std::numeric_limits<std::uint32_t>::max()));
}

// The 20 columns of one listing row, read strictly, before any parsing.
struct RawTemplateRow {
  // Of the columns read, these two alone may be NULL in the schema, hence the optionals.
  std::optional<std::string> org_id, owner_team_id;
  std::string key, display_name;
  // Integers keep SQLite's 64-bit width here, so that record_of can clamp the true stored value
  // instead of one already cut short.
  std::int64_t version = 0;
  std::string status;
  std::int64_t builtin = 0;
  std::string visibility, underlying_type, sections_json;
  std::int64_t usage_count = 0;
  std::string tags_json, title, footer, prompt_text, recommend_after_json, size;
  std::int64_t grid_cols = 0, grid_rows = 0, platform = 0;
};

// Reads the current row by position, so the statement must have just stepped onto a row of
// list_sql.
std::expected<RawTemplateRow, std::string> read_raw_row(const sqlite::Statement& stmt) {
  RawTemplateRow row;
  std::string error;
  int index = 0;
  // Each reader takes the next column; after the first failure the rest are left.
  auto take = [&](auto& out, auto getter) {
    // Keeps the first error, since that names the real cause; the getter is a pointer to the
    // Statement method that suits the column's type.
    if (error.empty()) {
      if (auto v = (stmt.*getter)(index))
        out = std::move(*v);
      else
        error = v.error().message;
    }
    // Advances on every call, so the n-th call below always means column n, counted from 0.
    ++index;
  };
  auto opt_text = [&](std::optional<std::string>& out) { take(out, &sqlite::Statement::column_optional_text); };
  auto text = [&](std::string& out) { take(out, &sqlite::Statement::column_text); };
  auto integer = [&](std::int64_t& out) { take(out, &sqlite::Statement::column_int64); };
  // From here on the calls must stay in the order of the SELECT list. Two swapped text columns
  // would raise no error and simply end up in each other's fields.
  opt_text(row.org_id);
  opt_text(row.owner_team_id);
  text(row.key);
  text(row.display_name);
  integer(row.version);
  text(row.status);
  integer(row.builtin);
  text(row.visibility);
  text(row.underlying_type);
  text(row.sections_json);
  integer(row.usage_count);
  text(row.tags_json);
  text(row.title);
  text(row.footer);
  text(row.prompt_text);
  text(row.recommend_after_json);
  text(row.size);
  integer(row.grid_cols);
  integer(row.grid_rows);
  integer(row.platform);
  if (!error.empty()) return std::unexpected(error);
  return row;
}

// Everything that can fail is parsed before the record is filled, and the first failure is
// returned. The raw row is consumed: its strings are moved out, so the caller must not use it
// afterwards.
std::expected<CanvasTemplateRecord, std::string> record_of(RawTemplateRow&& raw) {
  auto status = parse_template_status(raw.status);
  if (!status) return std::unexpected(status.error());
  auto visibility = parse_template_visibility(raw.visibility);
  if (!visibility) return std::unexpected(visibility.error());
  auto sections = parse_sections(raw.sections_json);
  // The column name is put in front because the parser's own message cannot tell which of the
  // three JSON columns was at fault.
  if (!sections) return std::unexpected("parse sections_json failed: " + sections.error());
  auto tags = parse_string_list(raw.tags_json);
  if (!tags) return std::unexpected("parse tags_json failed: " + tags.error());
  auto recommend_after = parse_string_list(raw.recommend_after_json);
  if (!recommend_after) return std::unexpected("parse recommend_after_json failed: " + recommend_after.error());
  CanvasTemplateRecord record;
  record.org_id = std::move(raw.org_id);
  record.owner_team_id = std::move(raw.owner_team_id);
  record.key = std::move(raw.key);
  record.display_name = std::move(raw.display_name);
  // Versions start at 1, so a stored 0 or negative number is read as 1; the grid sizes below get
  // the same floor, while a usage count may be 0.
  record.version = fit_u32(raw.version, 1);
  record.status = *status;
  // Any non-zero integer counts as true, not just 1.
  record.builtin = raw.builtin != 0;
  record.visibility = *visibility;
  record.underlying_type = std::move(raw.underlying_type);
  record.sections = std::move(*sections);
  record.usage_count = fit_u32(raw.usage_count, 0);
  record.tags = std::move(*tags);
  record.title = std::move(raw.title);
  record.footer = std::move(raw.footer);
  record.prompt_text = std::move(raw.prompt_text);
  record.recommend_after = std::move(*recommend_after);
  record.size = std::move(raw.size);
  record.grid_cols = fit_u32(raw.grid_cols, 1);
  record.grid_rows = fit_u32(raw.grid_rows, 1);
  record.platform = raw.platform != 0;
  return record;
}

}  // namespace

std::expected<std::shared_ptr<SqliteCanvasTemplateStore>, std::string> SqliteCanvasTemplateStore::open_in_memory() {
  // The store's own mutex serialises all use, so the library's per-connection lock is off.
  auto db = sqlite::Database::open(":memory:",
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected("sqlite memory open failed: " + db.error().message);
  // An in-memory database belongs to its connection, so each call gives a new, empty store whose
  // content is gone once the connection closes.
  std::shared_ptr<SqliteCanvasTemplateStore> store(new SqliteCanvasTemplateStore(std::move(*db)));
  // The tables are created before the store is handed out, so no caller can reach it without them;
  // on failure the store is released here.
  if (auto schema = store->init_schema(); !schema) return std::unexpected(schema.error());
  return store;
}

SqliteCanvasTemplateStore::~SqliteCanvasTemplateStore() = default;

std::expected<void, std::string> SqliteCanvasTemplateStore::init_schema() {
  return db_.run([&](sqlite::Database& db) -> Outcome<void> {
    if (auto done = db.exec(schema_sql); !done)
      return std::unexpected("template schema init failed: " + done.error().message);
    return {};
  });
}

// There are three outcomes: an error when the database fails, an empty optional when the token is
// unknown, and a session. Callers must keep the first two apart, as one is a server fault and the
// other a refused login.
std::expected<std::optional<PrincipalSession>, std::string> SqliteCanvasTemplateStore::resolve_bearer_token(
    std::string_view token) {
  return db_.run([&](sqlite::Database& db) -> Outcome<std::optional<PrincipalSession>> {
    // Only digests are stored, so the store's content never yields a usable token.
    const std::string digest = sha256_hex(token);
    // The token is the primary key, so at most one row matches and a single step is enough.
    auto stmt = db.prepare("SELECT user_id, org_id FROM pilot_sessions WHERE token = ?1");
    if (!stmt) return std::unexpected("prepare resolve_bearer_token failed: " + stmt.error().message);
    if (auto bound = stmt->bind(1, digest); !bound)
      return std::unexpected("query resolve_bearer_token failed: " + bound.error().message);
    auto row = stmt->step();
    if (!row) return std::unexpected("read session row failed: " + row.error().message);
    // A step that succeeds but yields false means there is no row.
    if (!*row) return std::optional<PrincipalSession>();
    auto user_id = stmt->column_text(0);
    if (!user_id) return std::unexpected("decode user_id: " + user_id.error().message);
    auto org_id = stmt->column_text(1);
    if (!org_id) return std::unexpected("decode org_id: " + org_id.error().message);
    return PrincipalSession{std::move(*user_id), std::move(*org_id)};
  });
}

// An empty optional means the user is not a member; a stored role that cannot be parsed is an
// error instead, so damaged data is not mistaken for a missing membership.
std::expected<std::optional<OrgMembership>, std::string> SqliteCanvasTemplateStore::find_org_membership(
    std::string_view user_id, std::string_view org_id) {
  return db_.run([&](sqlite::Database& db) -> Outcome<std::optional<OrgMembership>> {
    auto stmt = db.prepare("SELECT org_role, team_id FROM org_memberships WHERE user_id = ?1 AND org_id = ?2");
    if (!stmt) return std::unexpected("prepare find_org_membership failed: " + stmt.error().message);
    auto bound = stmt->bind(1, user_id);
    // The second bind runs only if the first worked, so the first failure is the one reported.
    if (bound) bound = stmt->bind(2, org_id);
    if (!bound) return std::unexpected("query find_org_membership failed: " + bound.error().message);
    auto row = stmt->step();
    if (!row) return std::unexpected("read membership row failed: " + row.error().message);
    if (!*row) return std::optional<OrgMembership>();
    auto role_text = stmt->column_text(0);
    if (!role_text) return std::unexpected("decode org_role: " + role_text.error().message);
    // Read as optional because a member need not belong to a team; such members see no team-only
    // templates.
    auto team_id = stmt->column_optional_text(1);
    if (!team_id) return std::unexpected("decode team_id: " + team_id.error().message);
    auto role = parse_org_role(*role_text);
    if (!role) return std::unexpected(role.error());
    return OrgMembership{std::string(user_id), std::string(org_id), std::move(*team_id), *role};
  });
}

std::expected<std::vector<CanvasTemplateRecord>, std::string> SqliteCanvasTemplateStore::list_templates_for_org(
    std::string_view org_id, std::span<const TemplateStatus> statuses) {
  // With no status wanted nothing could match, so the database is not touched.
  if (statuses.empty()) return std::vector<CanvasTemplateRecord>();
  std::vector<std::string_view> wanted;
  // The views point into the constant status table, so they stay valid while the query runs.
  for (auto status : statuses) wanted.push_back(template_status_text(status));

  return db_.run([&](sqlite::Database& db) -> Outcome<std::vector<CanvasTemplateRecord>> {
    auto stmt = db.prepare(list_sql);
    if (!stmt) return std::unexpected("prepare list_templates_for_org failed: " + stmt.error().message);
    if (auto bound = stmt->bind(1, org_id); !bound)
      return std::unexpected("query list_templates_for_org failed: " + bound.error().message);
    std::vector<CanvasTemplateRecord> out;
    // The listing is all or nothing: one unreadable row among those wanted ends it with an error,
    // and the records gathered so far are discarded.
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected("decode template row failed: " + row.error().message);
      if (!*row) break;
      // All columns are read before the status is looked at, so a column that cannot be read fails
      // the listing even in a row of another status. Broken JSON in such a row goes unnoticed,
      // because parsing comes later.
      auto raw = read_raw_row(*stmt);
      if (!raw) return std::unexpected("decode template row failed: " + raw.error());
      // Rows of other statuses are passed over before anything else in them is parsed.
      if (std::find(wanted.begin(), wanted.end(), raw->status) == wanted.end()) continue;
      // A status text outside the known four never gets this far, since it cannot equal any wanted
      // text; such rows are skipped without an error.
      auto record = record_of(std::move(*raw));
      if (!record) return std::unexpected(record.error());
      out.push_back(std::move(*record));
    }
    return out;
  });
}

std::expected<void, std::string> SqliteCanvasTemplateStore::insert_session(std::string_view token,
                                                                           std::string_view user_id,
                                                                           std::string_view org_id) {
  // Must use the same digest as resolve_bearer_token, or the session could never be found again.
  return insert_session_digest(sha256_hex(token), user_id, org_id);
}

namespace {

// Prepares `sql`, binds `values` as ?1, ?2, ... and runs it.
std::expected<void, std::string> run_insert(sqlite::Database& db, std::string_view sql,
                                            std::span<const SqlValue* const> values, std::string_view what) {
  auto stmt = db.prepare(sql);
  // Carries the first error through all three stages. The statement is dereferenced only while
  // this holds success, which also proves that the prepare worked.
  sqlite::Result<void> done = stmt ? sqlite::Result<void>() : std::unexpected(stmt.error());
  // SQLite numbers parameters from 1, so the value at index 0 is bound to ?1.
  for (std::size_t i = 0; done && i < values.size(); ++i) done = bind_value(*stmt, static_cast<int>(i + 1), *values[i]);
  if (done) done = stmt->run();
  if (!done) return std::unexpected(fmt::format("insert {} failed: {}", what, done.error().message));
  return {};
}

}  // namespace

// The digest is stored exactly as given. It has to be in the form sha256_hex produces, because
// lookups compare the two as text.
std::expected<void, std::string> SqliteCanvasTemplateStore::insert_session_digest(std::string_view token_digest,
                                                                                  std::string_view user_id,
                                                                                  std::string_view org_id) {
  return db_.run([&](sqlite::Database& db) -> Outcome<void> {
    // The array below holds only pointers, so these values must stay alive until run_insert
    // returns.
    const SqlValue token(std::string{token_digest}), user(std::string{user_id}), org(std::string{org_id});
    const std::array<const SqlValue*, 3> values{&token, &user, &org};
    return run_insert(db, "INSERT INTO pilot_sessions (token, user_id, org_id) VALUES (?1, ?2, ?3)", values, "session");
  });
}

std::expected<void, std::string> SqliteCanvasTemplateStore::insert_membership(std::string_view user_id,
                                                                              std::string_view org_id,
                                                                              std::string_view role,
                                                                              std::optional<std::string> team_id) {
  return db_.run([&](sqlite::Database& db) -> Outcome<void> {
    // The role is stored as given, without a check; a text that parse_org_role does not know shows
    // up as an error when the membership is looked up.
    const SqlValue user(std::string{user_id}), org(std::string{org_id}), role_value(std::string{role});
    // Without a team the column is stored as NULL, which find_org_membership reads back as an
    // absent team. The string can be moved because team_id is this call's own copy.
    const SqlValue team = team_id ? SqlValue(std::move(*team_id)) : SqlValue(nullptr);
    const std::array<const SqlValue*, 4> values{&user, &org, &role_value, &team};
    return run_insert(db, "INSERT INTO org_memberships (user_id, org_id, org_role, team_id) VALUES (?1, ?2, ?3, ?4)",
                      values, "membership");
  });
}

std::expected<void, std::string> SqliteCanvasTemplateStore::insert_template(const TemplateRow& row) {
  return db_.run([&](sqlite::Database& db) -> Outcome<void> {
    // The counter is advanced inside run, under the store's lock, and only for rows that bring no
    // id of their own.
    const SqlValue id = row.id.given() ? row.id : SqlValue(fmt::format("row-{}", next_row_id_++));
    // Column names come from this list only; every value is bound.
    const std::array<std::pair<std::string_view, const SqlValue*>, 21> columns{{
        {"id", &id},
        {"org_id", &row.org_id},
        {"owner_team_id", &row.owner_team_id},
        {"template_key", &row.template_key},
        {"display_name", &row.display_name},
        {"version", &row.version},
        {"status", &row.status},
        {"builtin", &row.builtin},
        {"visibility", &row.visibility},
        {"underlying_type", &row.underlying_type},
        {"sections_json", &row.sections_json},
        {"usage_count", &row.usage_count},
        {"tags_json", &row.tags_json},
        {"title", &row.title},
        {"footer", &row.footer},
        {"prompt_text", &row.prompt_text},
        {"recommend_after_json", &row.recommend_after_json},
        {"size", &row.size},
        {"grid_cols", &row.grid_cols},
        {"grid_rows", &row.grid_rows},
        {"platform", &row.platform},
    }};
    // The three lists grow in step. With only id, template_key and version given, names becomes
    // "id, template_key, version" and params "?1, ?2, ?3".
    std::string names, params;
    std::vector<const SqlValue*> values;
    for (const auto& [name, value] : columns) {
      // Leaving the column out lets the schema default apply, such as 'A1' for size. A column that
      // is NOT NULL and has no default, such as version, makes the insert fail when it is unset.
      if (!value->given()) continue;
      // Added before the placeholder is written, so the size of the list is already this value's
      // number, counted from 1.
      values.push_back(value);
      names += fmt::format("{}{}", names.empty() ? "" : ", ", name);
      params += fmt::format("{}?{}", params.empty() ? "" : ", ", values.size());
    }
    return run_insert(db, fmt::format("INSERT INTO canvas_templates ({}) VALUES ({})", names, params), values,
                      "template");
  });
}

// ---------------------------------------------------------------------------------
// Listing

namespace {

TemplateApiError api_error(TemplateApiError::Kind kind, std::string code, std::string message) {
  return TemplateApiError{kind, std::move(code), std::move(message)};
}

// Serves each fault in the query string, so all of them share one code and status 400 and differ
// only in the message.
TemplateApiError bad_query(std::string message) {
  return api_error(TemplateApiError::Kind::bad_request, "INVALID_QUERY_PARAMETER", std::move(message));
}

TemplateApiError internal_error(std::string message) {
  return api_error(TemplateApiError::Kind::internal, "", std::move(message));
}

// The member's role plays no part here; only visibility and team decide.
bool team_may_see(const OrgMembership& membership, const CanvasTemplateRecord& record) {
  if (record.visibility == TemplateVisibility::org_wide) return true;
  // Both teams must be present before they are compared, since two absent ones would otherwise
  // count as equal. A team-only template without an owner team is therefore shown to nobody.
  return membership.team_id && record.owner_team_id && *membership.team_id == *record.owner_team_id;
}

}  // namespace

unsigned TemplateApiError::http_status() const {
  switch (kind) {
    case Kind::bad_request: return 400;
    case Kind::unauthenticated: return 401;
    case Kind::forbidden: return 403;
    // Leaves the switch for the 500 below, which also covers a kind outside the enumeration. With
    // no default label, compilers can warn when a new kind is not handled.
    case Kind::internal: break;
  }
  return 500;
}

std::expected<ListTemplatesQuery, TemplateApiError> parse_list_templates_query(const QueryMap& query) {
  // Unknown names are refused before anything else is read, so a misspelt parameter is reported
  // instead of being silently ignored.
  for (const auto& [key, value] : query)
    if (key != "orgId" && key != "filter" && key != "forBinding")
      return std::unexpected(bad_query("unexpected query parameter: " + key));

  ListTemplatesQuery out;
  auto org = query.find("orgId");
  // Trimmed before the check below, so an orgId made of blanks counts as missing. The other two
  // parameters are compared untrimmed.
  if (org != query.end()) out.org_id = text::trim(org->second);
  if (out.org_id.empty()) return std::unexpected(bad_query("orgId is required"));

  if (auto filter = query.find("filter"); filter != query.end()) {
    // The order must follow ListTemplatesFilter, as find_text turns the index into the enumerator.
    // There is no "trial" here, so that text is rejected although it is a valid status.
    static constexpr std::array<std::string_view, 4> filter_texts{"all", "published", "draft", "archived"};
    out.filter = find_text<ListTemplatesFilter>(filter_texts, filter->second);
    if (!out.filter) return std::unexpected(bad_query("invalid filter value: " + filter->second));
  }

  // An absent flag stays unset, which statuses_for treats as false. Spellings such as "True" or
  // "1" are refused.
  if (auto flag = query.find("forBinding"); flag != query.end()) {
    if (flag->second == "true")
      out.for_binding = true;
    else if (flag->second == "false")
      out.for_binding = false;
    else
      return std::unexpected(bad_query("forBinding must be literal \"true\" or \"false\", got: " + flag->second));
  }
  return out;
}

// Intersects what the purpose permits with what the filter asks for, in the order of the base
// list. For binding only published templates qualify, so filter draft with forBinding true gives
// an empty list.
std::vector<TemplateStatus> statuses_for(std::optional<ListTemplatesFilter> filter, std::optional<bool> for_binding) {
  using S = TemplateStatus;
  const std::vector<S> base = for_binding.value_or(false)
                                  ? std::vector<S>{S::published}
                                  : std::vector<S>{S::draft, S::trial, S::published, S::archived};
  std::vector<S> allowed;
  switch (filter.value_or(ListTemplatesFilter::all)) {
    case ListTemplatesFilter::published: allowed = {S::published}; break;
    case ListTemplatesFilter::draft: allowed = {S::draft}; break;
    case ListTemplatesFilter::archived: allowed = {S::archived}; break;
    // Archived templates are left out even for "all", which is also the case when no filter is
    // given; they appear only when the filter asks for them by name.
    case ListTemplatesFilter::all: allowed = {S::draft, S::trial, S::published}; break;
  }
  std::vector<S> out;
  for (auto s : base)
    if (std::find(allowed.begin(), allowed.end(), s) != allowed.end()) out.push_back(s);
  return out;
}

// The order of the checks decides which error a caller sees. The token comes before the query, so
// a caller without a valid session gets 401 even when the query is also wrong, and membership
// comes last because it needs the parsed orgId.
std::expected<ListTemplatesResponse, TemplateApiError> execute_list_templates(CanvasTemplateReadPort& port,
                                                                              std::optional<std::string> token,
                                                                              const QueryMap& query) {
  using Kind = TemplateApiError::Kind;
  // A missing token and a blank one are treated alike, and the session lookup then uses the
  // trimmed text.
  const std::string trimmed = token ? text::trim(*token) : std::string();
  if (trimmed.empty())
    return std::unexpected(
        api_error(Kind::unauthenticated, "UNAUTHENTICATED", "Bearer authorization token is required"));

  auto session = port.resolve_bearer_token(trimmed);
  if (!session) return std::unexpected(internal_error(session.error()));
  // The port answered but knows no such session, so this is the caller's error and not an internal
  // one.
  if (!*session)
    return std::unexpected(api_error(Kind::unauthenticated, "UNAUTHENTICATED", "Invalid or expired bearer token"));

  auto parsed = parse_list_templates_query(query);
  if (!parsed) return std::unexpected(parsed.error());

  // Any organisation the session's user belongs to may be listed, not only the session's own.
  auto membership = port.find_org_membership((*session)->user_id, parsed->org_id);
  if (!membership) return std::unexpected(internal_error(membership.error()));
  if (!*membership)
    return std::unexpected(
        api_error(Kind::forbidden, "NO_ORG_MEMBERSHIP", "Requester is not a member of the requested organization"));

  const auto statuses = statuses_for(parsed->filter, parsed->for_binding);
  ListTemplatesResponse response;
  // An impossible combination of filter and flag is a successful, empty listing, not an error.
  if (statuses.empty()) return response;

  auto records = port.list_templates_for_org(parsed->org_id, statuses);
  if (!records) return std::unexpected(internal_error(records.error()));
  // The store selects by organisation and status only, so the team rule is applied here, to
  // platform templates as well. Only the listing part of each record is passed on.
  for (const auto& record : *records)
    if (team_may_see(**membership, record)) response.templates.push_back(listing_of(record));
  return response;
}

// A null pointer stands for an absent value and gives no token, as does text with characters other
// than visible ASCII or tab.
std::optional<std::string> bearer_token_of(const std::string* value) {
  if (!value || !text::visible_ascii_or_tab(*value)) return std::nullopt;
  std::string_view v = *value;
  // Exactly two spellings of the scheme are accepted, so "BEARER abc" gives no token. The prefix
  // is 7 characters long, and the rest is returned untrimmed: "Bearer " alone yields an empty
  // token, which execute_list_templates then treats as missing.
  if (v.size() >= 7 && (v.starts_with("Bearer ") || v.starts_with("bearer "))) return std::string(v.substr(7));
  return std::nullopt;
}

}  // namespace hm
