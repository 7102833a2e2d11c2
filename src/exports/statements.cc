// The statement exports ExecSQL, ExecSQLRowCount, ExecSQLEx, TestSQL, TableExists, GetIntegerFromSQL,
// GetValueFromSQL, MakeTable and PrepareTable: the not-connected check, then the client
// module's routine (client/statement_routines.h). The free functions act on the
// library-wide session.
#include <string>

#include "client/param_routines.h"
#include "client/statement_routines.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"

namespace kdx {

using exports::RequireModule;

// A missing module raises an exception out of RequireModule, so false is the routine's own answer
// and not a sign of a missing connection. The reference it returns is in use until the routine
// ends; Disconnect must not run meanwhile.
bool Session::ExecSQL(const std::string& data_name, const std::string& sql) {
  return client::ExecSQL(RequireModule(*this), data_name, sql);
}

int32_t Session::ExecSQLRowCount(const std::string& data_name, const std::string& sql) {
  // Class scope is searched first, so without client:: the name would find this class's own
  // overloads and not the routine.
  return client::ExecSQLRowCount(RequireModule(*this), data_name, sql);
}

// Takes another path than the overload without parameters: ExecWithParams also serves Transaction,
// which hands it {id, true}, while {data_name} alone marks the text as a data name. Transaction
// returns the result as int64_t; the cast here relies on the count fitting in 32 bits.
int32_t Session::ExecSQLRowCount(const std::string& data_name, const std::string& sql,
                                 const Params& params) {
  // The service answers the count as an Integer.
  return static_cast<int32_t>(
      client::ExecWithParams(RequireModule(*this), {data_name}, sql, params));
}

bool Session::ExecSQLEx(const std::string& data_name, const std::string& sql,
                        const std::string& insert_str, const std::string& authority_name,
                        int32_t authority_id, int32_t db_type, const StringList& definitions) {
  // insert_str and authority_name are both strings, and authority_id and db_type both int32_t, so
  // swapping either pair would still compile; keep the order the routine expects.
  return client::ExecSQLEx(RequireModule(*this), data_name, sql, insert_str, authority_name,
                           authority_id, db_type, definitions);
}

bool Session::TestSQL(const std::string& data_name, const std::string& sql) {
  return client::TestSQL(RequireModule(*this), data_name, sql);
}

bool Session::TableExists(const std::string& data_name, const std::string& table_name) {
  return client::TableExists(RequireModule(*this), data_name, table_name);
}

// Without a module this throws; no integer, 0 included, is returned to stand for a missing
// connection.
int32_t Session::GetIntegerFromSQL(const std::string& data_name, const std::string& sql) {
  return client::GetIntegerFromSQL(RequireModule(*this), data_name, sql);
}

Variant Session::GetValueFromSQL(const std::string& data_name, const std::string& sql) {
  return client::GetValueFromSQL(RequireModule(*this), data_name, sql);
}

bool Session::MakeTable(const std::string& data_name, const std::string& table_name,
                        const std::string& column_defs) {
  // Two strings side by side again: table_name goes before column_defs, and the compiler would not
  // notice an exchange.
  return client::MakeTable(RequireModule(*this), data_name, table_name, column_defs);
}

bool Session::PrepareTable(const std::string& data_name, const std::string& table_name,
                           const std::string& column_defs) {
  return client::PrepareTable(RequireModule(*this), data_name, table_name, column_defs);
}

// The library-wide session.

bool ExecSQL(const std::string& data_name, const std::string& sql) {
  // Goes through the member function, so the connection check and the cancel mark are made there,
  // once per call. The free functions share one module, which the free Connect creates and the
  // free Disconnect destroys.
  return exports::LibrarySession().ExecSQL(data_name, sql);
}

int32_t ExecSQLRowCount(const std::string& data_name, const std::string& sql) {
  return exports::LibrarySession().ExecSQLRowCount(data_name, sql);
}

int32_t ExecSQLRowCount(const std::string& data_name, const std::string& sql,
                        const Params& params) {
  // The third argument selects the member overload that runs ExecWithParams and narrows its count.
  return exports::LibrarySession().ExecSQLRowCount(data_name, sql, params);
}

bool ExecSQLEx(const std::string& data_name, const std::string& sql, const std::string& insert_str,
               const std::string& authority_name, int32_t authority_id, int32_t db_type,
               const StringList& definitions) {
  return exports::LibrarySession().ExecSQLEx(data_name, sql, insert_str, authority_name,
                                             authority_id, db_type, definitions);
}

bool TestSQL(const std::string& data_name, const std::string& sql) {
  return exports::LibrarySession().TestSQL(data_name, sql);
}

// Throws, and does not answer false, while the library-wide session has no module.
bool TableExists(const std::string& data_name, const std::string& table_name) {
  return exports::LibrarySession().TableExists(data_name, table_name);
}

int32_t GetIntegerFromSQL(const std::string& data_name, const std::string& sql) {
  return exports::LibrarySession().GetIntegerFromSQL(data_name, sql);
}

Variant GetValueFromSQL(const std::string& data_name, const std::string& sql) {
  return exports::LibrarySession().GetValueFromSQL(data_name, sql);
}

bool MakeTable(const std::string& data_name, const std::string& table_name,
               const std::string& column_defs) {
  return exports::LibrarySession().MakeTable(data_name, table_name, column_defs);
}

bool PrepareTable(const std::string& data_name, const std::string& table_name,
                  const std::string& column_defs) {
  return exports::LibrarySession().PrepareTable(data_name, table_name, column_defs);
}

}  // namespace kdx
