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

// Every operation but Connect and Disconnect starts with the not-connected check: without a
// client module it raises kdx::Exception "You have not connected to the database" and sends
// nothing. The first remote call of a module runs the ensure-service step, which raises
// kdx::Exception "Unable to connect to server. \r\nIs the Kedrix Data Service running ?"
// on any failure. Unless a line says otherwise, an operation makes one remote call and
// passes on kdx::TransportException, kdx::ServerException and kdx::DecodeException
// unchanged; a result never signals a failure. "Raises" below names what comes on top.

// ---- Settings helper

// The key text held in the file `path`: its bytes less one trailing line end ("\r\n",
// "\n" or "\r"), ready for TransportSettings::key_text. Sends nothing and needs no
// connection. Raises kdx::FileException 'Cannot open key file "PATH": REASON' or
// 'Cannot read key file "PATH": REASON' with the system's reason; no error text holds
// any of the file's bytes. The text is not checked here: SetInitialSettings and Connect
// refuse a malformed key text.
KDX_EXPORT std::string ReadKeyFile(const std::string& path);

// ---- Connection

// Creates the session's client module from InitialSettings() when there is none, retargets
// it when `target_url` has two or more characters, and answers whether CheckConnection
// returned 1. Raises "Invalid URL format" (nothing sent, the module stays) and the
// ensure-service failure.
KDX_EXPORT bool Connect(const std::string& target_url);
// Destroys the session's client module, if any, without a remote call. Raises nothing.
KDX_EXPORT void Disconnect();
// Session::Cancel on the library-wide session: from any thread (not from a signal
// handler), abandons the call another thread has in flight. Raises nothing.
KDX_EXPORT void Cancel();

// ---- Datasets (the fetch paths)

// Fills `dataset` with every row of `sql` on `data_name`, standing on the first record;
// true when a row came back. Raises what the fetch raises; `dataset` is then closed.
KDX_EXPORT bool GetDataset(const std::string& data_name, const std::string& sql,
                           ClientDataSet& dataset);
// GetDataset with at most `max_rows` rows (the limit is sent unchanged, 0 and negatives
// included). Raises as GetDataset.
KDX_EXPORT bool GetLimitedDataset(const std::string& data_name, const std::string& sql,
                                  ClientDataSet& dataset, int32_t max_rows);
// GetDataset on the extended path, sending a kdxQueryFuncs record of the authority, the
// database type and `definitions`. Raises as GetDataset.
KDX_EXPORT bool GetDatasetEx(const std::string& data_name, const std::string& sql,
                             const std::string& authority_name, int32_t authority_id,
                             int32_t db_type, const StringList& definitions,
                             ClientDataSet& dataset);
// GetDataset with typed parameter values bound by the service to $1, $2, ... of `sql`
// (kdx::Params). A parameter the text names but `params` lacks, or a value the text never
// uses, is refused by the service (kdx::ServerException). A service of before typed
// parameters raises kdx::Exception "The service does not offer typed parameters ...".
KDX_EXPORT bool GetDataset(const std::string& data_name, const std::string& sql,
                           const Params& params, ClientDataSet& dataset);

// ---- Statements, scalar queries and table creation

// Runs `sql`; true once the service has answered. Raises nothing of its own.
KDX_EXPORT bool ExecSQL(const std::string& data_name, const std::string& sql);
// Runs `sql` as ExecSQL does (the same request) and answers the service's integer: on the
// reference service the number of rows the statement inserted, updated or deleted (0 for
// other statements). Raises nothing of its own.
KDX_EXPORT int32_t ExecSQLRowCount(const std::string& data_name, const std::string& sql);
// ExecSQLRowCount with typed parameter values, as GetDataset with them. `sql` is one
// statement.
KDX_EXPORT int32_t ExecSQLRowCount(const std::string& data_name, const std::string& sql,
                                   const Params& params);
// Runs `sql` with a kdxQueryFuncs record; `insert_str` travels last. True once answered.
KDX_EXPORT bool ExecSQLEx(const std::string& data_name, const std::string& sql,
                          const std::string& insert_str, const std::string& authority_name,
                          int32_t authority_id, int32_t db_type, const StringList& definitions);
// The service's verdict on `sql`. Raises nothing of its own.
KDX_EXPORT bool TestSQL(const std::string& data_name, const std::string& sql);
// Whether `table_name` exists on `data_name`. Raises nothing of its own.
KDX_EXPORT bool TableExists(const std::string& data_name, const std::string& table_name);
// The integer `sql` yields, as the service answers it. Raises nothing of its own.
KDX_EXPORT int32_t GetIntegerFromSQL(const std::string& data_name, const std::string& sql);
// The value `sql` yields, type included (null stays null). Raises nothing of its own.
KDX_EXPORT Variant GetValueFromSQL(const std::string& data_name, const std::string& sql);
// Runs "create table <table_name> ( <column_defs> )", both verbatim; true once answered.
KDX_EXPORT bool MakeTable(const std::string& data_name, const std::string& table_name,
                          const std::string& column_defs);
// The service's verdict on MakeTable's statement, which is tested, not run.
KDX_EXPORT bool PrepareTable(const std::string& data_name, const std::string& table_name,
                             const std::string& column_defs);

// ---- Catalogue (each list is emptied first, also when the call then fails)

// Replaces `names` with the service's data names, in the order received.
KDX_EXPORT void GetDBNames(StringList& names);
// Replaces `names` with the tables of `data_name` (which may be an element of `names`).
KDX_EXPORT void GetTableNames(const std::string& data_name, StringList& names);
// Replaces `names` with the stored procedures of `data_name`.
KDX_EXPORT void GetProcedureNames(const std::string& data_name, StringList& names);
// Replaces `names` with the views of `data_name`.
KDX_EXPORT void GetViewNames(const std::string& data_name, StringList& names);
// The catalogue name of `data_name`, converted from UTF-16 (an unpaired surrogate: U+FFFD).
KDX_EXPORT std::string GetMSCatalogName(const std::string& data_name);
// The source text of the stored procedure `proc_name`.
KDX_EXPORT std::string GetStoredProcText(const std::string& data_name,
                                         const std::string& proc_name);

// ---- Large fields

// `content_field` of the row whose `ref_field` equals `ref_value` ("" when none or null; an
// empty `ref_value` selects IS NULL). Raises kdx::Exception for a name holding an
// apostrophe, ";", "--", "/*" or a control character (nothing sent) and "Field 'NAME' not
// found" when the result lacks `content_field`.
KDX_EXPORT std::string ReadTextBlob(const std::string& data_name, const std::string& table_name,
                                    const std::string& ref_field, const std::string& ref_value,
                                    const std::string& content_field);
// Copies that field into `file_name` piece by piece, replacing the file only when complete.
// Raises kdx::FileException "Cannot create file ..." / "Cannot write file ..." and
// kdx::Exception when the service sends a null piece.
KDX_EXPORT bool ReadTextBlobToFile(const std::string& data_name, const std::string& table_name,
                                   const std::string& ref_field, const std::string& ref_value,
                                   const std::string& content_field, const std::string& file_name);
// ReadTextBlobToFile under another name: the same requests, the same bytes, the same errors.
KDX_EXPORT bool ReadBinaryBlobToFile(const std::string& data_name, const std::string& table_name,
                                     const std::string& ref_field, const std::string& ref_value,
                                     const std::string& content_field,
                                     const std::string& file_name);
// Stores `content` in `field_name2` of the row whose `field_name1` equals `value1`; true
// once answered.
KDX_EXPORT bool WriteTextBlob(const std::string& data_name, const std::string& table_name,
                              const std::string& field_name1, const std::string& value1,
                              const std::string& field_name2, const std::string& content);
// Uploads `file_name` into that field chunk by chunk; false for an empty file or a negative
// final status. Raises kdx::FileException "Cannot open file ..." / "Cannot read file ...",
// and kdx::Exception for a file over 2147483647 bytes or a missing upload handle.
KDX_EXPORT bool WriteTextBlobFromFile(const std::string& data_name, const std::string& table_name,
                                      const std::string& field_name1, const std::string& value1,
                                      const std::string& field_name2, const std::string& file_name);
// WriteTextBlobFromFile under another name: the same requests, the same bytes, the same
// errors.
KDX_EXPORT bool WriteBinaryBlobFromFile(const std::string& data_name, const std::string& table_name,
                                        const std::string& field_name1, const std::string& value1,
                                        const std::string& field_name2,
                                        const std::string& file_name);

// ---- Data pump

// Has the service copy the rows of `source_sql` into `dest_table`, mapping `source_fields`
// to `dest_fields`, at most `limit_records` (all sent unchanged); true once answered.
KDX_EXPORT bool PumpData(const std::string& source_data_name, const std::string& dest_data_name,
                         const std::string& source_sql, const std::string& dest_table,
                         const StringList& source_fields, const StringList& dest_fields,
                         int32_t limit_records);

// ---- Server-side jobs (identifiers, statuses and messages are the service's)

// Starts an external data job; answers its identifier.
KDX_EXPORT int32_t ExternalDataInit(const std::string& data_name, const std::string& alias,
                                    const std::string& login, const std::string& password,
                                    const std::string& data_request);
// The job's status; `message` is emptied first and receives only a complete answer.
KDX_EXPORT int32_t ExternalDataStatus(int32_t id, WideString& message);
// Asks the service to cancel the job.
KDX_EXPORT void ExternalDataCancel(int32_t id);
// Starts a bespoke data job of `class_name`; answers its identifier.
KDX_EXPORT int32_t BespokeDataInit(const std::string& class_name, const std::string& alias,
                                   const std::string& data_name,
                                   const std::string& connection_string,
                                   const std::string& data_request);
// The job's status; `message` is emptied first and receives only a complete answer.
KDX_EXPORT int32_t BespokeDataStatus(int32_t id, WideString& message);
// Asks the service to cancel the job.
KDX_EXPORT void BespokeDataCancel(int32_t id);

// A session: the life of its own client module, created by Connect and destroyed by
// Disconnect or the session's destruction (which sends nothing). Settings are taken from
// InitialSettings() whenever the session creates a module. Each member does what the free
// function of the same name does, on this session's module; the two lists are kept in step
// by a compile-time check in the library.
class Transaction;  // kdx/transaction.h

class KDX_EXPORT Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Connect(const std::string& target_url);
  void Disconnect();
  // True while a client module exists.
  bool Connected() const;

  // Callable from any thread while another thread is inside a call of this session (not
  // from a signal handler: it takes a lock). The call in flight abandons its transfer at
  // once (the connection is closed, which the service takes as a cancelled call and stops
  // the statement) and raises kdx::CancelledException; the session serves the next call
  // as usual. A call that consists of several remote calls (the blob file transfers)
  // stops at the one under way. Outside a call it does nothing: it never cancels a later
  // call. Raises nothing.
  void Cancel();

  bool GetDataset(const std::string& data_name, const std::string& sql, ClientDataSet& dataset);
  bool GetLimitedDataset(const std::string& data_name, const std::string& sql,
                         ClientDataSet& dataset, int32_t max_rows);
  bool GetDatasetEx(const std::string& data_name, const std::string& sql,
                    const std::string& authority_name, int32_t authority_id, int32_t db_type,
                    const StringList& definitions, ClientDataSet& dataset);
  bool GetDataset(const std::string& data_name, const std::string& sql, const Params& params,
                  ClientDataSet& dataset);

  bool ExecSQL(const std::string& data_name, const std::string& sql);
  int32_t ExecSQLRowCount(const std::string& data_name, const std::string& sql);
  int32_t ExecSQLRowCount(const std::string& data_name, const std::string& sql,
                          const Params& params);
  bool ExecSQLEx(const std::string& data_name, const std::string& sql,
                 const std::string& insert_str, const std::string& authority_name,
                 int32_t authority_id, int32_t db_type, const StringList& definitions);
  bool TestSQL(const std::string& data_name, const std::string& sql);
  bool TableExists(const std::string& data_name, const std::string& table_name);
  int32_t GetIntegerFromSQL(const std::string& data_name, const std::string& sql);
  Variant GetValueFromSQL(const std::string& data_name, const std::string& sql);
  bool MakeTable(const std::string& data_name, const std::string& table_name,
                 const std::string& column_defs);
  bool PrepareTable(const std::string& data_name, const std::string& table_name,
                    const std::string& column_defs);

  void GetDBNames(StringList& names);
  void GetTableNames(const std::string& data_name, StringList& names);
  void GetProcedureNames(const std::string& data_name, StringList& names);
  void GetViewNames(const std::string& data_name, StringList& names);
  std::string GetMSCatalogName(const std::string& data_name);
  std::string GetStoredProcText(const std::string& data_name, const std::string& proc_name);

  std::string ReadTextBlob(const std::string& data_name, const std::string& table_name,
                           const std::string& ref_field, const std::string& ref_value,
                           const std::string& content_field);
  bool ReadTextBlobToFile(const std::string& data_name, const std::string& table_name,
                          const std::string& ref_field, const std::string& ref_value,
                          const std::string& content_field, const std::string& file_name);
  bool ReadBinaryBlobToFile(const std::string& data_name, const std::string& table_name,
                            const std::string& ref_field, const std::string& ref_value,
                            const std::string& content_field, const std::string& file_name);
  bool WriteTextBlob(const std::string& data_name, const std::string& table_name,
                     const std::string& field_name1, const std::string& value1,
                     const std::string& field_name2, const std::string& content);
  bool WriteTextBlobFromFile(const std::string& data_name, const std::string& table_name,
                             const std::string& field_name1, const std::string& value1,
                             const std::string& field_name2, const std::string& file_name);
  bool WriteBinaryBlobFromFile(const std::string& data_name, const std::string& table_name,
                               const std::string& field_name1, const std::string& value1,
                               const std::string& field_name2, const std::string& file_name);

  bool PumpData(const std::string& source_data_name, const std::string& dest_data_name,
                const std::string& source_sql, const std::string& dest_table,
                const StringList& source_fields, const StringList& dest_fields,
                int32_t limit_records);

  int32_t ExternalDataInit(const std::string& data_name, const std::string& alias,
                           const std::string& login, const std::string& password,
                           const std::string& data_request);
  int32_t ExternalDataStatus(int32_t id, WideString& message);
  void ExternalDataCancel(int32_t id);
  int32_t BespokeDataInit(const std::string& class_name, const std::string& alias,
                          const std::string& data_name, const std::string& connection_string,
                          const std::string& data_request);
  int32_t BespokeDataStatus(int32_t id, WideString& message);
  void BespokeDataCancel(int32_t id);

  // A transaction across calls on this session (kdx/transaction.h); the session must
  // outlive it.
  Transaction BeginTransaction(const std::string& data_name);

 private:
  // The session's state, defined and reached only inside the library.
  struct Rep;
  friend struct SessionAccess;
  std::unique_ptr<Rep> rep_;
};

}  // namespace kdx

#endif  // KDX_KDXSERVICEIF_H_
