/*
 * Turns SQLite's C handles and result codes into move-only owners and Error values that carry the
 * library's text. Database::prepare() compiles a Statement that borrows the connection for its
 * messages; the caller binds, steps, and reads columns through getters that check index and
 * storage class before touching the value. Database::exec() runs each piece of a batch through the
 * same Statement type, and Transaction issues its BEGIN, COMMIT and ROLLBACK through exec(). Error
 * text belongs to the connection's latest call, so it is copied right after a failure.
 */
#include "core/stores/sqlite.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace hm::sqlite {

std::string_view type_name(Type type) {
  switch (type) {
    case Type::integer: return "INTEGER";
    case Type::real: return "REAL";
    case Type::text: return "TEXT";
    case Type::blob: return "BLOB";
    case Type::null: return "NULL";
  }
  // Reached only by a value outside the enumerators, which column_type()'s cast from int does not
  // rule out.
  return "UNKNOWN";
}

// --- Statement ---------------------------------------------------------------------

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// Nulling the source leaves its destructor nothing to finalize, so each handle is finalized once.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-move would finalize the statement and then keep the dangling pointer.
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

// Call it before anything else uses the connection, since a later call may replace the message.
// With no connection, the generic text for the code is used.
Error Statement::last_error(int code) const { return Error{code, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code)}; }

Error Statement::type_error(int index, Type wanted) const {
  // The range test comes first because SQLite leaves the type of a column outside the row
  // undefined. Asking for an INTEGER from a TEXT column 0 called id gives "invalid column type
  // TEXT at index: 0, name: id (expected INTEGER)".
  if (index < 0 || index >= column_count()) return Error{SQLITE_RANGE, fmt::format("invalid column index: {}", index)};
  return Error{SQLITE_MISMATCH,
               fmt::format("invalid column type {} at index: {}, name: {} (expected {})", type_name(column_type(index)),
                           index, column_name(index), type_name(wanted))};
}

Result<void> Statement::check_bind(int code) const {
  if (code == SQLITE_OK) return {};
  return std::unexpected(last_error(code));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value)); }

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT has the library copy the bytes before it returns, so the view may die right
  // after the call. The explicit length means no terminator is needed.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  // A null pointer would bind NULL; an empty blob must stay a blob.
  static const std::byte empty{};
  const void* data = bytes.empty() ? &empty : bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Everything except a row or normal completion lands here, including SQLITE_BUSY when another
  // connection holds the lock.
  return std::unexpected(last_error(rc));
}

// Rows are stepped over and dropped, so a statement that does return some still runs to its end.
Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

// The ignored result repeats the failure of the last step(), which step() has already reported.
void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// The cast holds because the enumerators are defined as SQLite's own type codes.
Type Statement::column_type(int index) const { return static_cast<Type>(sqlite3_column_type(stmt_, index)); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  // SQLite returns null when it runs out of memory, and building a std::string from null is
  // undefined.
  return name ? name : "";
}

Result<std::int64_t> Statement::column_int64(int index) const {
  // One condition covers two failures, which type_error() separates again: with 3 columns, index 3
  // gives SQLITE_RANGE, while a TEXT value at index 0 gives SQLITE_MISMATCH.
  if (index < 0 || index >= column_count() || column_type(index) != Type::integer)
    return std::unexpected(type_error(index, Type::integer));
  return sqlite3_column_int64(stmt_, index);
}

Result<double> Statement::column_double(int index) const {
  if (index < 0 || index >= column_count()) return std::unexpected(type_error(index, Type::real));
  const Type t = column_type(index);
  if (t == Type::real) return sqlite3_column_double(stmt_, index);
  // Integers are accepted because a column with NUMERIC affinity stores 2.0 as the integer 2.
  // Magnitudes above 2^53 may be rounded.
  if (t == Type::integer) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  return std::unexpected(type_error(index, Type::real));
}

Result<std::string_view> Statement::column_text_view(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != Type::text)
    return std::unexpected(type_error(index, Type::text));
  // The pointer is fetched before the length, so that the byte count describes the UTF-8 form just
  // produced.
  const auto* p = sqlite3_column_text(stmt_, index);
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  if (!p) {
    if (n == 0) return std::string_view();
    return std::unexpected(last_error(SQLITE_NOMEM));
  }
  // SQLite stores TEXT without checking its encoding, so malformed bytes can turn up here and are
  // refused as a mismatch.
  if (!text::valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n)))
    return std::unexpected(
        Error{SQLITE_MISMATCH, fmt::format("invalid UTF-8 text at index: {}, name: {}", index, column_name(index))});
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

Result<std::string> Statement::column_text(int index) const {
  auto view = column_text_view(index);
  if (!view) return std::unexpected(std::move(view.error()));
  // The copy frees the caller from the view's lifetime, which ends at the next step.
  return std::string(*view);
}

Result<std::span<const std::byte>> Statement::column_blob_view(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != Type::blob)
    return std::unexpected(type_error(index, Type::blob));
  const void* p = sqlite3_column_blob(stmt_, index);
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  // SQLite returns a null pointer for a zero-length blob, so null is a failure only when the
  // length says there should be bytes.
  if (!p) {
    if (n == 0) return std::span<const std::byte>();
    return std::unexpected(last_error(SQLITE_NOMEM));
  }
  return std::span<const std::byte>(static_cast<const std::byte*>(p), n);
}

Result<std::vector<std::byte>> Statement::column_blob(int index) const {
  auto view = column_blob_view(index);
  if (!view) return std::unexpected(std::move(view.error()));
  return std::vector<std::byte>(view->begin(), view->end());
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
  // An index out of range skips this branch and reaches column_int64(), which reports
  // SQLITE_RANGE; it never passes for a NULL value.
  if (index >= 0 && index < column_count() && is_null(index)) return std::optional<std::int64_t>();
  auto v = column_int64(index);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

Result<std::optional<double>> Statement::column_optional_double(int index) const {
  if (index >= 0 && index < column_count() && is_null(index)) return std::optional<double>();
  auto v = column_double(index);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<double>(*v);
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (index >= 0 && index < column_count() && is_null(index)) return std::optional<std::string>();
  auto v = column_text(index);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

Result<std::optional<std::span<const std::byte>>> Statement::column_optional_blob_view(int index) const {
  if (index >= 0 && index < column_count() && is_null(index)) return std::optional<std::span<const std::byte>>();
  auto v = column_blob_view(index);
  if (!v) return std::unexpected(std::move(v.error()));
  // An empty blob comes back as a present, empty span, distinct from the missing value that NULL
  // gives.
  return std::optional<std::span<const std::byte>>(*v);
}

// --- Database ----------------------------------------------------------------------

Result<Database> Database::open(std::string_view path, int flags) {
  // The library reads the path as a C string, so "a.db", a NUL and "x" would silently open "a.db".
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(Error{SQLITE_MISUSE, "path contains a NUL byte"});
  sqlite3* raw = nullptr;
  const std::string owned(path);
  const int rc = sqlite3_open_v2(owned.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied into the Error before the close below frees the handle that owns it.
    Error error{rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    sqlite3_close_v2(raw);  // a handle is usually allocated even on failure
    return std::unexpected(std::move(error));
  }
  // Extended codes tell SQLITE_BUSY_SNAPSHOT, SQLITE_CONSTRAINT_FOREIGNKEY and so on apart.
  sqlite3_extended_result_codes(raw, 1);
  return Database(raw);
}

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// Clearing the pointer makes a second call do nothing, which the destructor relies on after an
// explicit close.
void Database::close() {
  // close_v2 defers the close until stray statements are finalized, instead of failing.
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Error Database::last_error(int code) const { return Error{code, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code)}; }

std::string Database::error_message() const { return db_ ? sqlite3_errmsg(db_) : "no database connection"; }

Result<void> Database::exec(std::string_view sql) {
  if (!db_) return std::unexpected(Error{SQLITE_MISUSE, "no database connection"});
  // sqlite3_exec needs a terminated string; prepare each statement ourselves instead so
  // the text may hold anything, and stop at the first failure.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &next);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    if (!stmt) break;  // only white space or comments were left
    // Taking ownership here finalizes the statement on every way out of the iteration, before the
    // next one is prepared.
    Statement statement(db_, stmt);
    // Statements that ran earlier in the batch keep their effect unless the caller opened a
    // transaction around them.
    if (auto done = statement.run(); !done) return done;
    // For "A; B" the first pass leaves next just after the first semicolon, and the second pass
    // compiles B.
    tail = next;
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (!db_) return std::unexpected(Error{SQLITE_MISUSE, "no database connection"});
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  // Text holding only white space or comments compiles without error but yields no statement.
  if (!stmt) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  return Statement(db_, stmt);
}

Result<void> Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (!db_) return std::unexpected(Error{SQLITE_MISUSE, "no database connection"});
  // A count of zero or less turns waiting off, so a locked database fails at once with
  // SQLITE_BUSY.
  const int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Database::enable_foreign_keys() {
  if (!db_) return std::unexpected(Error{SQLITE_MISUSE, "no database connection"});
  int on = 0;
  const int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &on);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  // The library writes the setting now in force to on, so success is judged by that as well as by
  // the result code.
  if (on != 1) return std::unexpected(Error{SQLITE_ERROR, "foreign key enforcement could not be switched on"});
  return {};
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
bool Database::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// --- Transaction -------------------------------------------------------------------

Result<Transaction> Transaction::begin(Database& db) {
  // The object is made only after BEGIN succeeds. Inside an already open transaction BEGIN fails,
  // so no second object can roll back the outer one.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(std::move(begun.error()));
  return Transaction(db);
}

Transaction::~Transaction() {
  // A destructor cannot report a failure, so the result is dropped; call rollback() directly to
  // see it.
  if (db_) (void)rollback();
}

Result<void> Transaction::commit() {
  if (!db_) return std::unexpected(Error{SQLITE_MISUSE, "no open transaction"});
  auto done = db_->exec("COMMIT");
  // Cleared only on success: after a failure such as SQLITE_BUSY the destructor still rolls back.
  if (done) db_ = nullptr;
  return done;
}

Result<void> Transaction::rollback() {
  // Letting go first makes a repeated call, or the destructor afterwards, a successful no-op.
  Database* db = std::exchange(db_, nullptr);
  if (!db || !db->in_transaction()) return {};
  return db->exec("ROLLBACK");
}

}  // namespace hm::sqlite
