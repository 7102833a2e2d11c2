/*
 * Builds catalogue queries for SQLite and PostgreSQL and writes their rows out as statements or
 * tables. Each writer asks DetectBackend which database it faces, passes the answer to one of the
 * query builders, and runs the text through Fetch, which turns "no columns" into false. A table
 * name typed by the user enters the SQL through SqlLiteral. Nothing is remembered between calls,
 * so the backend is detected anew for each command.
 */
#include "describe.h"

#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "kdx/KDXServiceIF.h"

namespace kdx::cli {
namespace {

// What GetDataset raises for a statement that yields no columns.
constexpr const char* kNoColumns = "Cannot create a dataset without field definitions";

// Runs `sql` and answers its rows; false when it yielded no columns.
bool Fetch(const std::string& data, const std::string& sql, ClientDataSet& ds) {
  // The exception's text is all that tells "no columns" from a real failure, so kNoColumns must
  // match the library's message exactly; other errors go on to the caller. ImportCsv compares with
  // the same text.
  try {
    GetDataset(data, sql, ds);
    return true;
  } catch (const Exception& e) {
    if (std::strcmp(e.what(), kNoColumns) != 0) throw;
    return false;
  }
}

// PostgreSQL: the relations of the user's schemas (not pg_catalog, information_schema or
// the toast schemas).
constexpr const char* kPgUserRelation =
    "c.relnamespace NOT IN (SELECT oid FROM pg_catalog.pg_namespace "
    "WHERE nspname IN ('pg_catalog', 'information_schema') OR nspname LIKE 'pg\\_toast%')";

}  // namespace

// Doubles each single quote, so O'Brien becomes 'O''Brien'. Other characters, backslashes
// included, pass unchanged.
std::string SqlLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

Backend DetectBackend(const std::string& data) {
  // A name other than "main" settles the matter in one call; only "main" needs the probe, which
  // fails on PostgreSQL because it has no sqlite_version().
  if (GetMSCatalogName(data) != "main") return Backend::kPostgres;
  // A PostgreSQL database may be called "main" too.
  try {
    (void)GetValueFromSQL(data, "SELECT sqlite_version()");
    return Backend::kSqlite;
  } catch (const ServerException&) {
    return Backend::kPostgres;
  }
}

std::string SchemaSql(Backend backend, const std::optional<std::string>& table) {
  if (backend == Backend::kSqlite) {
    // sql is NULL for the indexes SQLite makes by itself for UNIQUE and PRIMARY KEY. The escape
    // makes the underscore literal; unescaped, it would match any character. Filtering on tbl_name
    // rather than name brings in the table's indexes and triggers as well.
    std::string sql =
        "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite\\_%' "
        "ESCAPE '\\'";
    if (table) sql += " AND tbl_name = " + SqlLiteral(*table) + " COLLATE NOCASE";
    // A comparison yields 0 or 1 and 0 sorts first, so a table comes before its indexes and
    // triggers, which refer to it.
    return sql + " ORDER BY tbl_name COLLATE NOCASE, type <> 'table', type <> 'view', name";
  }
  // PostgreSQL keeps no statement text: each table's is put together from the catalogue
  // (columns, then constraints), views from their definition, then the indexes that no
  // constraint made.
  const std::string which =
      table ? "c.oid = to_regclass(" + SqlLiteral(*table) + ")"
            : std::string("c.relkind IN ('r', 'p', 'v', 'm') AND ") + kPgUserRelation;
  // The outer sort uses t (the table), k (0 for the relation, 1 for an index) and n (the object's
  // own name), so each index follows its table. concat_ws skips a NULL argument, so a table
  // without constraints gets no stray comma. Both halves must call pg_class "c", because the
  // condition in `which` is pasted into each. to_regclass gives NULL for an unknown name, which
  // then matches no row.
  return "SELECT sql FROM ("
         " SELECT c.oid::regclass::text AS t, 0 AS k, c.oid::regclass::text AS n,"
         "  CASE WHEN c.relkind IN ('v', 'm') THEN"
         "   'CREATE ' || CASE c.relkind WHEN 'm' THEN 'MATERIALIZED ' ELSE '' END || 'VIEW ' ||"
         "   c.oid::regclass::text || E' AS\\n' ||"
         "   rtrim(pg_catalog.pg_get_viewdef(c.oid, true), E';\\n ')"
         "  ELSE 'CREATE TABLE ' || c.oid::regclass::text || E' (\\n' || concat_ws(E',\\n',"
         "   (SELECT string_agg('  ' || quote_ident(a.attname) || ' ' ||"
         "     pg_catalog.format_type(a.atttypid, a.atttypmod) ||"
         "     COALESCE(' DEFAULT ' || pg_catalog.pg_get_expr(d.adbin, d.adrelid), '') ||"
         "     CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END, E',\\n' ORDER BY a.attnum)"
         "    FROM pg_catalog.pg_attribute a LEFT JOIN pg_catalog.pg_attrdef d"
         "     ON d.adrelid = a.attrelid AND d.adnum = a.attnum"
         "    WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped),"
         "   (SELECT string_agg('  CONSTRAINT ' || quote_ident(k.conname) || ' ' ||"
         "     pg_catalog.pg_get_constraintdef(k.oid, true), E',\\n' ORDER BY k.contype <> 'p',"
         "     k.conname)"
         "    FROM pg_catalog.pg_constraint k WHERE k.conrelid = c.oid)) || E'\\n)' END AS sql"
         " FROM pg_catalog.pg_class c WHERE c.relkind IN ('r', 'p', 'v', 'm') AND " + which +
         " UNION ALL"
         " SELECT c.oid::regclass::text, 1, i.indexrelid::regclass::text,"
         "  pg_catalog.pg_get_indexdef(i.indexrelid)"
         " FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid = i.indrelid"
         " WHERE " + which +
         "  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k"
         "   WHERE k.conindid = i.indexrelid AND k.conrelid = c.oid)"
         ") s ORDER BY t, k, n";
}

// ImportCsv reads the first three columns by position and compares the third with "yes", so their
// order and the yes/no wording must stay the same for both backends.
std::string ColumnsSql(Backend backend, const std::string& table) {
  if (backend == Backend::kSqlite) {
    // pk is a column's place in the primary key counted from 1, or 0 outside it. In a two-column
    // key the count is 2, so an INTEGER member without NOT NULL still shows "yes".
    return "SELECT name AS \"column\", type AS \"type\","
           // A lone INTEGER PRIMARY KEY is the rowid, never null.
           " CASE WHEN \"notnull\" OR (pk = 1 AND upper(type) = 'INTEGER' AND"
           "  (SELECT count(*) FROM pragma_table_info(" + SqlLiteral(table) + ") WHERE pk > 0)"
           "  = 1) THEN 'no' ELSE 'yes' END AS \"nullable\","
           " dflt_value AS \"default\","
           " CASE WHEN pk > 0 THEN CAST(pk AS TEXT) ELSE '' END AS \"primary key\""
           " FROM pragma_table_info(" + SqlLiteral(table) + ") ORDER BY cid";
  }
  // Taking off the lower bound and adding 1 makes the first key column 0 - 0 + 1 = 1. A column
  // outside the key, or a table without one, gives NULL, which COALESCE turns into ''.
  return "SELECT a.attname::text AS \"column\","
         " pg_catalog.format_type(a.atttypid, a.atttypmod) AS \"type\","
         " CASE WHEN a.attnotnull THEN 'no' ELSE 'yes' END AS \"nullable\","
         " pg_catalog.pg_get_expr(d.adbin, d.adrelid) AS \"default\","
         // indkey counts from 0.
         " COALESCE((SELECT (array_position(i.indkey::int2[], a.attnum)"
         "   - array_lower(i.indkey::int2[], 1) + 1)::text"
         "  FROM pg_catalog.pg_index i WHERE i.indrelid = a.attrelid AND i.indisprimary), '')"
         "  AS \"primary key\""
         " FROM pg_catalog.pg_attribute a LEFT JOIN pg_catalog.pg_attrdef d"
         "  ON d.adrelid = a.attrelid AND d.adnum = a.attnum"
         " WHERE a.attrelid = to_regclass(" + SqlLiteral(table) + ")"
         "  AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";
}

std::string IndexesSql(Backend backend, const std::optional<std::string>& table) {
  if (backend == Backend::kSqlite) {
    // An indexed expression has no column name, so a NULL there is shown as "(expression)". The
    // inner query puts the columns in index order before group_concat joins them.
    std::string sql =
        "SELECT m.tbl_name AS \"table\", il.name AS \"index\","
        " CASE WHEN il.origin = 'pk' THEN 'primary key'"
        "  WHEN il.\"unique\" THEN 'unique' ELSE '' END AS \"kind\","
        " (SELECT group_concat(COALESCE(c, '(expression)'), ', ') FROM"
        "  (SELECT ii.name AS c FROM pragma_index_info(il.name) ii ORDER BY ii.seqno))"
        "  AS \"columns\""
        " FROM sqlite_master m, pragma_index_list(m.name) il WHERE m.type = 'table'";
    if (table) sql += " AND m.name = " + SqlLiteral(*table) + " COLLATE NOCASE";
    return sql + " ORDER BY 1 COLLATE NOCASE, 2";
  }
  const std::string which = table ? "c.oid = to_regclass(" + SqlLiteral(*table) + ")"
                                  : std::string(kPgUserRelation);
  // pg_get_indexdef with a column number gives just that column or expression, so the series from
  // 1 to indnatts lists them in index order.
  return "SELECT c.oid::regclass::text AS \"table\", x.relname::text AS \"index\","
         " CASE WHEN i.indisprimary THEN 'primary key' WHEN i.indisunique THEN 'unique'"
         "  ELSE '' END AS \"kind\","
         " (SELECT string_agg(pg_catalog.pg_get_indexdef(i.indexrelid, n, true), ', '"
         "   ORDER BY n) FROM generate_series(1, i.indnatts) n) AS \"columns\""
         " FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid = i.indrelid"
         " JOIN pg_catalog.pg_class x ON x.oid = i.indexrelid"
         " WHERE " + which + " ORDER BY 1, 2";
}

bool WriteSchema(std::ostream& out, const std::string& data,
                 const std::optional<std::string>& table) {
  ClientDataSet ds;
  if (!Fetch(data, SchemaSql(DetectBackend(data), table), ds)) return false;
  bool any = false;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    // Set for a row even if its statement is empty, since the return value tells whether TABLE
    // matched, not whether text was written. Without a table the answer is true even for an empty
    // database.
    any = true;
    std::string sql = ds.Value(0).IsNull() ? std::string() : ds.Value(0).ToString();
    // Endings are stripped first so that the ";" added below is the only one: "... ;\n" loses all
    // three trailing characters.
    while (!sql.empty() && (sql.back() == ';' || sql.back() == '\n' || sql.back() == ' '))
      sql.pop_back();
    // The statement keeps its lines; each line is made safe for the terminal.
    std::istringstream lines(sql);
    std::string line;
    // The lines are gathered before writing because the ";" goes on the last one, which is known
    // only at the end.
    std::vector<std::string> kept;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      for (char& c : line)
        if (c == '\t') c = ' ';
      kept.push_back(Printable(line));
    }
    for (size_t i = 0; i < kept.size(); ++i)
      out << kept[i] << (i + 1 == kept.size() ? ";\n" : "\n");
  }
  return any || !table;
}

bool WriteDescription(std::ostream& out, const std::string& data, const std::string& table,
                      Format format, const OutputOptions& options) {
  const Backend backend = DetectBackend(data);
  ClientDataSet columns;
  // An unknown table shows up either as no columns at all or as zero rows; both mean false, and
  // nothing has been written yet.
  if (!Fetch(data, ColumnsSql(backend, table), columns) || columns.RecordCount() == 0)
    return false;
  // A copy, so that the caller's options keep their row count setting.
  OutputOptions o = options;
  o.row_count = false;
  WriteDataset(out, columns, format, o);
  ClientDataSet indexes;
  if (Fetch(data, IndexesSql(backend, table), indexes) && indexes.RecordCount() > 0) {
    out << "Indexes:\n";
    WriteDataset(out, indexes, format, o);
  }
  return true;
}

// Unlike the two writers above, this one returns nothing, so an unknown table and a table without
// indexes look the same to the caller.
void WriteIndexes(std::ostream& out, const std::string& data,
                  const std::optional<std::string>& table, Format format,
                  const OutputOptions& options) {
  ClientDataSet ds;
  if (Fetch(data, IndexesSql(DetectBackend(data), table), ds))
    WriteDataset(out, ds, format, options);
}

// The first word must equal a table entry exactly, letter case included: "\dt" suggests .tables,
// while "\dx" gets only the general pointer to .help.
std::string BackslashHint(const std::string& line) {
  std::string cmd;
  std::istringstream(line) >> cmd;
  // psql's commands and kdx's nearest; the rest are pointed at .help.
  static const std::pair<const char*, const char*> kNearest[] = {
      {"\\d", ".describe TABLE (or .tables)"},
      {"\\d+", ".describe TABLE"},
      {"\\dt", ".tables"},
      {"\\dv", ".views"},
      {"\\df", ".procs"},
      {"\\di", ".indexes [TABLE]"},
      {"\\l", ".dbs"},
      {"\\c", ".use DATA"},
      {"\\connect", ".use DATA"},
      {"\\i", ".read FILE"},
      {"\\o", ".output [FILE]"},
      {"\\q", ".quit"},
      {"\\timing", ".timer on|off"},
      {"\\x", ".mode line"},
      {"\\pset", ".mode, .headers, .nullvalue"},
      {"\\?", ".help"},
      {"\\h", ".help"},
  };
  std::string hint = "Unknown command " + Printable(cmd) + "; kdx's commands start with '.'";
  for (const auto& [psql, kdx] : kNearest)
    if (cmd == psql) return hint + ": try " + kdx + " (.help lists them)";
  return hint + " (.help lists them)";
}

}  // namespace kdx::cli
