// SQLite backend: one sqlite3 handle per Connection, WAL journal and a bounded, cancellable
// wait for the write lock (StatementClock::Busy) so that the pool's connections to one
// file can work side by side.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "base/names.h"
#include "server/backends/backend.h"
#include "server/backends/transaction.h"
#include "server/call_cancel.h"

namespace kdx::server {
namespace {

using wire::StreamField;
using wire::StreamFieldType;

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// "VARCHAR(40)" gives 40; 0 when the type names no size.
int32_t DeclaredSize(std::string_view decl) {
  size_t open = decl.find('(');
  if (open == std::string_view::npos) return 0;
  int32_t v = 0;
  for (size_t i = open + 1; i < decl.size() && std::isdigit(static_cast<unsigned char>(decl[i])); ++i)
    v = std::min<int32_t>(v * 10 + (decl[i] - '0'), 1 << 30);
  return v;
}

// Field type from the declared type (SQLite's affinity rules, in their order); nullopt for
// a column without one (an expression), whose values decide.
std::optional<StreamField> DeclaredField(const char* name, const char* decl_c) {
  StreamField f;
  f.name = name ? name : "";
  const std::string decl = Upper(decl_c ? decl_c : "");
  auto has = [&](const char* s) { return decl.find(s) != std::string::npos; };
  if (decl.empty()) return std::nullopt;
  if (has("BOOL")) f.type = StreamFieldType::Boolean;
  else if (has("INT")) f.type = StreamFieldType::LargeInt;
  else if (has("CHAR") || has("CLOB") || has("TEXT")) {
    f.type = StreamFieldType::String;
    f.size = DeclaredSize(decl);
  } else if (has("BLOB")) f.type = StreamFieldType::Blob;
  else f.type = StreamFieldType::Float;  // REAL, FLOA, DOUB, NUMERIC affinity (DEC, NUM, others)
  return f;
}

// What the rows read so far held in one column, as bits: the storage classes, and whether
// an integer other than 0 and 1, or one a double does not hold exactly, was among them.
enum SeenBits : uint8_t {
  kSeenInt = 1,
  kSeenReal = 2,
  kSeenText = 4,
  kSeenBlob = 8,
  kSeenNotBit = 16,
  kSeenInexact = 32,
};

// Whether a double holds `v` exactly.
bool ExactAsDouble(int64_t v) {
  const double d = static_cast<double>(v);
  return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<int64_t>(d) == v;
}

uint8_t IntBits(int64_t v) {
  return static_cast<uint8_t>(kSeenInt | (v != 0 && v != 1 ? kSeenNotBit : 0) |
                              (ExactAsDouble(v) ? 0 : kSeenInexact));
}

// The field type of a column given what its rows held. A TEXT or BLOB column keeps its
// type (it carries every value); any other takes the kind of its values: Boolean for a
// BOOLEAN column of 0 and 1 only, LargeInt for integers, Float once a real occurs (String
// when an integer among the reals is one a double cannot hold), Blob for blobs only,
// String once a text occurs or kinds mix otherwise. A column of nulls only keeps its
// declared type (String without one).
StreamFieldType Decide(const std::optional<StreamField>& declared, uint8_t s) {
  using T = StreamFieldType;
  if (declared && (declared->type == T::String || declared->type == T::Blob)) return declared->type;
  if (s & kSeenText) return T::String;
  if (s & kSeenBlob) return s & (kSeenInt | kSeenReal) ? T::String : T::Blob;
  if (s & kSeenReal) return s & kSeenInexact ? T::String : T::Float;
  if (s & kSeenInt)
    return declared && declared->type == T::Boolean && !(s & kSeenNotBit) ? T::Boolean
                                                                          : T::LargeInt;
  return declared ? declared->type : T::String;
}

class SqliteConnection;

// How long the read-only probe connection waits for another connection's lock.
constexpr int kBusyTimeoutMs = 10000;

// The statement limit of one connection: armed when a statement starts, checked by SQLite's
// progress handler while it runs (the handler stops the statement, which then fails with
// SQLITE_INTERRUPT). Beside it the statement's wait for the database's lock, which SQLite's
// busy handler (Busy) bounds.
struct StatementClock {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool hit = false;
  // Set (from any thread) by the connection's interrupter and never cleared: it stops the
  // statement in progress and every later one, so that an interrupt that comes before its
  // statement has started is not lost (sqlite3_interrupt alone ignores it then).
  std::atomic<bool> interrupted{false};

  // The data name's waiters (null: a wait takes no place) and whether the statement holds a
  // place among them: from the first busy call of a wait until the statement runs again
  // (progress handler), gives up, the next statement starts or the pool takes the
  // connection back. Only the statements of calls take a place (CallCancel::Current());
  // a background job's wait is bounded by time alone.
  std::shared_ptr<LockWaiters> waiters;
  bool waiting = false;
  std::chrono::steady_clock::time_point wait_deadline;
  // A held transaction's bound on each lock wait (Connection::BeginHeld); zero: the
  // ordinary one, LockWaitLimit().
  std::chrono::milliseconds held_wait{0};
  // How the statement's last lock wait ended when the busy handler gave up: past
  // LockWaitLimit(), or refused for want of a place among the waiters.
  enum class WaitEnd { None, TimedOut, Refused } wait_end = WaitEnd::None;

  void EndWait() noexcept {
    if (!waiting) return;
    waiting = false;
    if (waiters) waiters->Leave();
  }
  void Arm() {
    EndWait();
    wait_end = WaitEnd::None;
    hit = false;
    const auto limit = StatementLimit();
    deadline = limit.count() > 0 ? std::chrono::steady_clock::now() + limit
                                 : std::chrono::steady_clock::time_point::max();
  }
  static int Check(void* p) {
    auto* c = static_cast<StatementClock*>(p);
    c->EndWait();  // the statement runs: it waits no more
    if (c->interrupted.load(std::memory_order_relaxed)) return 1;
    if (std::chrono::steady_clock::now() < c->deadline) return 0;
    c->hit = true;
    return 1;
  }
  // SQLite's busy handler: 1 to try the lock again after a short sleep, 0 to give up (the
  // statement fails with SQLITE_BUSY). Gives up at once when no place among the waiters is
  // free, when the wait passes LockWaitLimit(), and within 10 ms of an interrupt.
  static int Busy(void* p, int count) {
    using namespace std::chrono;
    auto* c = static_cast<StatementClock*>(p);
    const auto now = steady_clock::now();
    if (count == 0) {
      c->wait_deadline = now + (c->held_wait.count() > 0 ? c->held_wait : LockWaitLimit());
      if (!c->waiting && c->waiters && CallCancel::Current()) {
        if (!c->waiters->Enter()) {
          c->wait_end = WaitEnd::Refused;
          return 0;
        }
        c->waiting = true;
      }
    }
    if (c->interrupted.load(std::memory_order_relaxed)) {
      c->EndWait();
      return 0;
    }
    if (now >= c->wait_deadline) {
      c->EndWait();
      c->wait_end = WaitEnd::TimedOut;
      return 0;
    }
    // Short sleeps first (a lock is mostly held briefly), then 10 ms.
    const milliseconds step(count < 3 ? 1 : count < 6 ? 2 : count < 10 ? 5 : 10);
    std::this_thread::sleep_for(std::min<steady_clock::duration>(step, c->wait_deadline - now));
    return 1;
  }
};

// The error text of the statement that just failed on `db`.
std::string ErrorText(sqlite3* db, const StatementClock* clock) {
  if (clock && clock->hit && sqlite3_errcode(db) == SQLITE_INTERRUPT) return StatementLimitText();
  if (clock && sqlite3_errcode(db) == SQLITE_BUSY) {
    // A held transaction's wait keeps SQLite's own text: the transaction's note says why
    // and what to do (TransactionRegistry).
    if (clock->wait_end == StatementClock::WaitEnd::TimedOut && clock->held_wait.count() == 0)
      return LockWaitText();
    if (clock->wait_end == StatementClock::WaitEnd::Refused)
      return LockWaitersText(clock->waiters ? clock->waiters->max() : 0);
  }
  return sqlite3_errmsg(db);
}

// The error of the call that just failed on `db`: its text and the SQLSTATE of its result
// code (a statement stopped by the statement limit is 57014, as PostgreSQL's).
ServiceError SqliteError(sqlite3* db, const StatementClock* clock = nullptr) {
  return DatabaseError(ErrorText(db, clock),
                       SqliteSqlState(sqlite3_extended_errcode(db), sqlite3_errmsg(db)));
}

void BindParam(sqlite3* db, sqlite3_stmt* st, int index, const Param& v) {
  int rc = SQLITE_OK;
  switch (v.kind) {
    case Param::Kind::Null: rc = sqlite3_bind_null(st, index); break;
    case Param::Kind::Int: rc = sqlite3_bind_int64(st, index, v.i); break;
    case Param::Kind::Real: rc = sqlite3_bind_double(st, index, v.d); break;
    case Param::Kind::Text:
      rc = sqlite3_bind_text64(st, index, v.s.data(), v.s.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    case Param::Kind::Blob:
      rc = sqlite3_bind_blob64(st, index, v.s.data(), v.s.size(), SQLITE_STATIC);
      break;
    case Param::Kind::Bool: rc = sqlite3_bind_int64(st, index, v.i != 0); break;
    case Param::Kind::DateTime: {
      const std::string text = DateTimeText(v.i);
      rc = sqlite3_bind_text64(st, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case Param::Kind::Numeric: {
      // SQLite has no exact decimal: a whole number that fits goes as an integer, any other
      // as the nearest real (what a NUMERIC column would store).
      int64_t whole = 0;
      const auto [end, ec] = std::from_chars(v.s.data(), v.s.data() + v.s.size(), whole);
      if (ec == std::errc() && end == v.s.data() + v.s.size())
        rc = sqlite3_bind_int64(st, index, whole);
      else
        rc = sqlite3_bind_double(st, index, std::strtod(v.s.c_str(), nullptr));
      break;
    }
  }
  if (rc != SQLITE_OK) throw SqliteError(db);
}

// Owns a prepared statement.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(st); }
};

// Rows of one statement. The field types are chosen from the declared types and the
// values: the first rows (kLookAheadRows / kLookAheadBytes) are copied so that they can be
// read again once the types are named; later rows are read from the statement as it
// steps, and Next() widens a field whose type a later value does not fit (see Cursor).
class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(sqlite3* db, sqlite3_stmt* st, const StatementClock* clock)
      : db_(db), st_(st), clock_(clock) {
    const int n = sqlite3_column_count(st_);
    declared_.reserve(static_cast<size_t>(n));
    bool look_ahead = false;
    for (int i = 0; i < n; ++i) {
      declared_.push_back(DeclaredField(sqlite3_column_name(st_, i), sqlite3_column_decltype(st_, i)));
      const auto& d = declared_.back();
      const bool checked = !d || (d->type != StreamFieldType::String && d->type != StreamFieldType::Blob);
      if (checked) checked_.push_back(i);
      look_ahead = look_ahead || checked;
    }
    seen_.assign(static_cast<size_t>(n), 0);
    kinds_.assign(static_cast<size_t>(n), CellKind::Null);
    try {
      on_row_ = Step();
      int64_t bytes = 0;
      while (look_ahead && on_row_ && static_cast<int>(ahead_.size()) < kLookAheadRows &&
             bytes < kLookAheadBytes) {
        std::vector<Cell>& row = ahead_.emplace_back(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
          Cell& cell = row[static_cast<size_t>(i)];
          uint8_t& sn = seen_[static_cast<size_t>(i)];
          switch (sqlite3_column_type(st_, i)) {
            case SQLITE_INTEGER:
              cell.kind = CellKind::Int;
              cell.i = sqlite3_column_int64(st_, i);
              sn |= IntBits(cell.i);
              break;
            case SQLITE_FLOAT:
              cell.kind = CellKind::Real;
              cell.d = sqlite3_column_double(st_, i);
              sn |= kSeenReal;
              break;
            case SQLITE_TEXT:
              cell.kind = CellKind::Text;
              cell.s = std::string(StatementText(i));
              sn |= kSeenText;
              break;
            case SQLITE_BLOB:
              cell.kind = CellKind::Blob;
              cell.s = std::string(StatementBlob(i));
              sn |= kSeenBlob;
              break;
            default: break;
          }
          bytes += static_cast<int64_t>(sizeof(Cell) + cell.s.size());
        }
        on_row_ = Step();
      }
    } catch (...) {
      sqlite3_finalize(st_);
      throw;
    }
    fields_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto& d = declared_[static_cast<size_t>(i)];
      StreamField f = d ? *d : StreamField{};
      if (!d) f.name = sqlite3_column_name(st_, i) ? sqlite3_column_name(st_, i) : "";
      const StreamFieldType t = Decide(d, seen_[static_cast<size_t>(i)]);
      if (t != f.type) f.size = 0;
      f.type = t;
      fields_.push_back(std::move(f));
    }
    MakeFieldNamesUnique(fields_);
    scratch_.resize(static_cast<size_t>(n));
  }
  ~SqliteCursor() override { sqlite3_finalize(st_); }

  int ColumnCount() const override { return static_cast<int>(fields_.size()); }
  const std::vector<StreamField>& Fields() const override { return fields_; }
  bool Next() override {
    if (in_ahead_) ahead_.pop_front();
    in_ahead_ = !ahead_.empty();
    if (in_ahead_) return true;
    if (on_row_) {  // the statement stands on the row after the look-ahead
      on_row_ = false;
    } else if (done_ || !Step()) {
      return false;
    }
    Observe();
    return true;
  }
  CellKind Kind(int c) const override {
    return in_ahead_ ? Ahead(c).kind : kinds_[static_cast<size_t>(c)];
  }
  int64_t Int(int c) override {
    if (in_ahead_) {
      const Cell& cell = Ahead(c);
      return cell.kind == CellKind::Real ? static_cast<int64_t>(cell.d) : cell.i;
    }
    return sqlite3_column_int64(st_, c);
  }
  double Real(int c) override {
    if (in_ahead_) {
      const Cell& cell = Ahead(c);
      return cell.kind == CellKind::Int ? static_cast<double>(cell.i) : cell.d;
    }
    return sqlite3_column_double(st_, c);
  }
  // Numbers in RealText's form and integers in digits, whatever SQLite's own text of them.
  std::string_view Text(int c) override {
    const CellKind k = Kind(c);
    if (k == CellKind::Real) return scratch_[static_cast<size_t>(c)] = RealText(Real(c));
    if (in_ahead_) {
      const Cell& cell = Ahead(c);
      if (k == CellKind::Int) return scratch_[static_cast<size_t>(c)] = std::to_string(cell.i);
      return cell.s;
    }
    return StatementText(c);
  }
  std::string_view Blob(int c) override {
    const CellKind k = Kind(c);
    if (k == CellKind::Int || k == CellKind::Real) return Text(c);
    if (in_ahead_) return Ahead(c).s;
    return StatementBlob(c);
  }
  int64_t Micros(int c) override {
    auto v = ParseTimestampMicros(Text(c));
    if (!v) throw DatabaseError("The value \"" + std::string(Text(c)) + "\" is not a date-time");
    return *v;
  }

 private:
  struct Cell {
    CellKind kind = CellKind::Null;
    int64_t i = 0;
    double d = 0;
    std::string s;
  };
  const Cell& Ahead(int c) const { return ahead_.front()[static_cast<size_t>(c)]; }
  std::string_view StatementText(int c) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, c)))
             : std::string_view();
  }
  std::string_view StatementBlob(int c) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, c));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, c)))
             : std::string_view();
  }
  // The kinds of the statement's current row, and the widening of a field whose type one
  // of them does not fit. Kind() answers from kinds_, so each cell's storage class is asked
  // for once.
  void Observe() {
    const int n = static_cast<int>(kinds_.size());
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(st_, i)) {
        case SQLITE_INTEGER: kinds_[static_cast<size_t>(i)] = CellKind::Int; break;
        case SQLITE_FLOAT: kinds_[static_cast<size_t>(i)] = CellKind::Real; break;
        case SQLITE_TEXT: kinds_[static_cast<size_t>(i)] = CellKind::Text; break;
        case SQLITE_BLOB: kinds_[static_cast<size_t>(i)] = CellKind::Blob; break;
        default: kinds_[static_cast<size_t>(i)] = CellKind::Null; break;
      }
    }
    for (int i : checked_) {
      const auto col = static_cast<size_t>(i);
      uint8_t& sn = seen_[col];
      uint8_t add = 0;
      switch (kinds_[col]) {
        case CellKind::Int:
          // The value matters only while the column has not yet held both kinds of integer.
          if ((sn & (kSeenInt | kSeenNotBit | kSeenInexact)) !=
              (kSeenInt | kSeenNotBit | kSeenInexact))
            add = IntBits(sqlite3_column_int64(st_, i));
          break;
        case CellKind::Real: add = kSeenReal; break;
        case CellKind::Text: add = kSeenText; break;
        case CellKind::Blob: add = kSeenBlob; break;
        case CellKind::Null: break;
      }
      if ((sn | add) == sn) continue;
      sn |= add;
      const StreamFieldType t = Decide(declared_[col], sn);
      if (t == fields_[col].type) continue;
      fields_[col].type = t;
      fields_[col].size = 0;
      ++fields_version_;
    }
  }
  // Steps the statement: true on a row, false at its end.
  bool Step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    done_ = true;
    if (rc != SQLITE_DONE) throw SqliteError(db_, clock_);
    return false;
  }

  sqlite3* db_;
  sqlite3_stmt* st_;
  const StatementClock* clock_;
  std::vector<StreamField> fields_;
  std::vector<std::optional<StreamField>> declared_;
  std::vector<int> checked_;             // the columns whose type follows their values
  std::vector<uint8_t> seen_;            // per column: SeenBits of the rows read so far
  std::vector<CellKind> kinds_;          // per column: the statement's current row
  std::deque<std::vector<Cell>> ahead_;  // the look-ahead rows not yet passed
  std::vector<std::string> scratch_;     // per column: texts made for Text()
  bool in_ahead_ = false;                // the current row is ahead_.front()
  bool on_row_ = false;                  // the statement stands on a row not yet passed
  bool done_ = false;
};

class SqliteStatement final : public Statement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* st, StatementClock* clock)
      : db_(db), st_(st), clock_(clock) {}
  ~SqliteStatement() override { sqlite3_finalize(st_); }
  void BindCell(int index, Cursor& src, int column) override {
    int rc = SQLITE_OK;
    switch (src.Kind(column)) {
      case CellKind::Null: rc = sqlite3_bind_null(st_, index); break;
      case CellKind::Int: rc = sqlite3_bind_int64(st_, index, src.Int(column)); break;
      case CellKind::Real: rc = sqlite3_bind_double(st_, index, src.Real(column)); break;
      case CellKind::Text: {
        std::string_view t = src.Text(column);
        rc = sqlite3_bind_text64(st_, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case CellKind::Blob: {
        std::string_view b = src.Blob(column);
        rc = sqlite3_bind_blob64(st_, index, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
      }
    }
    if (rc != SQLITE_OK) throw SqliteError(db_);
  }
  void Bind(int index, const Param& v) override {
    held_.resize(std::max<size_t>(held_.size(), static_cast<size_t>(index)));
    held_[index - 1] = v;
    BindParam(db_, st_, index, held_[index - 1]);
  }
  int64_t Run() override {
    clock_->Arm();
    int rc;
    while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
    }
    sqlite3_reset(st_);
    if (rc != SQLITE_DONE) throw SqliteError(db_, clock_);
    return sqlite3_changes64(db_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
  StatementClock* clock_;
  std::vector<Param> held_;
};

class SqliteConnection final : public Connection {
 public:
  // `read_only`: the file is opened read-only, so that no statement or pragma can write it.
  SqliteConnection(const std::string& path, bool read_only) {
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             (read_only ? SQLITE_OPEN_READONLY
                                        : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                                 SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw DatabaseError("Cannot open the SQLite database: " + msg, "08001");
    }
    sqlite3_busy_handler(db_, &StatementClock::Busy, clock_.get());
    sqlite3_extended_result_codes(db_, 0);
    // Before the authorizer, which refuses a pragma with a value. A read-only file keeps
    // the journal mode it has.
    if (!read_only) sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // SQLite's own parser classifies each statement it compiles: the authorizer sees
    // BEGIN / COMMIT / ROLLBACK and SAVEPOINT / RELEASE / ROLLBACK TO as such, whatever the
    // comments, spelling (END, BEGIN DEFERRED TRANSACTION) or letter case. It also refuses
    // what would outlive the call on this pooled connection (see Classify).
    sqlite3_set_authorizer(db_, &SqliteConnection::Classify, &auth_);
    sqlite3_progress_handler(db_, 10000, &StatementClock::Check, clock_.get());
    // An open blob handle holds a read transaction; only WAL lets other connections write
    // meanwhile, and only a file can be watched for their commits.
    const char* file = sqlite3_db_filename(db_, "main");
    bool wal = false;
    try {
      auto c = QueryImpl("PRAGMA journal_mode", nullptr);
      wal = c->Next() && base::SameName(c->Text(0), "wal");
    } catch (const ServiceError&) {
    }
    if (wal && file && *file) path_ = file;
  }
  ~SqliteConnection() override {
    clock_->EndWait();
    DropBlob();
    sqlite3_close_v2(probe_);
    sqlite3_close_v2(db_);
  }

  BackendKind kind() const override { return BackendKind::SQLite; }

  // What the authorizer learns while a statement compiles or runs.
  struct Authorizer {
    TxControl kind = TxControl::None;  // of the statement being compiled
    bool compiling = false;            // a caller's text is being compiled (not run)
    bool temp_objects = false;         // a temp table, view, index or trigger was made
    std::string refusal;               // why the last refused statement was refused
  };

  // Pragmas that take a value only to name what they read, and the two header fields that
  // are the database's own content (written in the call's transaction like a row).
  static bool PragmaValueAllowed(std::string_view name) {
    static constexpr std::string_view kAllowed[] = {
        "table_info",  "table_xinfo",      "table_list",        "index_info",
        "index_xinfo", "index_list",       "foreign_key_list",  "foreign_key_check",
        "integrity_check", "quick_check",  "user_version",      "application_id"};
    for (std::string_view a : kAllowed)
      if (base::SameName(name, a)) return true;
    return false;
  }

  // The authorizer. A pooled connection serves one call after another, so a statement may
  // not change what the connection is for the calls after it, nor reach files other than
  // the data name's own database:
  // - ATTACH and DETACH of a caller's text are refused; VACUUM's own attach of its
  //   temporary database (an empty file name, while the VACUUM runs) is let through, the
  //   attach of VACUUM INTO's target file is refused;
  // - a PRAGMA with a value is refused unless PragmaValueAllowed (reading a setting, the
  //   PRAGMA without a value, is allowed);
  // - temp objects are allowed within the call; the pool closes the connection after it
  //   (Reset).
  static int Classify(void* p, int action, const char* a1, const char* a2, const char* db,
                      const char*) {
    auto* auth = static_cast<Authorizer*>(p);
    switch (action) {
      case SQLITE_TRANSACTION:
        if (!a1) break;
        if (std::strcmp(a1, "BEGIN") == 0) auth->kind = TxControl::Begin;
        else if (std::strcmp(a1, "COMMIT") == 0) auth->kind = TxControl::Commit;
        else auth->kind = TxControl::Rollback;
        break;
      case SQLITE_SAVEPOINT: auth->kind = TxControl::Savepoint; break;
      case SQLITE_ATTACH:
        if (auth->compiling) return Refuse(auth, AttachRefusedText());
        if (!a1 || *a1) return Refuse(auth, VacuumIntoRefusedText());
        break;
      case SQLITE_DETACH:
        if (auth->compiling) return Refuse(auth, AttachRefusedText());
        break;
      case SQLITE_PRAGMA:
        if (a2 && !PragmaValueAllowed(a1 ? a1 : ""))
          return Refuse(auth, PragmaRefusedText(a1 ? a1 : ""));
        break;
      case SQLITE_CREATE_TEMP_TABLE:
      case SQLITE_CREATE_TEMP_INDEX:
      case SQLITE_CREATE_TEMP_TRIGGER:
      case SQLITE_CREATE_TEMP_VIEW: auth->temp_objects = true; break;
      case SQLITE_CREATE_VTABLE:
        if (db && std::strcmp(db, "temp") == 0) auth->temp_objects = true;
        break;
      default: break;
    }
    return SQLITE_OK;
  }
  static int Refuse(Authorizer* auth, std::string text) {
    auth->refusal = std::move(text);
    return SQLITE_DENY;
  }

  // The error of the statement that just failed: the authorizer's reason when it refused it
  // (an ArgumentError), else the backend's text.
  [[noreturn]] void ThrowStatementError() {
    if (!auth_.refusal.empty() && sqlite3_errcode(db_) == SQLITE_AUTH)
      throw ArgumentError(std::exchange(auth_.refusal, {}));
    throw SqliteError(db_, clock_.get());
  }
  // sqlite3_prepare_v2 of a caller's text, with the authorizer told so.
  int Compile(const char* sql, int bytes, sqlite3_stmt** st, const char** tail) {
    auth_.compiling = true;
    auth_.refusal.clear();
    const int rc = sqlite3_prepare_v2(db_, sql, bytes, st, tail);
    auth_.compiling = false;
    return rc;
  }

  // Prepares the first statement of `sql`; `tail` receives the rest. Null `st` when the text
  // holds only space or comments. Answers the statement's kind.
  TxControl PrepareOne(const char* sql, int bytes, Stmt& s, const char** tail) {
    clock_->Arm();
    auth_.kind = TxControl::None;
    if (Compile(sql, bytes, &s.st, tail) != SQLITE_OK) ThrowStatementError();
    return s.st ? auth_.kind : TxControl::None;
  }

  // Whether `sql` holds a statement: SQLite's parser decides (a text it cannot compile, for
  // instance one naming a table an earlier statement creates, holds one). `end` points at
  // the text's terminating NUL, which SQLite is shown so that it parses the text where it
  // is (it copies a text handed over without one first).
  bool HoldsStatement(const char* sql, const char* end) {
    while (sql < end) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      const int rc = Compile(sql, static_cast<int>(end - sql + 1), &st, &tail);
      sqlite3_finalize(st);
      if (rc != SQLITE_OK || st) return true;
      if (!tail || tail <= sql) return false;
      sql = tail;  // an empty statement (";")
    }
    return false;
  }

  void BindAll(sqlite3_stmt* st, const std::vector<const Param*>* ordered) {
    const int n = sqlite3_bind_parameter_count(st);
    for (int i = 1; i <= n; ++i) {
      const char* name = sqlite3_bind_parameter_name(st, i);
      int pos = 0;
      if (ordered && name && name[0] == '?') pos = std::atoi(name + 1);
      if (!ordered || pos < 1 || pos > static_cast<int>(ordered->size()))
        throw ArgumentError(std::string("The statement has the parameter ") +
                            (name ? name : "?") + ", which has no value");
      BindParam(db_, st, i, *(*ordered)[pos - 1]);
    }
  }

  int64_t Execute(const std::string& sql_in, const StatementParams* params) override {
    CheckNoNul(sql_in, "The SQL text");
    DropBlob();
    std::vector<const Param*> ordered;
    // Both texts end in a NUL, which SQLite is shown (below, and in HoldsStatement): it then
    // parses the text where it is, and a long text (a request's SQL) is never held twice.
    std::string bound;
    if (params) bound = BindParams(sql_in, *params, Dialect::SQLite, ordered);
    const std::string& sql = params ? bound : sql_in;
    const char* p = sql.c_str();
    const char* end = p + sql.size();
    // The statements are compiled one after the other (a later one may name a table an
    // earlier one creates); several run in one transaction, all or nothing.
    std::optional<Transaction> tx;
    // Inside a held transaction a text of several statements is all or nothing as well: it
    // runs under a savepoint of its own, rolled back to when one of them fails.
    struct TextSavepoint {
      sqlite3* db = nullptr;
      ~TextSavepoint() {
        if (db) sqlite3_exec(db, "ROLLBACK TO kdx_text; RELEASE kdx_text", nullptr, nullptr, nullptr);
      }
    } savepoint;
    int64_t changed = 0;
    size_t index = 0;
    while (p < end) {
      Stmt s;
      const char* tail = nullptr;
      const TxControl kind = PrepareOne(p, static_cast<int>(end - p + 1), s, &tail);
      p = tail ? tail : end;
      if (!s.st) continue;
      const bool last = !HoldsStatement(p, end);
      if (held_transaction_) CheckHeldTxStatement(kind);
      else if (index == 0 && last && kind != TxControl::None)
        throw ArgumentError(TxControlAloneText());
      if (index == 0 && !last && sqlite3_get_autocommit(db_)) tx.emplace(*this);
      if (index == 0 && !last && held_transaction_) {
        Exec("SAVEPOINT kdx_text");
        savepoint.db = db_;
      }
      // In a held transaction every statement that passed the check runs.
      if (held_transaction_ ? (++index, true) : TxStatementRuns(kind, index++, last)) {
        BindAll(s.st, params ? &ordered : nullptr);
        const int64_t before = sqlite3_total_changes64(db_);
        int rc;
        while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) ThrowStatementError();
        if (sqlite3_total_changes64(db_) != before) changed += sqlite3_changes64(db_);
      }
      if (last) break;
    }
    if (savepoint.db) {
      Exec("RELEASE kdx_text");
      savepoint.db = nullptr;
    }
    if (tx) tx->Commit();
    return changed;
  }

  bool Test(std::string_view sql_in, std::string* error) override {
    CheckNoNul(sql_in, "The SQL text");
    DropBlob();
    std::string sql(sql_in);
    const char* p = sql.c_str();
    const char* end = p + sql.size();
    while (p < end) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      int rc = Compile(p, static_cast<int>(end - p), &st, &tail);
      sqlite3_finalize(st);
      if (rc != SQLITE_OK) {
        if (error) *error = auth_.refusal.empty() ? sqlite3_errmsg(db_) : auth_.refusal;
        return false;
      }
      if (!tail || tail <= p) break;
      p = tail;
    }
    return true;
  }

  std::unique_ptr<Cursor> Query(std::string_view sql_in, const StatementParams* params) override {
    CheckNoNul(sql_in, "The SQL text");
    DropBlob();
    return QueryImpl(sql_in, params);
  }

  // Query() without closing the kept blob handle: for the backend's own reads.
  std::unique_ptr<Cursor> QueryImpl(std::string_view sql_in, const StatementParams* params) {
    std::vector<const Param*> ordered;
    std::string sql = params ? BindParams(sql_in, *params, Dialect::SQLite, ordered)
                             : std::string(sql_in);
    Stmt s;
    const char* tail = nullptr;
    const TxControl kind = PrepareOne(sql.c_str(), static_cast<int>(sql.size() + 1), s, &tail);
    if (!s.st) throw ArgumentError("The SQL text holds no statement");
    if (tail && HoldsStatement(tail, sql.c_str() + sql.size()))
      throw ArgumentError("The SQL text holds more than one statement; a query takes one");
    if (kind != TxControl::None) {
      if (!held_transaction_) throw ArgumentError(TxControlAloneText());
      CheckHeldTxStatement(kind);
    }
    BindAll(s.st, params ? &ordered : nullptr);
    sqlite3_stmt* st = s.st;
    s.st = nullptr;
    return std::make_unique<SqliteCursor>(db_, st, clock_.get());  // takes `st`, also when it throws
  }

  std::unique_ptr<Statement> Prepare(std::string_view sql) override {
    CheckNoNul(sql, "The SQL text");
    DropBlob();
    Stmt s;
    const char* tail = nullptr;
    PrepareOne(sql.data(), static_cast<int>(sql.size()), s, &tail);
    if (!s.st) throw ArgumentError("The SQL text holds no statement");
    sqlite3_stmt* st = s.st;
    s.st = nullptr;
    return std::make_unique<SqliteStatement>(db_, st, clock_.get());
  }
  std::string Placeholder(int index) const override { return std::to_string(index).insert(0, 1, '?'); }

  void Exec(const char* sql) {
    clock_->Arm();
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw SqliteError(db_, clock_.get());
  }
  void Begin() override {
    DropBlob();
    Exec("BEGIN IMMEDIATE");
  }
  void BeginHeld(std::chrono::milliseconds lock_wait) override {
    DropBlob();
    Exec("BEGIN DEFERRED");
    clock_->held_wait = std::max(lock_wait, std::chrono::milliseconds(1));
    busy_timeout_changed_ = true;
  }
  void Commit() override {
    DropBlob();
    Exec("COMMIT");
  }
  TxState TransactionState() const override {
    return sqlite3_get_autocommit(db_) ? TxState::Idle : TxState::Open;
  }
  // The pool calls this on every return; outside a transaction it leaves a kept blob handle
  // open, so that the next piece of the same value continues where this one ended.
  void Rollback() noexcept override {
    if (!sqlite3_get_autocommit(db_)) {
      DropBlob();
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  // Temp objects (and temp triggers on the main tables) would stay on the connection for
  // the calls after this one; rather than finding and dropping each, the connection is
  // closed. A kept blob handle stays: it never serves a value older than the last commit.
  bool Reset() noexcept override {
    clock_->EndWait();
    if (busy_timeout_changed_) UseOrdinaryBusyWait();
    return !auth_.temp_objects;
  }

  // Backend's own catalogue reads: they run on the database's latest state.
  std::vector<std::string> Names(const char* sql, const StatementParams* params = nullptr) {
    DropBlobIfStale();
    std::vector<std::string> out;
    auto c = QueryImpl(sql, params);
    while (c->Next()) out.emplace_back(c->Text(0));
    return out;
  }
  std::vector<std::string> TableNames() override {
    return Names(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
        "ESCAPE '\\' ORDER BY name");
  }
  std::vector<std::string> ViewNames() override {
    return Names("SELECT name FROM sqlite_schema WHERE type = 'view' ORDER BY name");
  }
  std::vector<std::string> ProcedureNames() override { return {}; }
  std::string StoredProcText(std::string_view) override {
    throw ArgumentError("SQLite databases have no stored procedures");
  }
  std::string CatalogName() override { return "main"; }
  bool TableExists(std::string_view name) override {
    CheckNoNul(name, "The table name");
    StatementParams p{{"name", Param::Text(std::string(name))}};
    return !Names("SELECT name FROM sqlite_schema WHERE type = 'table' AND name = :name "
                  "COLLATE NOCASE",
                  &p)
                .empty();
  }

  TableInfo DescribeTable(std::string_view name) override {
    CheckIdentifier(name, "The table name");
    StatementParams p{{"name", Param::Text(std::string(name))}};
    auto found = Names("SELECT name FROM sqlite_schema WHERE type IN ('table', 'view') AND "
                       "name = :name COLLATE NOCASE ORDER BY name = :name DESC",
                       &p);
    if (found.empty()) throw ArgumentError("Unknown table \"" + std::string(name) + "\"");
    TableInfo t;
    t.name = found.front();
    StatementParams q{{"name", Param::Text(t.name)}};
    auto c = QueryImpl("SELECT name, lower(type) FROM pragma_table_info(:name)", &q);
    while (c->Next()) {
      ColumnInfo col;
      col.name = std::string(c->Text(0));
      col.type = std::string(c->Text(1));
      col.binary = col.type.empty() || col.type.find("blob") != std::string::npos;
      t.columns.push_back(std::move(col));
    }
    return t;
  }

  int64_t MaxValueBytes() override {
    // The length limit also bounds the whole row record; leave room for the other columns.
    return static_cast<int64_t>(sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, -1)) - 65536;
  }

  std::optional<int64_t> ValueLength(const TableInfo& t, const ColumnInfo& col,
                                     const ColumnInfo& ref, const Param& v) override {
    const std::string q = QuoteIdentifier(col.name);
    StatementParams p{{"ref", v}};
    auto c = Query("SELECT CASE typeof(" + q + ") WHEN 'blob' THEN length(" + q +
                       ") WHEN 'null' THEN 0 ELSE length(CAST(" + q + " AS BLOB)) END FROM " +
                       t.QuotedName() + " WHERE " + QuoteIdentifier(ref.name) + " = :ref LIMIT 1",
                   &p);
    if (!c->Next()) return std::nullopt;
    return c->Int(0);
  }

  std::optional<std::string> ReadRange(const TableInfo& t, const ColumnInfo& col,
                                       const ColumnInfo& ref, const Param& v, int64_t start,
                                       int64_t length) override {
    // Incremental blob I/O reads the piece without loading the whole value; tables without
    // a rowid fall back to substr(). The handle stays open after the piece (see KeptBlob).
    const int64_t version = DataVersion();
    if (blob_.b && version != blob_.version) DropBlob();
    std::optional<int64_t> rowid;
    std::string type;
    {
      StatementParams p{{"ref", v}};
      std::unique_ptr<Cursor> c;
      try {
        c = QueryImpl("SELECT rowid, typeof(" + QuoteIdentifier(col.name) + ")" +
                          " FROM " + t.QuotedName() + " WHERE " + QuoteIdentifier(ref.name) +
                          " = :ref LIMIT 1",
                      &p);
      } catch (const ServiceError&) {
        c.reset();
      }
      if (c) {
        if (!c->Next()) return std::nullopt;
        rowid = c->Int(0);
        type = std::string(c->Text(1));
      }
    }
    if (rowid && type == "null") return std::string();
    if (rowid && (type == "blob" || type == "text")) {
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (!blob_.b || blob_.rowid != *rowid || blob_.table != t.name ||
            blob_.column != col.name) {
          DropBlob();
          sqlite3_blob* b = nullptr;
          if (sqlite3_blob_open(db_, "main", t.name.c_str(), col.name.c_str(), *rowid, 0, &b) !=
              SQLITE_OK) {
            sqlite3_blob_close(b);
            break;
          }
          blob_ = KeptBlob{b, t.name, col.name, *rowid, version};
        }
        const int64_t size = sqlite3_blob_bytes(blob_.b);
        std::string out;
        if (start < size) {
          out.resize(static_cast<size_t>(std::min(length, size - start)));
          int rc = sqlite3_blob_read(blob_.b, out.data(), static_cast<int>(out.size()),
                                     static_cast<int>(start));
          if (rc != SQLITE_OK) {
            ServiceError error = SqliteError(db_);
            DropBlob();
            if (rc == SQLITE_ABORT && attempt == 0) continue;  // the row changed: reopen
            throw error;
          }
        }
        if (version >= 0) return out;  // kept for the next piece
        DropBlob();
        return out;
      }
    }
    DropBlob();
    StatementParams p{{"ref", v}, {"start", Param::Int(start + 1)}, {"len", Param::Int(length)}};
    auto c = QueryImpl("SELECT substr(CAST(" + QuoteIdentifier(col.name) +
                           " AS BLOB), :start, :len) FROM " + t.QuotedName() + " WHERE " +
                           QuoteIdentifier(ref.name) + " = :ref LIMIT 1",
                       &p);
    if (!c->Next()) return std::nullopt;
    return std::string(c->Blob(0));
  }

  int64_t WriteFromFile(const TableInfo& t, const ColumnInfo& col, const ColumnInfo& ref,
                        const Param& v, const std::string& path, int64_t size) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ServerError("The staged upload cannot be read");
    Transaction tx(*this);
    int64_t changed = 0;
    std::vector<int64_t> rowids;
    bool by_rowid = col.binary;
    if (by_rowid) {
      try {
        StatementParams p{{"ref", v}};
        auto c = Query("SELECT rowid FROM " + t.QuotedName() + " WHERE " +
                           QuoteIdentifier(ref.name) + " = :ref",
                       &p);
        while (c->Next()) rowids.push_back(c->Int(0));
      } catch (const ServiceError&) {
        by_rowid = false;  // a table without rowid
      }
    }
    if (by_rowid) {
      // Blob columns: a zero-filled value of the final size, then the file in pieces.
      std::string piece(1 << 20, '\0');
      for (int64_t rowid : rowids) {
        StatementParams p{{"n", Param::Int(size)}, {"rowid", Param::Int(rowid)}};
        changed += Execute("UPDATE " + t.QuotedName() + " SET " + QuoteIdentifier(col.name) +
                               " = zeroblob(:n) WHERE rowid = :rowid",
                           &p);
        sqlite3_blob* b = nullptr;
        if (sqlite3_blob_open(db_, "main", t.name.c_str(), col.name.c_str(), rowid, 1, &b) !=
            SQLITE_OK) {
          ServiceError error = SqliteError(db_);
          sqlite3_blob_close(b);
          throw error;
        }
        in.clear();
        in.seekg(0);
        int64_t done = 0;
        while (done < size) {
          const auto n = static_cast<std::streamsize>(
              std::min<int64_t>(static_cast<int64_t>(piece.size()), size - done));
          if (!in.read(piece.data(), n)) {
            sqlite3_blob_close(b);
            throw ServerError("The staged upload is shorter than received");
          }
          if (sqlite3_blob_write(b, piece.data(), static_cast<int>(n), static_cast<int>(done)) !=
              SQLITE_OK) {
            ServiceError error = SqliteError(db_);
            sqlite3_blob_close(b);
            throw error;
          }
          done += n;
        }
        if (sqlite3_blob_close(b) != SQLITE_OK) throw SqliteError(db_);
      }
    } else {
      // Text columns keep a TEXT value (LIKE and comparisons work on it): bound once.
      std::string value(static_cast<size_t>(size), '\0');
      if (size > 0 && !in.read(value.data(), static_cast<std::streamsize>(size)))
        throw ServerError("The staged upload is shorter than received");
      StatementParams p{{"v", col.binary ? Param::Blob(std::move(value))
                                      : Param::Text(std::move(value))},
                    {"ref", v}};
      changed = Execute("UPDATE " + t.QuotedName() + " SET " + QuoteIdentifier(col.name) +
                            " = :v WHERE " + QuoteIdentifier(ref.name) + " = :ref",
                        &p);
    }
    tx.Commit();
    return changed;
  }

  std::function<void()> Interrupter() override {
    sqlite3* db = db_;
    StatementClock* clock = clock_.get();
    return [db, clock] {
      clock->interrupted = true;
      sqlite3_interrupt(db);
    };
  }
  // An interrupted connection stops every statement; the pool closes it.
  bool Healthy() const override { return !clock_->interrupted; }
  void SetLockWaiters(std::shared_ptr<LockWaiters> waiters) override {
    clock_->waiters = std::move(waiters);
  }

 private:
  // A read handle left open by ReadRange. SQLite caches the value's overflow page list in
  // an open handle, so the next piece starts where the last ended instead of walking the
  // page chain from the value's start (which made whole reads quadratic). The handle holds
  // a read transaction on the database as it was when opened; it is closed by every other
  // call of this connection except the catalogue reads, by a transaction, when another
  // row or field is read, when SQLite reports it expired, and when another connection has
  // committed since it was opened (DataVersion()).
  struct KeptBlob {
    sqlite3_blob* b = nullptr;
    std::string table;
    std::string column;
    int64_t rowid = 0;
    int64_t version = -1;  // DataVersion() before it was opened
  };

  // How a statement outside a held transaction waits for another connection's lock.
  void UseOrdinaryBusyWait() noexcept {
    clock_->held_wait = std::chrono::milliseconds(0);
    busy_timeout_changed_ = false;
  }

  void DropBlob() noexcept {
    if (blob_.b) sqlite3_blob_close(blob_.b);
    blob_ = KeptBlob{};
  }
  void DropBlobIfStale() {
    if (blob_.b && DataVersion() != blob_.version) DropBlob();
  }

  // "PRAGMA data_version" of a second, read-only connection to the same file: it changes
  // whenever any connection commits, which this connection cannot see while its blob
  // handle holds a read transaction. -1 when handles are not kept (not a WAL file, or the
  // second connection cannot open or read).
  int64_t DataVersion() {
    if (path_.empty()) return -1;
    if (!probe_) {
      if (sqlite3_open_v2(path_.c_str(), &probe_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                          nullptr) != SQLITE_OK) {
        sqlite3_close_v2(probe_);
        probe_ = nullptr;
        path_.clear();
        return -1;
      }
      sqlite3_busy_timeout(probe_, kBusyTimeoutMs);
    }
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(probe_, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }

  sqlite3* db_ = nullptr;
  Authorizer auth_;  // Classify's
  std::unique_ptr<StatementClock> clock_ = std::make_unique<StatementClock>();
  sqlite3* probe_ = nullptr;  // opened by the first DataVersion()
  std::string path_;          // the database file when blob handles may be kept
  KeptBlob blob_;
  bool busy_timeout_changed_ = false;  // BeginHeld set the lock wait of its transaction
};

}  // namespace

std::string SqliteSqlState(int code, std::string_view message) {
  auto has = [&](std::string_view part) { return message.find(part) != std::string_view::npos; };
  switch (code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_ROWID: return "23505";
    case SQLITE_CONSTRAINT_NOTNULL: return "23502";
    case SQLITE_CONSTRAINT_FOREIGNKEY: return "23503";
    case SQLITE_CONSTRAINT_CHECK: return "23514";
    case SQLITE_CONSTRAINT_DATATYPE: return "22P02";
    case SQLITE_BUSY_SNAPSHOT: return "40001";
    case SQLITE_ABORT_ROLLBACK: return "40000";
    default: break;
  }
  switch (code & 0xFF) {
    case SQLITE_ERROR:
      // One code for every error of the SQL text; its message tells them apart.
      if (has("syntax error") || has("incomplete input") || has("unrecognized token") ||
          has(" values for ") || has("values were supplied"))
        return "42601";
      if (has("no such table") || has("no such view")) return "42P01";
      if (has("no such column")) return "42703";
      if (has("ambiguous column name")) return "42702";
      if (has("no such function") || has("wrong number of arguments")) return "42883";
      if (has("already exists")) return "42P07";
      if (has("no such index") || has("no such trigger")) return "42704";
      if (has("no such savepoint")) return "3B001";
      if (has("within a transaction")) return "25001";
      if (has("no transaction is active")) return "25P01";
      if (has("integer overflow")) return "22003";
      if (has("too many") || has("stack overflow") || has("too deep")) return "54001";
      return "HY000";
    case SQLITE_CONSTRAINT: return "23000";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "55P03";
    case SQLITE_READONLY: return "25006";
    case SQLITE_INTERRUPT: return "57014";
    case SQLITE_FULL: return "53100";
    case SQLITE_NOMEM: return "53200";
    case SQLITE_IOERR: return "58030";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return "XX001";
    case SQLITE_CANTOPEN: return "08001";
    case SQLITE_TOOBIG: return "54000";
    case SQLITE_MISMATCH: return "42804";
    case SQLITE_RANGE: return "42P02";
    case SQLITE_PERM:
    case SQLITE_AUTH: return "42501";
    case SQLITE_ABORT: return "40000";
    default: return "HY000";
  }
}

std::unique_ptr<Connection> OpenSqlite(const std::string& path, bool read_only) {
  if (path.empty()) throw ArgumentError("The SQLite data source names no file");
  return std::make_unique<SqliteConnection>(path, read_only);
}

}  // namespace kdx::server
