#pragma once
// Statement execution on the store's one connection: statements that return nothing, one-row and
// all-row queries, scripts, and the transaction guard.
//
// Every statement is prepared from its fixed SQL text for one use, bound by position ("?1",
// "?2", ...), stepped, reset and finalized before the facility returns; nothing of it outlives
// the call. A text must hold one statement: anything before or after it but white space and
// comments, an empty statement (";;", ";SELECT ...") too, is refused (MultipleStatements) before
// anything runs. Column
// readers never convert between SQLite's storage classes: an integer stored as text is not an
// integer.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ledgrove/vault/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ledgrove::vault {

// --- connection -------------------------------------------------------------------------------

// One SQLite (SQLCipher) connection; closing it ignores the close's outcome.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) noexcept : db_(handle) {}
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  [[nodiscard]] sqlite3* handle() const noexcept { return db_; }
  [[nodiscard]] bool is_open() const noexcept { return db_ != nullptr; }
  // True while the connection is inside a transaction (not in autocommit mode).
  [[nodiscard]] bool in_transaction() const noexcept;
  void close() noexcept;

 private:
  sqlite3* db_ = nullptr;
};

// The flags every workspace-style connection uses: read-write, create, URI names, and no
// connection mutex (the store's own mutex serialises every use).
[[nodiscard]] int workspace_open_flags() noexcept;

// Opens `path` with `flags`; a path that is not UTF-8 or holds a NUL is InvalidPath. No key.
[[nodiscard]] DatabaseResult<Connection> open_connection(const std::filesystem::path& path, int flags);
// The same for a name that is not a file path (":memory:", a "file:" URI).
[[nodiscard]] DatabaseResult<Connection> open_connection_name(std::string_view name, int flags);

// --- parameters -------------------------------------------------------------------------------

// One value bound to a placeholder. Texts and blobs are views: SQLite copies them at bind time,
// so they must only outlive the call they are passed to.
class SqlParameter {
 public:
  struct Null {};
  struct Blob {
    std::span<const std::uint8_t> bytes;
  };
  using Value = std::variant<Null, std::string_view, std::int64_t, double, Blob>;

  [[nodiscard]] static SqlParameter null() noexcept { return SqlParameter(Null{}); }
  [[nodiscard]] static SqlParameter text(std::string_view text) noexcept { return SqlParameter(text); }
  [[nodiscard]] static SqlParameter integer(std::int64_t value) noexcept { return SqlParameter(value); }
  [[nodiscard]] static SqlParameter boolean(bool value) noexcept {
    return SqlParameter(static_cast<std::int64_t>(value ? 1 : 0));
  }
  [[nodiscard]] static SqlParameter real(double value) noexcept { return SqlParameter(value); }
  // An empty byte string binds as a zero-length blob, never as NULL.
  [[nodiscard]] static SqlParameter blob(std::span<const std::uint8_t> bytes) noexcept {
    return SqlParameter(Blob{bytes});
  }
  [[nodiscard]] static SqlParameter optional_text(const std::optional<std::string>& text) noexcept {
    return text ? SqlParameter::text(*text) : null();
  }
  // A temporary optional would leave the view dangling once the parameter list outlives it.
  static SqlParameter optional_text(std::optional<std::string>&&) = delete;
  [[nodiscard]] static SqlParameter optional_integer(std::optional<std::int64_t> value) noexcept {
    return value ? integer(*value) : null();
  }

  [[nodiscard]] const Value& value() const noexcept { return value_; }

 private:
  explicit SqlParameter(Value value) noexcept : value_(value) {}
  Value value_;
};

using SqlParameters = std::span<const SqlParameter>;

// --- rows -------------------------------------------------------------------------------------

// The current result row of a statement, valid only inside the row reader it is handed to.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) noexcept : statement_(statement) {}

  [[nodiscard]] int column_count() const noexcept;

  [[nodiscard]] DatabaseResult<std::string> read_text(int column) const;
  [[nodiscard]] DatabaseResult<std::int64_t> read_integer(int column) const;
  [[nodiscard]] DatabaseResult<bool> read_boolean(int column) const;  // non-zero is true
  [[nodiscard]] DatabaseResult<std::vector<std::uint8_t>> read_blob(int column) const;
  [[nodiscard]] DatabaseResult<std::optional<std::string>> read_optional_text(int column) const;
  [[nodiscard]] DatabaseResult<std::optional<std::int64_t>> read_optional_integer(int column) const;

  // A row reader's own refusal of a stored value (MalformedStoredValue), naming the column.
  [[nodiscard]] DatabaseError malformed(int column, std::string_view why) const;

 private:
  [[nodiscard]] DatabaseResult<StorageClass> storage_class(int column) const;
  [[nodiscard]] DatabaseError wrong_type(int column, StorageClass found) const;
  sqlite3_stmt* statement_;
};

// A non-owning reference to a callable, so that the stepping loop lives in one compiled place.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, FunctionRef> && std::invocable<F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT: binds any callable
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object), std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

namespace detail {

// Prepares (refusing a second statement), binds and steps `sql`, handing each row to `on_row`
// until it answers false; with `first_only` at most one row is read. Answers the number of rows
// handed over. The statement is reset and finalized on every path; a failing reset after
// completion is the result, after a row or an error it is ignored.
[[nodiscard]] DatabaseResult<std::size_t> step_rows(Connection& connection, std::string_view sql,
                                                    SqlParameters parameters, bool first_only,
                                                    FunctionRef<bool(const Row&)> on_row);

template <class R>
struct ReaderResult;
template <class T, class E>
struct ReaderResult<std::expected<T, E>> {
  using value_type = T;
  using error_type = E;
};

template <class E>
E from_database_error(DatabaseError&& error) {
  if constexpr (std::same_as<E, DatabaseError>) {
    return std::move(error);
  } else {
    static_assert(std::same_as<E, VaultError>, "row readers answer DatabaseError or VaultError");
    return map_database_error(std::move(error));
  }
}

}  // namespace detail

// A row reader: (const Row&) -> std::expected<T, DatabaseError> or std::expected<T, VaultError>.
// The query functions answer in the reader's error type; failures of the statement itself are
// converted into it (through map_database_error for VaultError).
template <class Reader>
using RowReaderResult = std::invoke_result_t<Reader&, const Row&>;

// --- facilities -------------------------------------------------------------------------------

// Runs one statement that must produce no row; answers its change count.
[[nodiscard]] DatabaseResult<std::int64_t> execute_statement(Connection& connection, std::string_view sql,
                                                             SqlParameters parameters = {});
[[nodiscard]] inline DatabaseResult<std::int64_t> execute_statement(Connection& connection, std::string_view sql,
                                                                    std::initializer_list<SqlParameter> parameters) {
  return execute_statement(connection, sql, SqlParameters(parameters.begin(), parameters.size()));
}

// One statement that produces no row, run many times: prepared on its first run, then bound,
// stepped and reset for each run, finalized with the object. Each run answers exactly what
// execute_statement answers for the same text and parameters; loops that write one row per item
// use it so that a commit does not parse the same text thousands of times.
class RepeatedStatement {
 public:
  RepeatedStatement(Connection& connection, std::string_view sql) noexcept : connection_(&connection), sql_(sql) {}
  RepeatedStatement(const RepeatedStatement&) = delete;
  RepeatedStatement& operator=(const RepeatedStatement&) = delete;
  ~RepeatedStatement();

  [[nodiscard]] DatabaseResult<std::int64_t> execute(SqlParameters parameters);

 private:
  Connection* connection_;
  std::string_view sql_;
  sqlite3_stmt* statement_ = nullptr;
};

// Runs every statement of `sql` in order, each stepped once (a row or completion both pass);
// the first failure ends the script.
[[nodiscard]] DatabaseStatus execute_script(Connection& connection, std::string_view sql);

// The first row through `reader`; no row is NoRow. Later rows are never read.
template <class Reader>
[[nodiscard]] RowReaderResult<Reader> query_one_row(Connection& connection, std::string_view sql,
                                                    SqlParameters parameters, Reader&& reader) {
  using Traits = detail::ReaderResult<RowReaderResult<Reader>>;
  using T = typename Traits::value_type;
  using E = typename Traits::error_type;
  std::optional<std::expected<T, E>> read;
  auto stepped = detail::step_rows(connection, sql, parameters, true, [&](const Row& row) {
    read.emplace(reader(row));
    return false;
  });
  if (!stepped) return std::unexpected(detail::from_database_error<E>(std::move(stepped).error()));
  if (!read) return std::unexpected(detail::from_database_error<E>(DatabaseError::of_kind(DatabaseErrorKind::NoRow)));
  return std::move(*read);
}
template <class Reader>
[[nodiscard]] RowReaderResult<Reader> query_one_row(Connection& connection, std::string_view sql,
                                                    std::initializer_list<SqlParameter> parameters, Reader&& reader) {
  return query_one_row(connection, sql, SqlParameters(parameters.begin(), parameters.size()),
                       std::forward<Reader>(reader));
}

// Every row through `reader`, in the statement's order; the first failing row ends the read and
// nothing read before it is returned.
template <class Reader>
[[nodiscard]] auto query_all_rows(Connection& connection, std::string_view sql, SqlParameters parameters,
                                  Reader&& reader)
    -> std::expected<std::vector<typename detail::ReaderResult<RowReaderResult<Reader>>::value_type>,
                     typename detail::ReaderResult<RowReaderResult<Reader>>::error_type> {
  using Traits = detail::ReaderResult<RowReaderResult<Reader>>;
  using E = typename Traits::error_type;
  std::vector<typename Traits::value_type> values;
  std::optional<E> failure;
  auto stepped = detail::step_rows(connection, sql, parameters, false, [&](const Row& row) {
    auto value = reader(row);
    if (!value) {
      failure.emplace(std::move(value).error());
      return false;
    }
    values.push_back(std::move(*value));
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (!stepped) return std::unexpected(detail::from_database_error<E>(std::move(stepped).error()));
  return values;
}
template <class Reader>
[[nodiscard]] auto query_all_rows(Connection& connection, std::string_view sql,
                                  std::initializer_list<SqlParameter> parameters, Reader&& reader) {
  return query_all_rows(connection, sql, SqlParameters(parameters.begin(), parameters.size()),
                        std::forward<Reader>(reader));
}

// NoRow becomes an absent value; every other outcome passes through.
template <class T, class E>
[[nodiscard]] std::expected<std::optional<T>, E> optional_row(std::expected<T, E>&& result) {
  if (result) return std::optional<T>(std::move(*result));
  if (result.error().is_no_row()) return std::optional<T>();
  return std::unexpected(std::move(result).error());
}

// --- transactions -----------------------------------------------------------------------------

// An open transaction. Dropped unfinished, it rolls back when the connection is still inside a
// transaction (the rollback's outcome is never reported).
class StoreTransaction {
 public:
  StoreTransaction(StoreTransaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  StoreTransaction& operator=(StoreTransaction&&) = delete;
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;
  ~StoreTransaction();

  [[nodiscard]] Connection& connection() const noexcept { return *connection_; }

 private:
  friend DatabaseResult<StoreTransaction> begin_transaction(Connection&, std::string_view);
  friend DatabaseStatus commit_transaction(StoreTransaction&& transaction);
  friend DatabaseStatus rollback_transaction(StoreTransaction&& transaction);
  explicit StoreTransaction(Connection& connection) noexcept : connection_(&connection) {}
  Connection* connection_;
};

// "BEGIN IMMEDIATE": takes the write lock now (waiting up to the busy timeout).
[[nodiscard]] DatabaseResult<StoreTransaction> begin_write_transaction(Connection& connection);
// "BEGIN DEFERRED": one consistent view for a group of reads.
[[nodiscard]] DatabaseResult<StoreTransaction> begin_read_transaction(Connection& connection);
// "COMMIT"; when the connection is still inside the transaction afterwards (the COMMIT failed),
// "ROLLBACK" with its outcome ignored. Answers the COMMIT's outcome.
[[nodiscard]] DatabaseStatus commit_transaction(StoreTransaction&& transaction);
// "ROLLBACK", answering its outcome. A transaction SQLite already rolled back on its own (after
// a full disk or an I/O error) has nothing left to undo: success without a statement.
[[nodiscard]] DatabaseStatus rollback_transaction(StoreTransaction&& transaction);

}  // namespace ledgrove::vault
