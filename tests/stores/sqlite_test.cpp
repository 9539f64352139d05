/*
 * Exercises the SQLite wrapper against real database files, with a temporary directory for each
 * test that the fixture creates and removes. A test opens a connection, prepares and steps
 * statements on it, and checks results that hold either a value or an error with a message.
 * Statements and transactions work on their connection, so they are declared after it and
 * destroyed before it. Several expected messages are SQLite's own wording, so a change of that
 * text in the library would fail these tests as well.
 */
#include "core/stores/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

namespace {

using hm::sqlite::Database;
using hm::sqlite::Statement;
using hm::sqlite::Transaction;

// CREATE makes a missing file but not a missing directory, which the open test relies on. NOMUTEX
// drops SQLite's lock on the connection, so one connection must not be used from two threads at
// once.
constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number and the process id keep test processes running side by side out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("hm-sqlite-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // Runs after the test body has returned, so the connections held there as locals are already
  // closed when their files go.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Calling this twice with the same name gives two connections to one file, which the reopening
  // and locking tests depend on.
  Database open_file(const std::string& name = "t.sqlite") {
    auto db = Database::open((dir_ / name).string(), kFlags);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
    return std::move(*db);
  }

  std::filesystem::path dir_;
};

TEST_F(SqliteTest, RoundTripsEveryStorageClassThroughAFile) {
  {
    Database db = open_file();
    ASSERT_TRUE(db.exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n TEXT);"));
    auto insert = db.prepare("INSERT INTO t(i, r, s, b, n) VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(insert) << insert.error().message;
    const std::byte bytes[] = {std::byte{0}, std::byte{0xff}, std::byte{7}};
    // This is -(2^53 + 1), the first whole number below zero that a double cannot hold. It must
    // come back exactly through column_int64, while column_double rounds it to -9007199254740992,
    // so a detour through floating point would show.
    ASSERT_TRUE(insert->bind(1, std::int64_t{-9007199254740993}));
    ASSERT_TRUE(insert->bind(2, 0.1));
    // Four bytes: 'h', a NUL and the two UTF-8 bytes of 'é'. The explicit length keeps the NUL
    // from ending the text.
    ASSERT_TRUE(insert->bind(3, std::string_view("h\0é", 4)));
    ASSERT_TRUE(insert->bind_blob(4, bytes));
    // An empty optional binds NULL whatever its type, here into a TEXT column.
    ASSERT_TRUE(insert->bind(5, std::optional<double>()));
    ASSERT_TRUE(insert->run());
    EXPECT_EQ(db.last_insert_rowid(), 1);
    EXPECT_EQ(db.changes(), 1);
  }
  // Reopened: the row was written to the file.
  Database db = open_file();
  auto select = db.prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(select);
  // Two answers in one: the outer value says whether the step succeeded, the inner bool whether
  // there is a row. Columns count from 0, unlike the bind parameters, which count from 1.
  auto row = select->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*select->column_int64(0), -9007199254740993);
  EXPECT_EQ(*select->column_double(1), 0.1);
  EXPECT_EQ(*select->column_text(2), std::string("h\0é", 4));
  EXPECT_EQ(select->column_blob(3)->size(), 3u);
  EXPECT_EQ((*select->column_blob(3))[1], std::byte{0xff});
  EXPECT_TRUE(select->is_null(4));
  EXPECT_FALSE(select->column_optional_text(4)->has_value());
  EXPECT_EQ(**select->column_optional_int64(0), -9007199254740993);
  // A whole number reads as a float too; nothing else crosses storage classes.
  EXPECT_EQ(*select->column_double(0), -9007199254740992.0);
  // Running out of rows is a success holding false, not an error.
  auto done = select->step();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

TEST_F(SqliteTest, GettersRefuseOtherStorageClasses) {
  Database db = open_file();
  // One row without a table, with one column for each storage class at indexes 0 to 4, so index 5
  // is the first past the end.
  auto select = db.prepare("SELECT 1 AS i, 1.5 AS r, 'x' AS s, x'00' AS b, NULL AS n");
  ASSERT_TRUE(select);
  ASSERT_TRUE(*select->step());
  struct Case {
    const char* what;
    std::function<bool()> ok;
  };
  // The lambdas read the current row only when the loop calls them, so select must stay on that
  // row until then.
  const std::vector<Case> refused = {
      {"int64 of REAL", [&] { return select->column_int64(1).has_value(); }},
      {"int64 of TEXT", [&] { return select->column_int64(2).has_value(); }},
      {"int64 of NULL", [&] { return select->column_int64(4).has_value(); }},
      {"double of TEXT", [&] { return select->column_double(2).has_value(); }},
      {"double of BLOB", [&] { return select->column_double(3).has_value(); }},
      {"text of INTEGER", [&] { return select->column_text(0).has_value(); }},
      {"text of BLOB", [&] { return select->column_text(3).has_value(); }},
      {"text of NULL", [&] { return select->column_text(4).has_value(); }},
      {"blob of TEXT", [&] { return select->column_blob(2).has_value(); }},
      {"blob of NULL", [&] { return select->column_blob(4).has_value(); }},
      {"optional int64 of TEXT", [&] { return select->column_optional_int64(2).has_value(); }},
      {"index past the end", [&] { return select->column_int64(5).has_value(); }},
      {"negative index", [&] { return select->column_text(-1).has_value(); }},
  };
  for (const auto& c : refused) EXPECT_FALSE(c.ok()) << c.what;
  auto wrong = select->column_int64(2);
  // The message gives the type found, the zero-based index, the column's alias from the query and
  // the type wanted.
  EXPECT_EQ(wrong.error().message, "invalid column type TEXT at index: 2, name: s (expected INTEGER)");
}

TEST_F(SqliteTest, ErrorsCarryTheLibrarysText) {
  Database db = open_file();
  auto bad = db.prepare("SELECT * FROM missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such table: missing");

  ASSERT_TRUE(db.exec("CREATE TABLE u(k TEXT PRIMARY KEY); INSERT INTO u VALUES ('a');"));
  auto dup = db.exec("INSERT INTO u VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: u.k");
  // The extended result code is reported: it tells a primary key clash from other constraint
  // failures, although the text says UNIQUE.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);

  // A batch stops at its first failing statement; earlier ones stay applied.
  auto batch = db.exec("INSERT INTO u VALUES ('b'); INSERT INTO nowhere VALUES (1); INSERT INTO u VALUES ('c');");
  ASSERT_FALSE(batch);
  auto count = db.prepare("SELECT COUNT(*) FROM u");
  ASSERT_TRUE(*count->step());
  // Two rows: 'a' from before and 'b' from the batch. 'c' comes after the failing statement and is
  // not run.
  EXPECT_EQ(*count->column_int64(0), 2);
}

TEST_F(SqliteTest, OpenRefusesNulBytesAndMissingDirectories) {
  // The length of 3 puts the NUL inside the string. A C string would end there and name the file
  // "a" instead.
  auto nul = Database::open(std::string("a\0b", 3), kFlags);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "path contains a NUL byte");
  auto missing = Database::open((dir_ / "no" / "such" / "dir.sqlite").string(), kFlags);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "unable to open database file");
}

TEST_F(SqliteTest, ForeignKeysCascadeOnceEnabled) {
  Database db = open_file();
  // SQLite keeps this setting per connection, so it must be made on the one that runs the
  // statements below.
  ASSERT_TRUE(db.enable_foreign_keys());
  // OR REPLACE deletes the old 'x' row of p before inserting the new one. That delete cascades to
  // c, which ends up empty although p still has an 'x'.
  ASSERT_TRUE(
      db.exec("CREATE TABLE p(id TEXT PRIMARY KEY);"
              "CREATE TABLE c(pid TEXT PRIMARY KEY, FOREIGN KEY(pid) REFERENCES p(id) ON DELETE CASCADE);"
              "INSERT INTO p VALUES ('x'); INSERT INTO c VALUES ('x');"
              "INSERT OR REPLACE INTO p VALUES ('x');"));
  auto count = db.prepare("SELECT COUNT(*) FROM c");
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(*count->column_int64(0), 0);
}

TEST_F(SqliteTest, EmptyBlobStaysABlobAndStatementsRerun) {
  Database db = open_file();
  ASSERT_TRUE(db.exec("CREATE TABLE b(v BLOB)"));
  auto insert = db.prepare("INSERT INTO b VALUES (?)");
  // SQLite binds NULL when given a blob with a null data pointer, which an empty span has, so the
  // typeof check below proves that the wrapper keeps the two apart.
  ASSERT_TRUE(insert->bind_blob(1, {}));
  ASSERT_TRUE(insert->run());
  // SQLite refuses new bindings on a statement that has been stepped and not reset.
  insert->reset();
  ASSERT_TRUE(insert->bind_null(1));
  ASSERT_TRUE(insert->run());
  auto select = db.prepare("SELECT typeof(v) FROM b ORDER BY rowid");
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(*select->column_text(0), "blob");
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(*select->column_text(0), "null");
}

TEST_F(SqliteTest, InvalidUtf8TextIsRefused) {
  Database db = open_file();
  // CAST turns a blob into TEXT without checking its bytes, which gets invalid UTF-8 into a text
  // column. The bytes ed a0 80 would encode U+D800.
  auto select = db.prepare("SELECT CAST(x'61ff62' AS TEXT), CAST(x'eda080' AS TEXT), 'ok é'");
  ASSERT_TRUE(*select->step());
  EXPECT_FALSE(select->column_text(0));  // a stray 0xFF
  EXPECT_FALSE(select->column_text(1));  // an encoded surrogate
  EXPECT_EQ(*select->column_text(2), "ok é");
}

TEST_F(SqliteTest, TransactionsCommitOrRollBack) {
  Database db = open_file();
  ASSERT_TRUE(db.exec("CREATE TABLE t(v INTEGER)"));
  // Lists the rows as "1;2;" for comparison. The statement ends with the call, so no open read is
  // left on the connection.
  const auto values = [&db] {
    std::string out;
    auto select = db.prepare("SELECT v FROM t ORDER BY v");
    while (*select->step()) out += std::to_string(*select->column_int64(0)) + ";";
    return out;
  };
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx) << tx.error().message;
    EXPECT_TRUE(db.in_transaction());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
    // The refused begin must leave the outer transaction alone: the commit below still succeeds
    // and row 1 stays.
    auto nested = Transaction::begin(db);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, "cannot start a transaction within a transaction");
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());  // nothing left to commit
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(values(), "1;");

  // Going without a commit rolls back; so does an explicit rollback.
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
  }
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (3)"));
    EXPECT_TRUE(tx->rollback());
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(values(), "1;");

  // A transaction the library has already rolled back itself counts as rolled back.
  ASSERT_TRUE(
      db.exec("CREATE TRIGGER no_fours BEFORE INSERT ON t WHEN NEW.v = 4 "
              "BEGIN SELECT RAISE(ROLLBACK, 'no fours'); END"));
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (5)"));
    // The trigger's RAISE(ROLLBACK) ends the whole transaction, so row 5 goes as well. The later
    // rollback() finds nothing open and still reports success.
    auto refused = db.exec("INSERT INTO t VALUES (4)");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no fours");
    EXPECT_FALSE(db.in_transaction());
    EXPECT_TRUE(tx->rollback());
  }
  EXPECT_EQ(values(), "1;");
}

TEST_F(SqliteTest, BeginWaitsForAnotherWriterOnlyAsLongAsTheBusyTimeout) {
  Database a = open_file();
  Database b = open_file();
  ASSERT_TRUE(a.exec("CREATE TABLE t(v INTEGER)"));
  // Begin takes the write lock at once, before anything is written, which is why b is refused at
  // its own begin and not at a later insert.
  auto held = Transaction::begin(a);
  ASSERT_TRUE(held);
  ASSERT_TRUE(b.set_busy_timeout(std::chrono::milliseconds(0)));
  auto refused = Transaction::begin(b);
  ASSERT_FALSE(refused);
  // The low byte is the primary result code; masking accepts extended variants of SQLITE_BUSY too.
  EXPECT_EQ(refused.error().code & 0xff, SQLITE_BUSY);
  EXPECT_EQ(refused.error().message, "database is locked");
  EXPECT_FALSE(b.in_transaction());
  ASSERT_TRUE(held->commit());
  EXPECT_TRUE(Transaction::begin(b));
}

}  // namespace
