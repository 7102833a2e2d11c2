// KDXServiceIF: the 32 operations through which a host reaches the data service.
//
// The free functions act on one library-wide session; kdx::Session offers the same
// operations on a client module of its own. Two sessions may be used from two threads at
// once; one session, like the free functions, from one thread at a time. Every function
// may throw kdx::Exception (or a derived class); what() is the exact message text.
#ifndef KDX_KDXSERVICEIF_H_
#define KDX_KDXSERVICEIF_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kdx/client_dataset.h"
#include "kdx/exception.h"
#include "kdx/export.h"
#include "kdx/settings.h"
#include "kdx/variant.h"

namespace kdx {

using StringList = std::vector<std::string>;  // the host's string list
using WideString = std::u16string;            // UTF-16 text

#define KDX_SERVICEIF_OPERATIONS(PREFIX)                                                        \
  PREFIX bool Connect(const std::string& target_url);                                          \
  PREFIX void Disconnect();                                                                    \
  PREFIX bool GetDataset(const std::string& data_name, const std::string& sql,                 \
                         ClientDataSet& dataset);                                              \
  PREFIX bool GetLimitedDataset(const std::string& data_name, const std::string& sql,          \
                                ClientDataSet& dataset, int32_t max_rows);                     \
  PREFIX bool GetDatasetEx(const std::string& data_name, const std::string& sql,               \
                           const std::string& authority_name, int32_t authority_id,            \
                           int32_t db_type, const StringList& definitions,                     \
                           ClientDataSet& dataset);                                            \
  PREFIX bool ExecSQL(const std::string& data_name, const std::string& sql);                   \
  PREFIX bool ExecSQLEx(const std::string& data_name, const std::string& sql,                  \
                        const std::string& insert_str, const std::string& authority_name,      \
                        int32_t authority_id, int32_t db_type, const StringList& definitions); \
  PREFIX bool TestSQL(const std::string& data_name, const std::string& sql);                   \
  PREFIX bool TableExists(const std::string& data_name, const std::string& table_name);        \
  PREFIX int32_t GetIntegerFromSQL(const std::string& data_name, const std::string& sql);      \
  PREFIX Variant GetValueFromSQL(const std::string& data_name, const std::string& sql);        \
  PREFIX bool MakeTable(const std::string& data_name, const std::string& table_name,           \
                        const std::string& column_defs);                                       \
  PREFIX bool PrepareTable(const std::string& data_name, const std::string& table_name,        \
                           const std::string& column_defs);                                    \
  PREFIX void GetDBNames(StringList& names);                                                   \
  PREFIX void GetTableNames(const std::string& data_name, StringList& names);                  \
  PREFIX void GetProcedureNames(const std::string& data_name, StringList& names);              \
  PREFIX void GetViewNames(const std::string& data_name, StringList& names);                   \
  PREFIX std::string GetMSCatalogName(const std::string& data_name);                           \
  PREFIX std::string GetStoredProcText(const std::string& data_name,                           \
                                       const std::string& proc_name);                          \
  PREFIX std::string ReadTextBlob(const std::string& data_name, const std::string& table_name, \
                                  const std::string& ref_field, const std::string& ref_value,  \
                                  const std::string& content_field);                           \
  PREFIX bool ReadTextBlobToFile(const std::string& data_name, const std::string& table_name,  \
                                 const std::string& ref_field, const std::string& ref_value,   \
                                 const std::string& content_field,                             \
                                 const std::string& file_name);                                \
  PREFIX bool ReadBinaryBlobToFile(const std::string& data_name, const std::string& table_name, \
                                   const std::string& ref_field, const std::string& ref_value, \
                                   const std::string& content_field,                           \
                                   const std::string& file_name);                              \
  PREFIX bool WriteTextBlob(const std::string& data_name, const std::string& table_name,       \
                            const std::string& field_name1, const std::string& value1,         \
                            const std::string& field_name2, const std::string& content);       \
  PREFIX bool WriteTextBlobFromFile(const std::string& data_name,                              \
                                    const std::string& table_name,                             \
                                    const std::string& field_name1, const std::string& value1, \
                                    const std::string& field_name2,                            \
                                    const std::string& file_name);                             \
  PREFIX bool WriteBinaryBlobFromFile(const std::string& data_name,                            \
                                      const std::string& table_name,                           \
                                      const std::string& field_name1,                          \
                                      const std::string& value1,                               \
                                      const std::string& field_name2,                          \
                                      const std::string& file_name);                           \
  PREFIX bool PumpData(const std::string& source_data_name, const std::string& dest_data_name, \
                       const std::string& source_sql, const std::string& dest_table,           \
                       const StringList& source_fields, const StringList& dest_fields,         \
                       int32_t limit_records);                                                 \
  PREFIX int32_t ExternalDataInit(const std::string& data_name, const std::string& alias,      \
                                  const std::string& login, const std::string& password,       \
                                  const std::string& data_request);                            \
  PREFIX int32_t ExternalDataStatus(int32_t id, WideString& message);                          \
  PREFIX void ExternalDataCancel(int32_t id);                                                  \
  PREFIX int32_t BespokeDataInit(const std::string& class_name, const std::string& alias,      \
                                 const std::string& data_name,                                 \
                                 const std::string& connection_string,                         \
                                 const std::string& data_request);                             \
  PREFIX int32_t BespokeDataStatus(int32_t id, WideString& message);                           \
  PREFIX void BespokeDataCancel(int32_t id);

// The free functions: the library-wide session.
KDX_SERVICEIF_OPERATIONS(KDX_EXPORT)

namespace client {
class TClientDataModule;
}

// A session: the life of its own client module, created by Connect and destroyed by
// Disconnect or the session's destruction (which sends nothing). Settings are taken from
// InitialSettings() whenever the session creates a module.
class KDX_EXPORT Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  KDX_SERVICEIF_OPERATIONS()

  // True while a client module exists.
  bool Connected() const;
  // The module, for the library's own routines; null when not connected.
  client::TClientDataModule* Module() const { return module_.get(); }

 private:
  std::unique_ptr<client::TClientDataModule> module_;
};

}  // namespace kdx

#endif  // KDX_KDXSERVICEIF_H_
