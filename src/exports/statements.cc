// SQL execution, scalar queries and table creation: ExecSQL, ExecSQLEx, TestSQL,
// TableExists, GetIntegerFromSQL, GetValueFromSQL, MakeTable, PrepareTable.
//
// Each export runs the not-connected check, takes the service link for the length of the
// call and makes one call of one operation. Exceptions of the ensure-service step, the
// transport and the service reach the caller unchanged.
#include <memory>
#include <string>

#include "contract/KDXDataServerLib_Intf.h"
#include "contract/types.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"

namespace kdx {
namespace {

// Prefix of the table-creation statement, kept with the library's message texts.
constexpr const char* kCreateTablePrefix = "create table ";

// "create table <name> ( <definitions> )": name and definitions go in verbatim.
std::string TableCreationStatement(const std::string& table_name, const std::string& column_defs) {
  std::string statement;
  statement.reserve(std::char_traits<char>::length(kCreateTablePrefix) + table_name.size() +
                    column_defs.size() + 5);
  statement.append(kCreateTablePrefix).append(table_name).append(" ( ");
  statement.append(column_defs).append(" )");
  return statement;
}

// The not-connected check, then the ensure-service step. The returned reference is the
// caller's for the rest of its call.
std::shared_ptr<contract::IKDXDataservice> ServiceLink(const Session& session) {
  return exports::RequireModule(session).GetService();
}

}  // namespace

bool Session::ExecSQL(const std::string& data_name, const std::string& sql) {
  ServiceLink(*this)->ExecuteSQL(data_name, sql);
  return true;  // the service's integer is not passed on
}

bool Session::ExecSQLEx(const std::string& data_name, const std::string& sql,
                        const std::string& insert_str, const std::string& authority_name,
                        int32_t authority_id, int32_t db_type, const StringList& definitions) {
  client::TClientDataModule& module = exports::RequireModule(*this);
  auto funcs = std::make_unique<contract::kdxQueryFuncs>();
  funcs->AuthorityName = authority_name;
  funcs->AuthorityID = authority_id;
  funcs->IntDBType = db_type;
  funcs->SetDefinitions(contract::TDAStringArray::From(definitions));
  std::shared_ptr<contract::IKDXDataservice> service = module.GetService();
  // The insert string is the operation's last parameter, after the record.
  service->ExecuteSQLEx(data_name, sql, funcs.get(), insert_str);
  return true;
}

bool Session::TestSQL(const std::string& data_name, const std::string& sql) {
  return ServiceLink(*this)->TestSQL(data_name, sql);
}

bool Session::TableExists(const std::string& data_name, const std::string& table_name) {
  return ServiceLink(*this)->TableExists(data_name, table_name);
}

int32_t Session::GetIntegerFromSQL(const std::string& data_name, const std::string& sql) {
  return ServiceLink(*this)->GetIntegerFromSQL(data_name, sql);
}

Variant Session::GetValueFromSQL(const std::string& data_name, const std::string& sql) {
  return ServiceLink(*this)->GetValueFromSQL(data_name, sql);
}

bool Session::MakeTable(const std::string& data_name, const std::string& table_name,
                        const std::string& column_defs) {
  client::TClientDataModule& module = exports::RequireModule(*this);
  const std::string statement = TableCreationStatement(table_name, column_defs);
  module.GetService()->ExecuteSQL(data_name, statement);
  return true;
}

bool Session::PrepareTable(const std::string& data_name, const std::string& table_name,
                           const std::string& column_defs) {
  client::TClientDataModule& module = exports::RequireModule(*this);
  const std::string statement = TableCreationStatement(table_name, column_defs);
  return module.GetService()->TestSQL(data_name, statement);
}

// The library-wide session.

bool ExecSQL(const std::string& data_name, const std::string& sql) {
  return exports::LibrarySession().ExecSQL(data_name, sql);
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
