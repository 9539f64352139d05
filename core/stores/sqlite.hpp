// A thin RAII layer over the SQLite C API: one connection, prepared statements with
// positional binds, and column getters that refuse a value of another storage class.
// Every fallible call returns std::expected with the library's own error text.
//
// Not thread-safe by itself: a Database and its Statements are used by one thread at a
// time (callers hold their own lock). A Statement must not outlive its Database.
#pragma once
#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hm::sqlite {

struct Error {
  int code = SQLITE_ERROR;  // the library's (extended) result code
  std::string message;      // the library's description, e.g. "no such table: t"
};

template <class T>
using Result = std::expected<T, Error>;

// The storage class of a column value.
enum class Type {
  integer = SQLITE_INTEGER,
  real = SQLITE_FLOAT,
  text = SQLITE_TEXT,
  blob = SQLITE_BLOB,
  null = SQLITE_NULL
};

std::string_view type_name(Type type);

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Positional parameters, 1-based as in SQL ("?1", "?").
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view text);                  // copied by the library
  Result<void> bind_blob(int index, std::span<const std::byte> bytes);  // copied by the library
  Result<void> bind_null(int index);
  Result<void> bind(int index, std::optional<double> value) { return value ? bind(index, *value) : bind_null(index); }
  // Avoid accidental bool/char* overloads picking the wrong form.
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, bool value) = delete;
  Result<void> bind(int index, std::span<const std::byte> bytes) { return bind_blob(index, bytes); }
  Result<void> bind(int index, const std::vector<std::byte>& bytes) { return bind_blob(index, bytes); }
  Result<void> bind(int index, std::nullptr_t) { return bind_null(index); }

  // Binds args to parameters 1, 2, ... in order; stops at the first failure.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    Result<void> done;
    int index = 0;
    ((done ? (done = bind(++index, args), 0) : 0), ...);
    return done;
  }

  // Advances: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows (steps until done).
  Result<void> run();
  // Makes the statement ready to run again; bindings stay unless cleared.
  void reset();
  void clear_bindings();

  int column_count() const;
  Type column_type(int index) const;
  std::string column_name(int index) const;
  bool is_null(int index) const { return column_type(index) == Type::null; }

  // Strict getters: a value of another storage class is an error naming the column.
  Result<std::int64_t> column_int64(int index) const;                    // INTEGER only
  Result<double> column_double(int index) const;                         // REAL or INTEGER
  Result<std::string> column_text(int index) const;                      // TEXT only, valid UTF-8
  Result<std::string_view> column_text_view(int index) const;            // same; valid until the next step
  Result<std::vector<std::byte>> column_blob(int index) const;           // BLOB only
  Result<std::span<const std::byte>> column_blob_view(int index) const;  // same; valid until the next step
  // NULL gives none; otherwise as above.
  Result<std::optional<std::int64_t>> column_optional_int64(int index) const;
  Result<std::optional<double>> column_optional_double(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;
  Result<std::optional<std::span<const std::byte>>> column_optional_blob_view(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error(int code) const;
  Error type_error(int index, Type wanted) const;
  Result<void> check_bind(int code) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Flags as for sqlite3_open_v2 (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | ...).
  // A path holding a NUL byte is refused before the library sees it.
  static Result<Database> open(std::string_view path, int flags);

  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  explicit operator bool() const { return db_ != nullptr; }

  // Runs one or more statements as a batch (no results read).
  Result<void> exec(std::string_view sql);
  // Prepares exactly the first statement of sql.
  Result<Statement> prepare(std::string_view sql);
  // Prepares one statement, binds args to parameters 1, 2, ... and runs it to the end.
  template <class... Args>
  Result<void> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind_all(args...); !bound) return bound;
    return stmt->run();
  }

  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // Foreign-key enforcement for this connection (off by default in some builds).
  Result<void> enable_foreign_keys();

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // True while a transaction is open (the connection is out of autocommit mode).
  bool in_transaction() const;
  // The library's description of the connection's latest error.
  std::string error_message() const;

  sqlite3* handle() const { return db_; }
  void close();

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  Error last_error(int code) const;

  sqlite3* db_ = nullptr;
};

// One connection for a store whose operations must not interleave: each runs under a
// mutex. An exception escaping an operation leaves the connection in an unknown state,
// so every later operation is refused with "sqlite lock poisoned".
class GuardedDatabase {
 public:
  explicit GuardedDatabase(Database db) : db_(std::move(db)) {}

  // f(Database&) returns std::expected<T, std::string>, and so does run.
  template <class F>
  auto run(F&& f) -> std::invoke_result_t<F&, Database&> {
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(std::string("sqlite lock poisoned"));
    try {
      return f(db_);
    } catch (const std::exception& e) {
      broken_ = true;
      return std::unexpected(std::string("sqlite operation aborted: ") + e.what());
    } catch (...) {
      broken_ = true;
      return std::unexpected(std::string("sqlite operation aborted: unknown exception"));
    }
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  Database db_;
};

// A write transaction: BEGIN IMMEDIATE when it is made (the write lock is taken at once,
// waiting as the busy timeout allows), ROLLBACK when it goes without a commit. The
// Database must outlive it.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // A failed commit leaves the transaction open: roll it back (or let it go).
  Result<void> commit();
  // Undoes everything since begin. A transaction the library has already rolled back by
  // itself (after a full disk or an I/O error, say) counts as rolled back.
  Result<void> rollback();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_ = nullptr;  // null once committed or rolled back
};

}  // namespace hm::sqlite
