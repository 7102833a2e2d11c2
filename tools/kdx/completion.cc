/*
 * Offers the line editor the words that can finish what is being typed. InstallCompletion stores
 * two callbacks and registers Complete; at a Tab, Complete hands Generate to the library, which
 * calls it until it returns null. Generate builds the whole list through CompletionsFor on its
 * first call and then gives out one entry per call. The fetched names live in file-wide variables
 * without a lock, so all of this belongs on one thread.
 */
#include "completion.h"

#include <editline/readline.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "describe.h"
#include "kdx/KDXServiceIF.h"

namespace kdx::cli {
namespace {

const char* const kDotCommands[] = {
    ".bail",   ".bind",    ".changes", ".dbs",    ".describe", ".exit",  ".headers", ".help",
    ".indexes", ".maxwidth", ".mode", ".nullvalue", ".once", ".output",  ".pager",
    ".procs",  ".quit",    ".read",   ".schema",   ".tables", ".timer",  ".use",
    ".views"};

// The SQL words people type most; completion is a convenience, not a grammar.
const char* const kKeywords[] = {
    "ALTER",   "AND",      "AS",       "ASC",      "BEGIN",    "BETWEEN",  "BY",
    "CASE",    "CAST",     "COMMIT",   "COUNT",    "CREATE",   "CROSS",    "DEFAULT",
    "DELETE",  "DESC",     "DISTINCT", "DROP",     "ELSE",     "END",      "EXCEPT",
    "EXISTS",  "EXPLAIN",  "FALSE",    "FROM",     "FULL",     "GROUP",    "HAVING",
    "IN",      "INDEX",    "INNER",    "INSERT",   "INTERSECT", "INTO",    "IS",
    "JOIN",    "KEY",      "LEFT",     "LIKE",     "LIMIT",    "NOT",      "NULL",
    "OFFSET",  "ON",       "OR",       "ORDER",    "OUTER",    "PRAGMA",   "PRIMARY",
    "REFERENCES", "RETURNING", "RIGHT", "ROLLBACK", "SELECT",  "SET",      "TABLE",
    "THEN",    "TRUE",     "UNION",    "UNIQUE",   "UPDATE",   "USING",    "VALUES",
    "VIEW",    "WHEN",     "WHERE",    "WITH"};

// The size test comes first because std::equal would otherwise read past the end of a shorter
// text. An empty prefix matches everything.
bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// g_cache is good only while g_cached is true and g_names_of equals the current data name.
// g_matches and g_next belong to a single Tab and are reset when Generate starts a new word.
NameSource g_names;
std::function<std::string()> g_data;
std::string g_names_of;  // the data name g_cache holds the names of
bool g_cached = false;
std::vector<std::string> g_cache;
std::vector<std::string> g_matches;
size_t g_next = 0;

char* Generate(const char* text, int state) {
  if (state == 0) {
    const std::string data = g_data ? g_data() : std::string();
    // An empty answer is kept too, so a source that found nothing is not asked again at the next
    // Tab.
    if (!g_cached || data != g_names_of) {
      g_cache = g_names && !data.empty() ? g_names(data) : std::vector<std::string>();
      g_names_of = data;
      g_cached = true;
    }
    // The word ends at the cursor, so it starts at the cursor less its length: in "SELECT * FROM
    // cu" that is 16 - 2 = 14. A negative start would turn into a huge size_t, hence the clamp to
    // 0.
    const int start = static_cast<int>(rl_point) - static_cast<int>(std::strlen(text));
    const std::string before(rl_line_buffer, static_cast<size_t>(std::max(start, 0)));
    g_matches = CompletionsFor(before, text, g_cache);
    g_next = 0;
  }
  if (g_next >= g_matches.size()) return nullptr;
  // The library releases each match with free(), so it must come from malloc, as strdup's result
  // does.
  return ::strdup(g_matches[g_next++].c_str());
}

char** Complete(const char* text, int, int) {
  rl_attempted_completion_over = 1;  // no file names when nothing matches
  return rl_completion_matches(text, &Generate);
}

}  // namespace

std::vector<std::string> CompletionsFor(const std::string& line_start, const std::string& word,
                                        const std::vector<std::string>& names) {
  // The set sorts by byte value, so upper-case entries come before lower-case ones.
  std::set<std::string> found;
  const bool first = line_start.find_first_not_of(" \t") == std::string::npos;
  if (first && !word.empty() && word[0] == '.') {
    for (const char* c : kDotCommands)
      if (StartsWithIgnoringCase(c, word)) found.insert(c);
    return {found.begin(), found.end()};
  }
  // An empty word would match every keyword and name.
  if (word.empty()) return {};
  const bool lower = std::islower(static_cast<unsigned char>(word[0])) != 0;
  for (const char* k : kKeywords) {
    if (!StartsWithIgnoringCase(k, word)) continue;
    std::string text = k;
    if (lower)
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    found.insert(text);
  }
  for (const std::string& name : names)
    if (StartsWithIgnoringCase(name, word)) found.insert(name);
  return {found.begin(), found.end()};
}

std::vector<std::string> FetchNames(const std::string& data) {
  std::vector<std::string> names;
  try {
    StringList list;
    GetTableNames(data, list);
    names.assign(list.begin(), list.end());
    list.clear();
    GetViewNames(data, list);
    names.insert(names.end(), list.begin(), list.end());
    // Tables share column names, hence DISTINCT. On PostgreSQL attnum > 0 leaves out the system
    // columns, and relkind keeps tables, partitioned tables, views and materialized views.
    const std::string sql =
        DetectBackend(data) == Backend::kSqlite
            ? "SELECT DISTINCT p.name FROM sqlite_master m, pragma_table_info(m.name) p "
              "WHERE m.type IN ('table', 'view')"
            : "SELECT DISTINCT a.attname::text FROM pg_catalog.pg_attribute a "
              "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
              "WHERE c.relkind IN ('r', 'p', 'v', 'm') AND a.attnum > 0 AND NOT a.attisdropped "
              "AND pg_catalog.pg_table_is_visible(c.oid) AND c.relnamespace NOT IN "
              "(SELECT oid FROM pg_catalog.pg_namespace "
              "WHERE nspname IN ('pg_catalog', 'information_schema'))";
    ClientDataSet ds;
    GetDataset(data, sql, ds);
    for (ds.First(); !ds.Eof(); ds.Next())
      if (!ds.Value(0).IsNull()) names.push_back(ds.Value(0).ToString());
  } catch (const std::exception&) {
    // Completion goes on with what was found (keywords at least).
  }
  return names;
}

void ForgetCompletionNames() { g_cached = false; }

void InstallCompletion(NameSource names, std::function<std::string()> data) {
  g_names = std::move(names);
  g_data = std::move(data);
  // A new source may answer differently for the same data name.
  g_cached = false;
  rl_attempted_completion_function = &Complete;
}

}  // namespace kdx::cli
