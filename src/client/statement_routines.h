// The statement routines of a client module: SQL execution, scalar queries and table
// creation. Each takes the service link through the ensure-service step and makes one call
// of one operation. Exceptions of the ensure-service step, the transport and the service
// pass on unchanged; a result never signals a failure.
#ifndef KDX_CLIENT_STATEMENT_ROUTINES_H_
#define KDX_CLIENT_STATEMENT_ROUTINES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "client/fClientDataModule.h"
#include "kdx/variant.h"

namespace kdx::client {

// "create table <table_name> ( <column_defs> )": both go in verbatim, nothing trimmed.
std::string TableCreationStatement(const std::string& table_name, const std::string& column_defs);

// ExecuteSQL(data_name, sql); true whatever integer the service answers.
bool ExecSQL(TClientDataModule& module, const std::string& data_name, const std::string& sql);
// ExecuteSQL(data_name, sql); the service's integer as it arrives.
int32_t ExecSQLRowCount(TClientDataModule& module, const std::string& data_name,
                        const std::string& sql);
// ExecuteSQLEx with a kdxQueryFuncs record (AuthorityName, AuthorityID, IntDBType and
// Definitions holding `definitions` in order; an empty list gives an empty array), built
// before the service link is taken and released on every way out. `insert_str` travels
// last. True whatever integer the service answers.
bool ExecSQLEx(TClientDataModule& module, const std::string& data_name, const std::string& sql,
               const std::string& insert_str, const std::string& authority_name,
               int32_t authority_id, int32_t db_type, const std::vector<std::string>& definitions);
// TestSQL(data_name, sql): the service's boolean.
bool TestSQL(TClientDataModule& module, const std::string& data_name, const std::string& sql);
// TableExists(data_name, table_name): the service's boolean.
bool TableExists(TClientDataModule& module, const std::string& data_name,
                 const std::string& table_name);
// GetIntegerFromSQL(data_name, sql): the service's integer.
int32_t GetIntegerFromSQL(TClientDataModule& module, const std::string& data_name,
                          const std::string& sql);
// GetValueFromSQL(data_name, sql): the service's variant as it arrives.
Variant GetValueFromSQL(TClientDataModule& module, const std::string& data_name,
                        const std::string& sql);
// ExecuteSQL of TableCreationStatement(...), built before the link is taken; true whatever
// integer the service answers.
bool MakeTable(TClientDataModule& module, const std::string& data_name,
               const std::string& table_name, const std::string& column_defs);
// TestSQL of TableCreationStatement(...): the service's verdict.
bool PrepareTable(TClientDataModule& module, const std::string& data_name,
                  const std::string& table_name, const std::string& column_defs);

}  // namespace kdx::client

#endif  // KDX_CLIENT_STATEMENT_ROUTINES_H_
