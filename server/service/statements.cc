/*
 * Runs SQL on a configured data name and shapes the result for the contract: row counts clamped to
 * 32 bits, a yes or no from a test, a single value, or rows pumped from one data name into
 * another. Each operation looks up the data source, leases a connection for the length of the call
 * and lets the lease go on return or on an exception. Failed conversions are raised as
 * ArgumentError.
 */
#include "server/service/service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unordered_set>

#include "server/service/call_values.h"
#include "base/names.h"
#include "base/utf.h"
#include "server/service/job_bodies.h"
#include "server/log_text.h"
#include "server/jobs/shared_jobs.h"
#include "server/uploads/shared_uploads.h"
#include "server/backends/transaction.h"
#include "wire/dataset_stream.h"

namespace kdx::server {

namespace {

using wire::StreamFieldType;

// The first column of the first row as a Variant of its own type; Null for SQL NULL and
// when there is no row.
kdx::Variant FirstValue(Cursor& c, BackendKind kind) {
  // The order of the tests matters: the cell may be looked at only after Next has moved to a row.
  if (c.ColumnCount() == 0 || !c.Next() || c.Kind(0) == CellKind::Null)
    return kdx::Variant::Null();
  const wire::StreamField& f = c.Fields()[0];
  switch (f.type) {
    case StreamFieldType::Boolean: return kdx::Variant(c.Int(0) != 0);
    case StreamFieldType::Integer:
    case StreamFieldType::AutoInc: return kdx::Variant(static_cast<int32_t>(c.Int(0)));
    case StreamFieldType::LargeInt: {
      // SQLite integers have no fixed width: the narrowest type that holds the value.
      const int64_t v = c.Int(0);
      // For example, SQLite's 7 becomes a 32-bit Variant and 3000000000 stays 64-bit. Other
      // backends keep 64 bits whatever the value, so their type follows the column.
      if (kind == BackendKind::SQLite && v >= INT32_MIN && v <= INT32_MAX)
        return kdx::Variant(static_cast<int32_t>(v));
      return kdx::Variant(v);
    }
    case StreamFieldType::Float: return kdx::Variant(c.Real(0));
    // Passed on as text, so no digits are lost by going through a double.
    case StreamFieldType::Decimal: return kdx::Variant::Decimal(std::string(c.Text(0)));
    case StreamFieldType::DateTime: return kdx::Variant::DateTime(c.Micros(0));
    case StreamFieldType::Blob: return kdx::Variant::Bytes(std::string(c.Blob(0)));
    default:
      // A SQLite expression column takes the type of its value.
      switch (c.Kind(0)) {
        case CellKind::Int: return kdx::Variant(c.Int(0));
        case CellKind::Real: return kdx::Variant(c.Real(0));
        case CellKind::Blob: return kdx::Variant::Bytes(std::string(c.Blob(0)));
        default: return kdx::Variant(std::string(c.Text(0)));
      }
  }
}

}  // namespace

// ---- statements ----

KDXDataservice::R<contract::CT::Integer> KDXDataservice::ExecuteSQL(const std::string& vDataname,
                                                                     const std::string& vSQL) {
  return ClampToInt32(sources_.Get(vDataname).Acquire()->Execute(vSQL));
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::ExecuteSQLEx(
    const std::string& vDataname, const std::string& vSQL, QueryFuncs vQueryFuncs,
    const std::string& vInsertStr) {
  // Both texts before either runs.
  CheckNoNul(vSQL, "The SQL text");
  CheckNoNul(vInsertStr, "The insert text");
  // One set of parameters serves both statements, so their placeholders share one numbering.
  StatementParams params = ParamsOf(vQueryFuncs, config_.max_query_definitions);
  auto c = sources_.Get(vDataname).Acquire();
  // With a blank insert text there is a single statement and no explicit transaction is opened
  // around it.
  if (Trim(vInsertStr).empty()) return ClampToInt32(c->Execute(vSQL, &params));
  // The insert string runs after the statement, in the same transaction, with the same
  // parameters.
  Transaction tx(*c);
  int64_t n = c->Execute(vSQL, &params);
  // The answer is the sum: 10 rows updated and 1 inserted give 11. If this statement throws,
  // Commit is not reached.
  n += c->Execute(vInsertStr, &params);
  tx.Commit();
  return ClampToInt32(n);
}

KDXDataservice::R<contract::CT::Boolean> KDXDataservice::TestSQL(const std::string& vDataname,
                                                                  const std::string& vSQL) {
  std::string error;
  // A statement that fails the test is an answer, not an exception; its error text goes to the
  // debug log only.
  const bool ok = sources_.Get(vDataname).Acquire()->Test(vSQL, &error);
  if (!ok) spdlog::debug("TestSQL on {}: {}", LogText(vDataname), LogText(error, kLogErrorChars));
  return ok;
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::GetIntegerFromSQL(
    const std::string& vDataname, const std::string& vSQL) {
  auto c = sources_.Get(vDataname).Acquire();
  auto cur = c->Query(vSQL);
  // No column, no row and, below, SQL NULL all answer 0, so a caller cannot tell them from a
  // stored 0.
  if (cur->ColumnCount() == 0 || !cur->Next()) return 0;
  int64_t v = 0;
  switch (cur->Kind(0)) {
    case CellKind::Null: return 0;
    case CellKind::Int: v = cur->Int(0); break;
    case CellKind::Real: {
      const double d = cur->Real(0);
      // 3.0 passes and 3.5 is refused. NaN fails the first test because it differs from itself,
      // infinity the second. The bound lies just under 2^63 (about 9.223e18), which keeps the cast
      // below defined.
      if (d != std::trunc(d) || !std::isfinite(d) || std::fabs(d) > 9.2e18)
        throw ArgumentError("The value " + std::string(cur->Text(0)) + " is not an integer");
      v = static_cast<int64_t>(d);
      break;
    }
    default: {
      std::string_view t = cur->Text(0);
      if (t == "t" || t == "f") {  // PostgreSQL booleans
        v = t == "t";
        break;
      }
      // The whole text must be a number: "42" passes, while "42 ", "+42" and "4.0" are refused,
      // because from_chars skips no blanks, takes no plus sign and has to end at the last
      // character.
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec != std::errc() || r.ptr != t.data() + t.size())
        throw ArgumentError("The value \"" + std::string(t.substr(0, 64)) + "\" is not an integer");
    }
  }
  // Out of range is an error here, not clamped as the row counts are: a clamped value would look
  // like a real one.
  if (v < INT32_MIN || v > INT32_MAX)
    throw ArgumentError("The value " + std::to_string(v) + " does not fit in an Integer");
  return static_cast<int32_t>(v);
}

KDXDataservice::R<contract::CT::Variant> KDXDataservice::GetValueFromSQL(
    const std::string& vDataname, const std::string& vSQL) {
  // The source is kept in a variable because its kind decides the width of integers in FirstValue.
  auto& src = sources_.Get(vDataname);
  auto c = src.Acquire();
  auto cur = c->Query(vSQL);
  return FirstValue(*cur, src.kind());
}

// ---- pump ----

KDXDataservice::R<contract::CT::Integer> KDXDataservice::PumpData(
    const std::string& vSourceDataName, const std::string& vDestDataName,
    const std::string& vSourceDatasetSQL, const std::string& vDestTableName,
    StringArray vSourceFields, StringArray vDestFields, int32_t vLimitRecords) {
  DataSource& s = sources_.Get(vSourceDataName);
  DataSource& d = sources_.Get(vDestDataName);
  CheckNoNul(vSourceDatasetSQL, "The SQL text");
  CheckIdentifier(vDestTableName, "The destination table name");
  // A missing array becomes an empty list; with both empty, CopyRows matches columns by name.
  std::vector<std::string> sf = vSourceFields ? vSourceFields->ToVector() : std::vector<std::string>{};
  std::vector<std::string> df = vDestFields ? vDestFields->ToVector() : std::vector<std::string>{};
  // Two leases are held at once, also when both names are the same data source. The cursor is
  // declared last so that it is destroyed before the connection it reads from.
  auto dest = d.Acquire();
  auto src = s.Acquire();
  auto cur = src->Query(vSourceDatasetSQL);
  // A limit of zero or less copies all rows.
  return ClampToInt32(CopyRows(*cur, *dest, vDestTableName, sf, df, vLimitRecords, nullptr));
}

}  // namespace kdx::server
