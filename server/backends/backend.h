// The service's view of a database: a connection to one backend (SQLite file or
// PostgreSQL database) with the few primitives the operations are built from. A Connection
// is used by one thread at a time; only Interrupter() may be called from another thread.
// Every failure of the backend is raised as DatabaseError with the backend's own text.
#ifndef KDX_SERVER_BACKENDS_BACKEND_H_
#define KDX_SERVER_BACKENDS_BACKEND_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/errors.h"
#include "wire/dataset_stream.h"

namespace kdx::server {

enum class BackendKind { SQLite, PostgreSQL };

// A value bound as a statement parameter (never spliced into SQL text).
//
// Bool, DateTime (`i` microseconds since 1970-01-01, no time zone) and Numeric (`s` an exact
// decimal text) come from a client's typed parameters. SQLite has no such types: it takes
// 0/1, the text "YYYY-MM-DD HH:MM:SS[.ffffff]" and an integer or a real. PostgreSQL takes
// them as bool, timestamp and numeric; with `typed`, Int and Real go as int8 and float8 too.
// Without it (the service's own values, query-function definitions) every value but a Blob
// is sent as an untyped literal and PostgreSQL types it from its place in the statement.
struct Param {
  enum class Kind { Null, Int, Real, Text, Blob, Bool, DateTime, Numeric } kind = Kind::Null;
  int64_t i = 0;
  double d = 0;
  std::string s;
  bool typed = false;

  static Param Text(std::string v) { return {Kind::Text, 0, 0, std::move(v)}; }
  static Param Blob(std::string v) { return {Kind::Blob, 0, 0, std::move(v)}; }
  static Param Int(int64_t v) { return {Kind::Int, v, 0, {}}; }
  static Param Real(double v) { return {Kind::Real, 0, v, {}}; }
  static Param Null() { return {}; }
};

// A statement's parameter values: by name (:NAME in the text; names without the colon,
// compared without regard to letter case), or with `positional` by place ($1, $2, ...; on
// SQLite also ? and ?N), the names then unused.
struct StatementParams : std::vector<std::pair<std::string, Param>> {
  using vector::vector;
  bool positional = false;
};

// A date-time as SQLite holds one and a cursor writes it: "YYYY-MM-DD HH:MM:SS", with the
// fraction of a second when there is one (".5", ".000123").
std::string DateTimeText(int64_t micros);

// Dynamic kind of one cell of the current row.
enum class CellKind { Null, Int, Real, Text, Blob };

// Rows of one statement, read forward once. The field list is known as soon as the cursor
// exists. Views returned by Text() and Blob() stay valid until the next call on the cursor.
//
// Field types follow the values: a cursor names its fields from the first rows it reads
// ahead (kLookAheadRows), and Next() widens a field when a later row holds a value its type
// cannot carry (a LargeInt column meeting a real becomes Float, a text turns it to String,
// ...), counting each change in FieldsVersion(). So once every row has been read, Fields()
// are the types every row of the result calls for. A caller that wrote rows with earlier
// types writes them again (WriteDatasetRows in server/backends/rows.h does).
class Cursor {
 public:
  virtual ~Cursor();
  virtual int ColumnCount() const = 0;
  virtual const std::vector<wire::StreamField>& Fields() const = 0;
  // Moves to the next row; false at the end.
  virtual bool Next() = 0;
  virtual CellKind Kind(int column) const = 0;
  virtual int64_t Int(int column) = 0;
  virtual double Real(int column) = 0;
  // Text form of any non-null kind (for a Blob the raw bytes).
  virtual std::string_view Text(int column) = 0;
  virtual std::string_view Blob(int column) = 0;
  // Microseconds since 1970-01-01 for a DateTime field's cell.
  virtual int64_t Micros(int column) = 0;

  // Changes of Fields() since the cursor was made (0 while the first rows' types hold).
  uint64_t FieldsVersion() const { return fields_version_; }
  // The text Text() gives for a real of `column` and for a date-time of `column` carried
  // as `micros` (since 1970-01-01): what such a value becomes when its field turns to
  // String after it was written. By default RealText() and the ISO form
  // "YYYY-MM-DD HH:MM:SS[.ffffff]".
  virtual std::string RealTextOf(int column, double v) const;
  virtual std::string DateTimeTextOf(int column, int64_t micros) const;

 protected:
  uint64_t fields_version_ = 0;
};
// A statement with positional parameters 1..n, run many times (pump and imports).
class Statement {
 public:
  virtual ~Statement();
  // Binds parameter `index` (1-based) to the current cell `column` of `source`.
  virtual void BindCell(int index, Cursor& source, int column) = 0;
  virtual void Bind(int index, const Param& value) = 0;
  // Runs the statement with the bound values; answers the rows it changed.
  virtual int64_t Run() = 0;
};

struct ColumnInfo {
  std::string name;       // as the catalogue spells it
  std::string type;       // declared type, lower case
  bool binary = false;    // holds bytes (BLOB / bytea); otherwise text is stored
};

struct TableInfo {
  std::string schema;  // empty for SQLite's main database
  std::string name;    // as the catalogue spells it
  std::vector<ColumnInfo> columns;
  // The column of that name: exact spelling first, then without regard to letter case.
  const ColumnInfo* Find(std::string_view column) const;
  std::string QuotedName() const;  // schema-qualified when a schema is set
};

// The statements of one data name's connections that wait at once for a lock of its
// database (SQLite's write lock), counted so that only `max` of them hold a worker
// waiting: past it a statement that would wait fails at once with LockWaitersText()
// (SQLSTATE 55P03). Thread-safe.
class LockWaiters {
 public:
  explicit LockWaiters(int max) : max_(max < 0 ? 0 : max) {}
  // A place among the waiters; false when `max` wait already.
  bool Enter();
  void Leave();
  int max() const { return max_; }
  int waiting() const { return count_.load(std::memory_order_relaxed); }

 private:
  const int max_;
  std::atomic<int> count_{0};
};

class Connection {
 public:
  virtual ~Connection();
  virtual BackendKind kind() const = 0;

  // Runs every statement of `sql`, in one transaction when there are several; answers the
  // number of rows changed by INSERT, UPDATE and DELETE. With `params`, each :NAME in the
  // text is bound to the value of that name. A std::string, so that a backend may hand the
  // NUL-terminated text to its library as it is (a request's SQL may be long).
  virtual int64_t Execute(const std::string& sql, const StatementParams* params = nullptr) = 0;
  // Whether `sql` compiles, without running it.
  virtual bool Test(std::string_view sql, std::string* error = nullptr) = 0;
  // Rows of one statement.
  virtual std::unique_ptr<Cursor> Query(std::string_view sql,
                                        const StatementParams* params = nullptr) = 0;
  // A statement with positional parameters written as Placeholder(1..n).
  virtual std::unique_ptr<Statement> Prepare(std::string_view sql) = 0;
  virtual std::string Placeholder(int index) const = 0;

  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() noexcept = 0;
  // Begins a transaction to be held across calls (server/service/transactions.h). Until it
  // ends, each of its statements waits at most `lock_wait` for a lock another connection
  // holds and then fails with SQLSTATE 55P03 (PostgreSQL: lock_timeout, local to the
  // transaction; SQLite: the busy time-out, put back by Reset()). On SQLite it takes no
  // lock until its first statement (BEGIN DEFERRED): it reads from a snapshot without
  // keeping writers waiting, and takes the write lock at its first write, which fails at
  // once with 55P03 while another connection holds that lock and with 40001 once another
  // connection has committed since the snapshot was taken.
  virtual void BeginHeld(std::chrono::milliseconds lock_wait) = 0;

  virtual std::vector<std::string> TableNames() = 0;
  virtual std::vector<std::string> ViewNames() = 0;
  virtual std::vector<std::string> ProcedureNames() = 0;
  virtual std::string StoredProcText(std::string_view name) = 0;
  virtual std::string CatalogName() = 0;
  virtual bool TableExists(std::string_view name) = 0;
  // The table and its columns; ArgumentError "Unknown table ..." when there is none.
  virtual TableInfo DescribeTable(std::string_view name) = 0;

  // Largest value the backend stores in one field, in bytes.
  virtual int64_t MaxValueBytes() = 0;
  // Byte length of `column` in the first row where ref_column = ref (0 for NULL); nullopt
  // when no row matches.
  virtual std::optional<int64_t> ValueLength(const TableInfo& t, const ColumnInfo& column,
                                             const ColumnInfo& ref_column,
                                             const Param& ref) = 0;
  // Bytes [start, start + length) of that value (fewer at its end); nullopt when no row
  // matches.
  virtual std::optional<std::string> ReadRange(const TableInfo& t, const ColumnInfo& column,
                                               const ColumnInfo& ref_column, const Param& ref,
                                               int64_t start, int64_t length) = 0;
  // Sets `column` of every row where ref_column = ref to the `size` bytes of the file at
  // `path`, streaming (the value is never held whole by the service); answers the rows
  // changed.
  virtual int64_t WriteFromFile(const TableInfo& t, const ColumnInfo& column,
                                const ColumnInfo& ref_column, const Param& ref,
                                const std::string& path, int64_t size) = 0;

  // Ends a call on this connection before the pool keeps it for the next one: puts back the
  // session state the call may have changed (PostgreSQL: DISCARD ALL after a call that ran
  // a caller's text). False when the connection cannot be put back as it was (SQLite: the
  // call made temp objects; PostgreSQL: the reset failed); the pool then closes it. Called
  // after Rollback().
  virtual bool Reset() noexcept = 0;

  // Something another thread may call to stop the statement in progress (it then fails).
  virtual std::function<void()> Interrupter() = 0;
  // Drops an interrupt that came after its statement had ended, so that it does not refuse
  // the next one (a transaction's connection between its calls).
  virtual void ForgetInterrupt() noexcept {}
  // False once the connection is unusable; the pool then drops it.
  virtual bool Healthy() const = 0;
  // Whether a connection that sat idle in the pool may still be lent, as far as can be
  // told without sending anything: Healthy(), and (PostgreSQL) its server has not ended it
  // meanwhile (a restart, an administrator, idle_session_timeout: anything that arrives on
  // an idle connection). The pool opens a new connection in place of one that fails.
  virtual bool StillOpen() noexcept { return Healthy(); }
  // The waiters' count of the data name this connection serves: a statement that would
  // wait for the database's lock takes a place in it first (SQLite; PostgreSQL bounds its
  // lock waits by LockWaitLimit() alone).
  virtual void SetLockWaiters(std::shared_ptr<LockWaiters> waiters) { (void)waiters; }

  // Whether a transaction is open, and whether a failed statement has left it aborted
  // (PostgreSQL: every statement fails until it is rolled back; SQLite never aborts one,
  // but rolls it back itself after some failures, which leaves it Idle).
  enum class TxState { Idle, Open, Failed };
  virtual TxState TransactionState() const = 0;

  // Marks the connection as holding a transaction open across calls (server/service/
  // transactions.h): the caller's statements then run inside it, SAVEPOINT, RELEASE and
  // ROLLBACK TO run on their own, and BEGIN, COMMIT and ROLLBACK are refused with
  // HeldTxControlText() (the transaction's own operations end it).
  void set_held_transaction(bool held) { held_transaction_ = held; }
  bool held_transaction() const { return held_transaction_; }

 protected:
  bool held_transaction_ = false;
};

// What a statement does to the transaction it runs in, as the backend classifies it.
enum class TxControl {
  None,       // an ordinary statement
  Begin,      // BEGIN, START TRANSACTION
  Commit,     // COMMIT, END
  Rollback,   // ROLLBACK, ABORT, and the two-phase PREPARE TRANSACTION, COMMIT / ROLLBACK PREPARED
  Savepoint,  // SAVEPOINT, RELEASE, ROLLBACK TO: they work inside the call's transaction
};

// Every call runs in its own transaction (one statement in the backend's own, several in
// one the connection opens around them). The refusal of a transaction-control statement
// sent on its own (ArgumentError):
// "Each call is its own transaction: BEGIN, COMMIT, ROLLBACK and SAVEPOINT are refused on
// their own; send the statements of a transaction together in one call"
std::string TxControlAloneText();
// The refusal of a text of several statements with a transaction-control statement other
// than a first BEGIN, a last COMMIT, and savepoints:
// "Each call is its own transaction: its statements commit together or not at all, so
// BEGIN may only open the text, COMMIT (END) only close it, and ROLLBACK is refused"
std::string TxControlMisplacedText();
// For statement `index` (from 0; `last` when no statement follows) of a text of several:
// answers whether it runs (false for a first BEGIN or a last COMMIT, which the call's own
// transaction stands for); ArgumentError TxControlMisplacedText() when it may not be there.
// A text of one statement is refused with TxControlAloneText() when its kind is not None.
bool TxStatementRuns(TxControl kind, size_t index, bool last);

// Inside a transaction held across calls:
// "Inside a transaction BEGIN, COMMIT and ROLLBACK are refused as SQL: end it with the
// transaction's commit or rollback (SAVEPOINT, RELEASE and ROLLBACK TO work)"
std::string HeldTxControlText();
// ArgumentError HeldTxControlText() for a statement of kind Begin, Commit or Rollback.
void CheckHeldTxStatement(TxControl kind);

// What the SQLite authorizer refuses (ArgumentError), because it would outlive the call on
// a pooled connection or write a file besides the data name's own database:
// "ATTACH and DETACH are refused: a call works on its data name's database only and leaves
// the connection as it found it for the calls after it"
std::string AttachRefusedText();
// "VACUUM INTO is refused: SQL writes no file besides its data name's own database"
std::string VacuumIntoRefusedText();
// "PRAGMA <name> with a value is refused: a call may not change the settings of the
// connection that later calls use (PRAGMA <name> without a value reads it)"
std::string PragmaRefusedText(std::string_view name);

// The longest one statement may run on connections opened after the call (0: no limit).
// PostgreSQL enforces it as statement_timeout, SQLite through a progress handler; either
// way the statement fails with StatementLimitText(). Process-wide: one service per process.
void SetStatementLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds StatementLimit();
// "The statement ran longer than the statement limit of <n> ms"
std::string StatementLimitText();

// The longest one statement waits for a lock held by another transaction, on connections
// opened after the call (at least 1 ms). PostgreSQL enforces it as lock_timeout, SQLite in
// its busy handler (which also ends the wait at once when the call is cancelled); either
// way the statement fails with SQLSTATE 55P03 and LockWaitText(). Process-wide, as the
// statement limit.
void SetLockWaitLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds LockWaitLimit();
// "The statement waited longer than the lock time-out of <n> ms (lock_timeout_ms) for a
// lock that another transaction holds; try again"
std::string LockWaitText();
// "The database is locked by another transaction and <waiting> calls of this data name
// wait for it already, the most that may (max_waiting_calls); try again"
std::string LockWaitersText(int waiting);

// The SQLSTATE of a failure SQLite reports with extended result code `code` and text
// `message`: constraint kinds to class 23 (UNIQUE and PRIMARY KEY 23505, NOT NULL 23502,
// FOREIGN KEY 23503, CHECK 23514, others 23000), errors of the SQL text by their text
// (syntax 42601, missing table 42P01, missing column 42703, ...), busy and locked 55P03
// (a stale snapshot 40001), read-only 25006, interrupted 57014, and so on; HY000 when no
// class fits. The table is in docs/service.md.
std::string SqliteSqlState(int code, std::string_view message);

// Opens a connection for a data source URI ("sqlite:PATH", "postgresql://..."). For
// PostgreSQL, `user` and `password` (when not empty) override the URI's. Throws
// DatabaseError when the backend refuses, ArgumentError for an unknown scheme.
std::unique_ptr<Connection> OpenConnection(const std::string& uri, const std::string& user = {},
                                           const std::string& password = {});
// `read_only`: SQLITE_OPEN_READONLY, so no statement or pragma can write the file.
std::unique_ptr<Connection> OpenSqlite(const std::string& path, bool read_only = false);
// What the connection's PostgreSQL role may write, as phrases for a refusal ("INSERT on
// table public.t", "CREATE on schema public", ...); empty when it can write nothing: no
// INSERT, UPDATE, DELETE or TRUNCATE on any table, no CREATE on the database or any
// schema, and no SECURITY DEFINER function of another role that it may run.
std::vector<std::string> PostgresWritePowers(Connection& c);
std::unique_ptr<Connection> OpenPostgres(const std::string& uri, const std::string& user,
                                         const std::string& password);

// Quotes an identifier as "name" (inner quotes doubled). ArgumentError when it is empty,
// longer than 128 bytes, or holds a control character.
std::string QuoteIdentifier(std::string_view name);
// Checks an identifier as QuoteIdentifier does, without quoting; a NUL byte is refused as
// "<what> holds a NUL byte".
void CheckIdentifier(std::string_view name, std::string_view what);
// ArgumentError "<what> holds a NUL byte" when `text` holds one. Names and SQL texts are
// checked so before anything runs: the backends would read them only up to the NUL.
void CheckNoNul(std::string_view text, std::string_view what);

// `name` in ASCII lower case: names that base::SameName finds equal fold to the same text,
// so that it keys a hash lookup by name.
std::string FoldedName(std::string_view name);

// Makes the names of a result's fields unique, compared without regard to letter case (as
// base::SameName and the client's field lookup compare them): the first field of a name
// keeps it, later ones become NAME_1, NAME_2, ... in order, skipping a name that another
// field of the result has or was given. So `SELECT 1 AS a, 2 AS A, 3 AS a_1` arrives as
// a, A_2, a_1. Both backends' cursors name their fields through it.
void MakeFieldNamesUnique(std::vector<wire::StreamField>& fields);

// `s` without its leading and trailing blanks (space, tab, CR, LF).
std::string Trim(std::string_view s);

// Rewrites each :NAME of `sql` (outside quotes and comments; "::" is left alone) to the
// positional placeholder of its value; `ordered` receives the values in placeholder order.
// ArgumentError for a :NAME that `params` does not hold.
//
// With params.positional the text's own placeholders are bound instead: $N (SQLite also ?N
// and ?, which takes the number after the largest so far), $N staying $N on PostgreSQL and
// becoming ?N on SQLite; `ordered` receives every value in order. ArgumentError for a
// placeholder beyond the values given, for a value the text never uses, and for a :NAME.
enum class Dialect { SQLite, PostgreSQL };
std::string BindParams(std::string_view sql, const StatementParams& params, Dialect dialect,
                      std::vector<const Param*>& ordered);

// How far a cursor reads ahead before it names its fields' types: the first
// kLookAheadRows rows, or fewer when holding them takes more than kLookAheadBytes. A type
// change within them costs nothing; a later one makes the rows already written be written
// again (see Cursor).
constexpr int kLookAheadRows = 4096;
constexpr int64_t kLookAheadBytes = 4 << 20;

// A real as text: a whole number below 2^63 in digits ("5", "100000"), any other value in
// the shortest form that reads back as the same double ("2.5", "1e+300"). An integer a
// double holds exactly reads the same as that double, so a column of integers and reals
// that turns to String after it was written as Float keeps every value's text.
std::string RealText(double v);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
// The proleptic Gregorian date of a day count since 1970-01-01 (the inverse).
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate CivilFromDays(int64_t days);
// Parses "YYYY-MM-DD[ HH:MM:SS[.ffffff]][+HH[:MM]]"; nullopt when it is not such a text.
std::optional<int64_t> ParseTimestampMicros(std::string_view text);

}  // namespace kdx::server

#endif  // KDX_SERVER_BACKENDS_BACKEND_H_
