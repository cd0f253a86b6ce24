#include "sql/statement.hpp"

#include <sqlite3.h>

#include <climits>
#include <algorithm>
#include <cstring>

#include "backup/counted_system_calls.hpp"
#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::vault {
namespace {

DatabaseError last_failure(sqlite3* db, int rc) {
  // With the v2/v3 interfaces the step's own code is the precise one; the handle's message
  // still belongs to that failure.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return DatabaseError::sqlite(db != nullptr ? sqlite3_extended_errcode(db) : rc, message != nullptr ? message : "");
}

DatabaseError failure_of(sqlite3* db, int rc) {
  DatabaseError error = last_failure(db, rc);
  // Keep the primary code of the call that failed even if the handle reports a later one.
  if ((error.extended_code & 0xff) != (rc & 0xff)) {
    error.extended_code = rc;
    error.primary_code = rc & 0xff;
  }
  return error;
}

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (statement_ != nullptr) sqlite3_finalize(statement_);  // a finalize failure is ignored
  }
  sqlite3_stmt** out() noexcept { return &statement_; }
  [[nodiscard]] sqlite3_stmt* get() const noexcept { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// Prepares the one statement of `sql`; `tail` receives what follows it.
DatabaseStatus prepare(Connection& connection, std::string_view sql, Statement& statement, std::string_view& tail) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(DatabaseError::of_kind(DatabaseErrorKind::MultipleStatements, "SQL text too long"));
  const char* rest = nullptr;
  const int rc = sqlite3_prepare_v3(connection.handle(), sql.data(), static_cast<int>(sql.size()), 0,
                                    statement.out(), &rest);
  if (rc != SQLITE_OK) return std::unexpected(failure_of(connection.handle(), rc));
  const std::size_t used = rest != nullptr ? static_cast<std::size_t>(rest - sql.data()) : sql.size();
  tail = sql.substr(used);
  return {};
}

// Where the white space and comments at the start of `text` end, read exactly as SQLite's
// tokenizer reads them, so that the empty statement SQLite would skip is seen wherever SQLite sees
// it. A run of white space begins with a blank, a tab, a line feed, a form feed or a carriage
// return and then also takes vertical tabs (a vertical tab that begins a token is an illegal
// token, not white space). The byte-order mark EF BB BF is white space. "--" runs up to its line
// feed, which begins a run of its own; "/*" up to its "*/", or to the end of the text (which
// SQLite also takes as a comment), but a "/*" that ends the text is a slash. A semicolon is an
// empty statement, not white space; a NUL byte, at which SQLite stops reading (inside a comment
// too), is something else.
std::size_t end_of_space_and_comments(std::string_view text) {
  // SQLite reads a NUL-terminated copy of the text: past its end stands a NUL.
  const auto byte = [&](std::size_t at) -> unsigned char {
    return at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
  };
  const auto begins_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  const auto continues_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = byte(at);
    if (begins_space(c)) {
      ++at;
      while (continues_space(byte(at))) ++at;
    } else if (c == 0xEF && byte(at + 1) == 0xBB && byte(at + 2) == 0xBF) {
      at += 3;
    } else if (c == '-' && byte(at + 1) == '-') {
      at += 2;
      while (byte(at) != 0 && byte(at) != '\n') ++at;
    } else if (c == '/' && byte(at + 1) == '*' && byte(at + 2) != 0) {
      at += 2;
      while (!(byte(at) == '*' && byte(at + 1) == '/') && byte(at + 1) != 0) ++at;
      at += byte(at + 1) == 0 ? 1 : 2;
    } else {
      break;
    }
  }
  return at;
}

// Prepares the one statement a text must hold. SQLite's parser skips empty statements before the
// first real one, so ";DELETE ..." would run its DELETE: a semicolon before the statement is a
// statement too and is refused, as is anything after it but white space and comments (";;" too),
// all before anything runs.
DatabaseStatus prepare_one(Connection& connection, std::string_view sql, Statement& statement) {
  const std::size_t head = end_of_space_and_comments(sql);
  if (head < sql.size() && sql[head] == ';')
    return std::unexpected(DatabaseError::of_kind(DatabaseErrorKind::MultipleStatements,
                                                  "the SQL text holds an empty statement before its statement"));
  std::string_view tail;
  LEDGROVE_TRY(prepare(connection, sql, statement, tail));
  if (statement.get() == nullptr)
    return std::unexpected(DatabaseError::of_kind(DatabaseErrorKind::MultipleStatements, "the SQL text holds no statement"));
  if (end_of_space_and_comments(tail) != tail.size())
    return std::unexpected(DatabaseError::of_kind(DatabaseErrorKind::MultipleStatements,
                                                  "the SQL text holds a second statement"));
  return {};
}

DatabaseStatus bind_all(Connection& connection, sqlite3_stmt* statement, SqlParameters parameters) {
  const int expected = sqlite3_bind_parameter_count(statement);
  const auto mismatch = [&] {
    DatabaseError error = DatabaseError::of_kind(DatabaseErrorKind::ParameterCountMismatch);
    error.expected_parameters = expected;
    error.supplied_parameters = static_cast<int>(std::min<std::size_t>(parameters.size(), INT_MAX));
    return std::unexpected(std::move(error));
  };
  if (parameters.size() != static_cast<std::size_t>(expected)) return mismatch();
  int position = 1;
  for (const SqlParameter& parameter : parameters) {
    int rc = SQLITE_OK;
    const auto& value = parameter.value();
    if (std::holds_alternative<SqlParameter::Null>(value)) {
      rc = sqlite3_bind_null(statement, position);
    } else if (const auto* text = std::get_if<std::string_view>(&value)) {
      rc = sqlite3_bind_text64(statement, position, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(statement, position, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(statement, position, *real);
    } else if (const auto* blob = std::get_if<SqlParameter::Blob>(&value)) {
      if (blob->bytes.empty()) {
        rc = sqlite3_bind_zeroblob(statement, position, 0);
      } else {
        rc = sqlite3_bind_blob64(statement, position, blob->bytes.data(), blob->bytes.size(), SQLITE_TRANSIENT);
      }
    }
    if (rc != SQLITE_OK) return std::unexpected(failure_of(connection.handle(), rc));
    ++position;
  }
  return {};
}

DatabaseResult<Connection> open_with(const char* name, int flags) {
  // SQLite's table of system calls is filled before any connection reads it.
  (void)count_system_calls();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name, &db, flags, nullptr);
  Connection connection(db);  // closes a half-opened handle on failure too
  if (rc != SQLITE_OK) {
    if (db == nullptr) return std::unexpected(DatabaseError::sqlite(rc, sqlite3_errstr(rc)));
    return std::unexpected(failure_of(db, rc));
  }
  // Extended codes let the mapping tell SQLITE_IOERR_* apart in diagnostics.
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

}  // namespace

// --- connection -------------------------------------------------------------------------------

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

bool Connection::in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

void Connection::close() noexcept {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);  // a close error is ignored; v2 also frees once stray statements end
    db_ = nullptr;
  }
}

int workspace_open_flags() noexcept {
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

DatabaseResult<Connection> open_connection(const std::filesystem::path& path, int flags) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos || !contracts::is_valid_utf8(name))
    return std::unexpected(DatabaseError::of_kind(DatabaseErrorKind::InvalidPath, "path is not UTF-8 or holds NUL"));
  return open_with(name.c_str(), flags);
}

DatabaseResult<Connection> open_connection_name(std::string_view name, int flags) {
  const std::string copy(name);
  if (copy.find('\0') != std::string::npos || !contracts::is_valid_utf8(copy))
    return std::unexpected(DatabaseError::of_kind(DatabaseErrorKind::InvalidPath, "name is not UTF-8 or holds NUL"));
  return open_with(copy.c_str(), flags);
}

// --- rows -------------------------------------------------------------------------------------

int Row::column_count() const noexcept { return sqlite3_column_count(statement_); }

DatabaseResult<StorageClass> Row::storage_class(int column) const {
  if (column < 0 || column >= column_count()) {
    DatabaseError error = DatabaseError::of_kind(DatabaseErrorKind::ColumnIndexOutOfRange);
    error.column = column;
    return std::unexpected(std::move(error));
  }
  return static_cast<StorageClass>(sqlite3_column_type(statement_, column));
}

DatabaseError Row::wrong_type(int column, StorageClass found) const {
  DatabaseError error = DatabaseError::of_kind(DatabaseErrorKind::WrongColumnType);
  error.column = column;
  if (const char* name = sqlite3_column_name(statement_, column)) error.column_name = name;
  error.found = found;
  return error;
}

DatabaseError Row::malformed(int column, std::string_view why) const {
  DatabaseError error = DatabaseError::of_kind(DatabaseErrorKind::MalformedStoredValue, std::string(why));
  error.column = column;
  if (column >= 0 && column < column_count()) {
    if (const char* name = sqlite3_column_name(statement_, column)) error.column_name = name;
  }
  return error;
}

DatabaseResult<std::optional<std::string>> Row::read_optional_text(int column) const {
  auto found = storage_class(column);
  if (!found) return std::unexpected(std::move(found).error());
  if (*found == StorageClass::Null) return std::optional<std::string>();
  if (*found != StorageClass::Text) return std::unexpected(wrong_type(column, *found));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int length = sqlite3_column_bytes(statement_, column);
  const std::string_view text = bytes != nullptr ? std::string_view(bytes, static_cast<std::size_t>(length)) : "";
  if (!contracts::is_valid_utf8(text)) {
    DatabaseError error = DatabaseError::of_kind(DatabaseErrorKind::InvalidText);
    error.column = column;
    return std::unexpected(std::move(error));
  }
  return std::optional<std::string>(std::string(text));
}

DatabaseResult<std::string> Row::read_text(int column) const {
  auto text = read_optional_text(column);
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return std::unexpected(wrong_type(column, StorageClass::Null));
  return std::move(**text);
}

DatabaseResult<std::optional<std::int64_t>> Row::read_optional_integer(int column) const {
  auto found = storage_class(column);
  if (!found) return std::unexpected(std::move(found).error());
  if (*found == StorageClass::Null) return std::optional<std::int64_t>();
  if (*found != StorageClass::Integer) return std::unexpected(wrong_type(column, *found));
  return std::optional<std::int64_t>(sqlite3_column_int64(statement_, column));
}

DatabaseResult<std::int64_t> Row::read_integer(int column) const {
  auto value = read_optional_integer(column);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::unexpected(wrong_type(column, StorageClass::Null));
  return **value;
}

DatabaseResult<bool> Row::read_boolean(int column) const {
  auto value = read_integer(column);
  if (!value) return std::unexpected(std::move(value).error());
  return *value != 0;
}

DatabaseResult<std::vector<std::uint8_t>> Row::read_blob(int column) const {
  auto found = storage_class(column);
  if (!found) return std::unexpected(std::move(found).error());
  if (*found != StorageClass::Blob) return std::unexpected(wrong_type(column, *found));
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  const int length = sqlite3_column_bytes(statement_, column);
  if (bytes == nullptr || length <= 0) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

// --- facilities -------------------------------------------------------------------------------

namespace detail {

DatabaseResult<std::size_t> step_rows(Connection& connection, std::string_view sql, SqlParameters parameters,
                                      bool first_only, FunctionRef<bool(const Row&)> on_row) {
  Statement statement;
  LEDGROVE_TRY(prepare_one(connection, sql, statement));
  LEDGROVE_TRY(bind_all(connection, statement.get(), parameters));

  std::size_t rows = 0;
  for (;;) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) {
      ++rows;
      const bool more = on_row(Row(statement.get()));
      if (!more || first_only) {
        sqlite3_reset(statement.get());  // the outcome of this reset is not reported
        return rows;
      }
      continue;
    }
    if (rc == SQLITE_DONE) {
      if (const int reset = sqlite3_reset(statement.get()); reset != SQLITE_OK)
        return std::unexpected(failure_of(connection.handle(), reset));
      return rows;
    }
    DatabaseError error = failure_of(connection.handle(), rc);
    sqlite3_reset(statement.get());
    return std::unexpected(std::move(error));
  }
}

}  // namespace detail

DatabaseResult<std::int64_t> execute_statement(Connection& connection, std::string_view sql,
                                               SqlParameters parameters) {
  bool produced_row = false;
  auto stepped = detail::step_rows(connection, sql, parameters, true, [&](const Row&) {
    produced_row = true;
    return false;
  });
  if (!stepped) return std::unexpected(std::move(stepped).error());
  if (produced_row)
    return std::unexpected(DatabaseError::of_kind(DatabaseErrorKind::StatementReturnedRows));
  return static_cast<std::int64_t>(sqlite3_changes64(connection.handle()));
}

RepeatedStatement::~RepeatedStatement() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);  // a finalize failure is ignored
}

DatabaseResult<std::int64_t> RepeatedStatement::execute(SqlParameters parameters) {
  if (statement_ == nullptr) {
    Statement prepared;
    LEDGROVE_TRY(prepare_one(*connection_, sql_, prepared));
    statement_ = std::exchange(*prepared.out(), nullptr);
  }
  // Bindings left from the previous run are replaced one by one; a count mismatch is refused
  // before any is bound, as for a fresh statement.
  LEDGROVE_TRY(bind_all(*connection_, statement_, parameters));
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) {
    sqlite3_reset(statement_);
    return std::unexpected(DatabaseError::of_kind(DatabaseErrorKind::StatementReturnedRows));
  }
  if (rc == SQLITE_DONE) {
    if (const int reset = sqlite3_reset(statement_); reset != SQLITE_OK)
      return std::unexpected(failure_of(connection_->handle(), reset));
    return static_cast<std::int64_t>(sqlite3_changes64(connection_->handle()));
  }
  DatabaseError error = failure_of(connection_->handle(), rc);
  sqlite3_reset(statement_);
  return std::unexpected(std::move(error));
}

DatabaseStatus execute_script(Connection& connection, std::string_view sql) {
  std::string_view rest = sql;
  while (!rest.empty()) {
    Statement statement;
    std::string_view tail;
    LEDGROVE_TRY(prepare(connection, rest, statement, tail));
    if (statement.get() == nullptr) break;  // only white space or comments were left
    const int rc = sqlite3_step(statement.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      DatabaseError error = failure_of(connection.handle(), rc);
      sqlite3_reset(statement.get());
      return std::unexpected(std::move(error));
    }
    sqlite3_reset(statement.get());
    rest = tail;
  }
  return {};
}

// --- transactions -----------------------------------------------------------------------------

DatabaseResult<StoreTransaction> begin_transaction(Connection& connection, std::string_view begin) {
  LEDGROVE_TRY(execute_script(connection, begin));
  return StoreTransaction(connection);
}

StoreTransaction::~StoreTransaction() {
  if (connection_ != nullptr && connection_->in_transaction()) {
    (void)execute_script(*connection_, "ROLLBACK");  // a rollback's outcome is never reported
  }
}

DatabaseResult<StoreTransaction> begin_write_transaction(Connection& connection) {
  return begin_transaction(connection, "BEGIN IMMEDIATE");
}

DatabaseResult<StoreTransaction> begin_read_transaction(Connection& connection) {
  return begin_transaction(connection, "BEGIN DEFERRED");
}

DatabaseStatus commit_transaction(StoreTransaction&& transaction) {
  Connection* connection = std::exchange(transaction.connection_, nullptr);
  if (connection == nullptr) return {};
  DatabaseStatus committed = execute_script(*connection, "COMMIT");
  if (connection->in_transaction()) (void)execute_script(*connection, "ROLLBACK");
  return committed;
}

DatabaseStatus rollback_transaction(StoreTransaction&& transaction) {
  Connection* connection = std::exchange(transaction.connection_, nullptr);
  if (connection == nullptr || !connection->in_transaction()) return {};
  return execute_script(*connection, "ROLLBACK");
}

}  // namespace ledgrove::vault
