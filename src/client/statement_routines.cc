/*
 * Sends SQL text to the remote service to be executed, tested or read for a single value, and
 * builds create-table statements locally. Routines that run a statement only for its effect return
 * a constant true, and the others hand back the service's answer. MakeTable and PrepareTable share
 * one builder, so equal arguments give the same text whether it is executed or tested.
 */
#include "client/statement_routines.h"

#include <memory>

#include "contract/KDXDataServerLib_Intf.h"
#include "contract/types.h"

namespace kdx::client {

namespace {
constexpr std::string_view kCreateTablePrefix = "create table ";
}  // namespace

std::string TableCreationStatement(const std::string& table_name, const std::string& column_defs) {
  std::string statement;
  // The 5 covers the literals around the definitions, three characters before and two after. For
  // table "t" and definitions "id int" this reserves 13 + 1 + 6 + 5 = 25, the exact length of
  // "create table t ( id int )".
  statement.reserve(kCreateTablePrefix.size() + table_name.size() + column_defs.size() + 5);
  statement.append(kCreateTablePrefix).append(table_name).append(" ( ");
  statement.append(column_defs).append(" )");
  return statement;
}

bool ExecSQL(TClientDataModule& module, const std::string& data_name, const std::string& sql) {
  module.GetService().ExecuteSQL(data_name, sql);
  return true;
}

int32_t ExecSQLRowCount(TClientDataModule& module, const std::string& data_name,
                        const std::string& sql) {
  return module.GetService().ExecuteSQL(data_name, sql);
}

bool ExecSQLEx(TClientDataModule& module, const std::string& data_name, const std::string& sql,
               const std::string& insert_str, const std::string& authority_name,
               int32_t authority_id, int32_t db_type, const std::vector<std::string>& definitions) {
  auto funcs = std::make_unique<contract::kdxQueryFuncs>();
  funcs->AuthorityName = authority_name;
  funcs->AuthorityID = authority_id;
  funcs->IntDBType = db_type;
  funcs->SetDefinitions(contract::TDAStringArray::From(definitions));
  // The record is lent as a raw pointer, so `funcs` has to stay alive until the call returns.
  module.GetService().ExecuteSQLEx(data_name, sql, funcs.get(), insert_str);
  return true;
}

bool TestSQL(TClientDataModule& module, const std::string& data_name, const std::string& sql) {
  return module.GetService().TestSQL(data_name, sql);
}

bool TableExists(TClientDataModule& module, const std::string& data_name,
                 const std::string& table_name) {
  return module.GetService().TableExists(data_name, table_name);
}

int32_t GetIntegerFromSQL(TClientDataModule& module, const std::string& data_name,
                          const std::string& sql) {
  return module.GetService().GetIntegerFromSQL(data_name, sql);
}

Variant GetValueFromSQL(TClientDataModule& module, const std::string& data_name,
                        const std::string& sql) {
  return module.GetService().GetValueFromSQL(data_name, sql);
}

bool MakeTable(TClientDataModule& module, const std::string& data_name,
               const std::string& table_name, const std::string& column_defs) {
  const std::string statement = TableCreationStatement(table_name, column_defs);
  module.GetService().ExecuteSQL(data_name, statement);
  return true;
}

bool PrepareTable(TClientDataModule& module, const std::string& data_name,
                  const std::string& table_name, const std::string& column_defs) {
  const std::string statement = TableCreationStatement(table_name, column_defs);
  // False here is the service's answer to the test, not a sign that the call failed.
  return module.GetService().TestSQL(data_name, statement);
}

}  // namespace kdx::client
