// The shell's describing commands: .schema, .describe and .indexes.
//
// The library's catalogue calls name tables, views and procedures but not their columns
// or indexes, so these commands ask the database's own catalogue in ordinary SQL:
// sqlite_master and the table-valued pragmas on SQLite, pg_catalog on PostgreSQL. Which
// of the two a data name is comes from GetMSCatalogName ("main" on SQLite, the database's
// name on PostgreSQL), checked with sqlite_version().
#ifndef KDX_TOOLS_KDX_DESCRIBE_H_
#define KDX_TOOLS_KDX_DESCRIBE_H_

#include <optional>
#include <ostream>
#include <string>

#include "output.h"

namespace kdx::cli {

enum class Backend { kSqlite, kPostgres };

// Asks the service which database `data` is (one or two calls).
Backend DetectBackend(const std::string& data);

// The catalogue queries. `table` is a table's name as the user typed it: on SQLite it is
// matched with letter case ignored; on PostgreSQL it is read as PostgreSQL reads a name
// (unquoted letters in lower case, "Quoted" as written, schema.table allowed).
// .schema: one row per object, column "sql": its CREATE statement without the ";".
std::string SchemaSql(Backend backend, const std::optional<std::string>& table);
// .describe: column, type, nullable (yes/no), default, primary key (its position, or "").
std::string ColumnsSql(Backend backend, const std::string& table);
// .indexes and .describe: table, index, kind ("primary key", "unique" or ""), columns.
std::string IndexesSql(Backend backend, const std::optional<std::string>& table);

// .schema [TABLE]: the CREATE statements, each ended by ";" on its last line; control
// characters escaped line by line, tabs as blanks. False when TABLE matched nothing.
bool WriteSchema(std::ostream& out, const std::string& data,
                 const std::optional<std::string>& table);
// .describe TABLE: its columns, then "Indexes:" and its indexes (when it has any), in
// `format` (without the row count in table form). False when there is no such table.
bool WriteDescription(std::ostream& out, const std::string& data, const std::string& table,
                      Format format, const OutputOptions& options);
// .indexes [TABLE]: the indexes, in `format`.
void WriteIndexes(std::ostream& out, const std::string& data,
                  const std::optional<std::string>& table, Format format,
                  const OutputOptions& options);

// For a line that starts with "\" (psql's commands): a hint naming the dot-command that
// does the same, e.g. "\d t" -> "Unknown command \d; kdx's commands start with '.': try
// .describe TABLE (.help lists them)".
std::string BackslashHint(const std::string& line);

// `text` quoted as an SQL string literal.
std::string SqlLiteral(const std::string& text);

}  // namespace kdx::cli

#endif  // KDX_TOOLS_KDX_DESCRIBE_H_
