/* kdx.h: the C ABI of libkdxserviceif, for hosts written in C or other languages and
 * for hosts that load the library at run time (dlopen).
 *
 * The 32 operations of kdx/KDXServiceIF.h as functions named kdx_<Operation>, acting on
 * the library-wide session, and as kdx_session_<Operation> on a session of the host's. Every one of
 * them returns KDX_OK (0) on success or one of the kdx_status error codes; on an error the exact
 * message text of the failure is readable through kdx_last_error_message() on the same thread until
 * that thread's next kdx_ call. A result that the C++ operation returns is written through the last
 * pointer argument, which may be NULL when the caller does not want it; on an error nothing is
 * written there except that output strings are set to NULL.
 *
 * Text is NUL-terminated UTF-8. A NULL text argument is an error (KDX_ERROR_ARGUMENT); an
 * empty string "" is the empty text (kdx_Connect("") keeps the current or default target).
 * Strings the library returns through `char**` belong to the caller, who releases them
 * with kdx_string_free(). Pointers returned by accessors (field names, list entries,
 * variant text) belong to their handle and stay valid until the handle is changed or
 * freed.
 *
 * Handles (kdx_dataset, kdx_string_list, kdx_variant, kdx_params, kdx_session) are created by the
 * host with the *_create and *_new functions, passed to the operations, read with the accessors and released with
 * the *_free functions (which accept NULL).
 *
 * Thread safety: as for the C++ free functions, the operations are called from one thread
 * at a time (per session; kdx_cancel and kdx_session_cancel from any thread). A handle is used by
 * one thread at a time. The error state is per thread.
 */
#ifndef KDX_KDX_H_
#define KDX_KDX_H_

#include <stddef.h>
#include <stdint.h>

#include "kdx/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. Each exception class of the C++ API has its own code. */
typedef enum kdx_status {
  KDX_OK = 0,
  KDX_ERROR = 1,           /* kdx::Exception: the library's own failures */
  KDX_ERROR_TRANSPORT = 2, /* kdx::TransportException: HTTP status, connection, time-out */
  KDX_ERROR_SERVER = 3,    /* kdx::ServerException: the service reported an exception */
  KDX_ERROR_FILE = 4,      /* kdx::FileException: a local file could not be used */
  KDX_ERROR_DECODE = 5,    /* kdx::DecodeException: malformed bytes from the peer */
  KDX_ERROR_ARGUMENT = 6,  /* a NULL or invalid argument given to the C ABI */
  KDX_ERROR_MEMORY = 7,    /* out of memory */
  KDX_ERROR_INTERNAL = 8,  /* any other failure */
  KDX_ERROR_CANCELLED = 9 /* kdx::CancelledException: the call was cancelled (kdx_session_cancel) */
} kdx_status;

/* Column types, numbered as kdx::FieldType. */
typedef enum kdx_field_type {
  KDX_FIELD_STRING = 0,
  KDX_FIELD_WIDESTRING = 1,
  KDX_FIELD_INTEGER = 2,
  KDX_FIELD_LARGEINT = 3,
  KDX_FIELD_FLOAT = 4,
  KDX_FIELD_CURRENCY = 5,
  KDX_FIELD_BOOLEAN = 6,
  KDX_FIELD_DATETIME = 7,
  KDX_FIELD_BLOB = 8,
  KDX_FIELD_MEMO = 9,
  KDX_FIELD_WIDEMEMO = 10,
  KDX_FIELD_DECIMAL = 11
} kdx_field_type;

/* Variant types, numbered as kdx::VariantType. */
typedef enum kdx_variant_type {
  KDX_VARIANT_EMPTY = 0,
  KDX_VARIANT_NULL = 1,
  KDX_VARIANT_BOOLEAN = 2,
  KDX_VARIANT_INT32 = 3,
  KDX_VARIANT_INT64 = 4,
  KDX_VARIANT_DOUBLE = 5,
  KDX_VARIANT_CURRENCY = 6,
  KDX_VARIANT_DATETIME = 7,
  KDX_VARIANT_STRING = 8,
  KDX_VARIANT_WIDESTRING = 9,
  KDX_VARIANT_BYTES = 10,
  KDX_VARIANT_DECIMAL = 11
} kdx_variant_type;

typedef struct kdx_dataset kdx_dataset;
typedef struct kdx_string_list kdx_string_list;
typedef struct kdx_variant kdx_variant;
typedef struct kdx_params kdx_params;
typedef struct kdx_session kdx_session;

/* ---- Errors and library information ---------------------------------------------- */

/* The message text of this thread's last failed kdx_ call; "" when the last call
 * succeeded. Valid until this thread's next kdx_ call. Never NULL. */
KDX_EXPORT const char* kdx_last_error_message(void);
/* The code of this thread's last kdx_ call (KDX_OK when it succeeded). */
KDX_EXPORT int kdx_last_error_code(void);
/* For KDX_ERROR_SERVER: the class name of the service's exception; "" otherwise. */
KDX_EXPORT const char* kdx_last_error_server_class(void);

/* Why this thread's last kdx_ call failed, beyond its code and text ("" or 0 after a
 * success). Valid until this thread's next kdx_ call; never NULL.
 *
 * kdx_last_error_class(): the C++ exception class of the failure: "Exception",
 *   "ConnectionException" (the first contact with the service failed: code KDX_ERROR, text
 *   "Unable to connect to server. ..."), "TransportException", "CancelledException",
 *   "ServerException", "FileException", "DecodeException"; "ArgumentError" for
 *   KDX_ERROR_ARGUMENT, "std::bad_alloc" for KDX_ERROR_MEMORY, "std::exception" (or "")
 *   for KDX_ERROR_INTERNAL.
 * kdx_last_error_cause_class() and kdx_last_error_cause(): for a ConnectionException, the
 *   class and the exact text of the failure behind it (for example "TransportException"
 *   and libcurl's "Failed to connect to ..." for a stopped service, against an HTTP status
 *   or an invalid answer for a wrong key text); for any other failure the same as
 *   kdx_last_error_class() and kdx_last_error_message(). The cause text comes from the
 *   transport or the peer and may hold any bytes.
 * kdx_last_http_status(): the HTTP status of a TransportException (0 when no HTTP answer
 *   arrived), or of a ConnectionException's cause; 0 for anything else.
 * kdx_last_sql_state(): for KDX_ERROR_SERVER, the five-character SQLSTATE of a database
 *   error when the service sent one; "" otherwise. */
KDX_EXPORT const char* kdx_last_error_class(void);
KDX_EXPORT const char* kdx_last_error_cause_class(void);
KDX_EXPORT const char* kdx_last_error_cause(void);
KDX_EXPORT int kdx_last_http_status(void);
KDX_EXPORT const char* kdx_last_sql_state(void);
/* The library version, e.g. "1.0.0". */
KDX_EXPORT const char* kdx_version(void);
/* Releases a string returned through a char** argument; NULL is ignored. */
KDX_EXPORT void kdx_string_free(char* text);

/* ---- Settings (kdx::SetInitialSettings) --------------------------------------------- *
 * Changes one setting of what client modules created afterwards start from (the first
 * kdx_Connect after load or after kdx_Disconnect, and every new kdx_session's). The names
 * are those of the fields of kdx::TransportSettings, every one of them: "target_url",
 * "user_agent", "timeout_ms", "key_text", "key_number" (0 to 65535), "use_compression",
 * "min_size_for_compression",
 * "keep_connection", "verify_tls", "tls_ca_file", "max_answer_size", "cipher" ("blowfish"
 * or "aes256gcm") and "stream_answers". Booleans are "true"/"false" or "1"/"0"; numbers
 * are decimal; texts are taken as they are ("" for tls_ca_file: the system's authorities).
 * An unknown name or a value that does not parse gives KDX_ERROR_ARGUMENT; a value the
 * library rejects (an invalid URL or key text) gives KDX_ERROR. Error texts never repeat
 * the value. */
KDX_EXPORT int kdx_set_initial_setting(const char* name, const char* value);
/* The name of setting `index` (0, 1, ...) in the order above; NULL past the last. */
KDX_EXPORT const char* kdx_setting_name(size_t index);
/* The key text held in the file `path` (kdx::ReadKeyFile): its bytes less one trailing
 * line end, into *key_text (release with kdx_string_free). KDX_ERROR_FILE 'Cannot open key
 * file "PATH": REASON' or 'Cannot read key file "PATH": REASON'; no error text holds a byte
 * of the file. Sends nothing. */
KDX_EXPORT int kdx_read_key_file(const char* path, char** key_text);

/* ---- String lists ------------------------------------------------------------------ */

KDX_EXPORT int kdx_string_list_create(kdx_string_list** list);
KDX_EXPORT void kdx_string_list_free(kdx_string_list* list);
KDX_EXPORT size_t kdx_string_list_count(const kdx_string_list* list);
/* Entry `index`, or NULL when out of range. */
KDX_EXPORT const char* kdx_string_list_at(const kdx_string_list* list, size_t index);
KDX_EXPORT int kdx_string_list_append(kdx_string_list* list, const char* text);
KDX_EXPORT void kdx_string_list_clear(kdx_string_list* list);

/* ---- Variants ---------------------------------------------------------------------- */

/* A new variant of type KDX_VARIANT_EMPTY. */
KDX_EXPORT int kdx_variant_create(kdx_variant** variant);
KDX_EXPORT void kdx_variant_free(kdx_variant* variant);
/* A kdx_variant_type value; KDX_VARIANT_EMPTY for NULL. */
KDX_EXPORT int kdx_variant_type_of(const kdx_variant* variant);
/* 1 for Null and Empty, else 0. */
KDX_EXPORT int kdx_variant_is_null(const kdx_variant* variant);
/* The text form (kdx::Variant::ToString: null gives ""); `length` (may be NULL) receives
 * its size in bytes, which counts embedded NUL bytes of a Bytes value. The text belongs to
 * the variant. */
KDX_EXPORT int kdx_variant_text(kdx_variant* variant, const char** text, size_t* length);
/* Numeric conversions; KDX_ERROR "Could not convert variant of type (X) into type (Y)"
 * when none exists. */
KDX_EXPORT int kdx_variant_to_int64(const kdx_variant* variant, int64_t* value);
KDX_EXPORT int kdx_variant_to_double(const kdx_variant* variant, double* value);
KDX_EXPORT int kdx_variant_to_bool(const kdx_variant* variant, int* value);

/* ---- Typed parameter values (kdx::Params) -------------------------------------------- *
 * A list of values for the *Params operations, which the service binds to $1, $2, ... of
 * the statement in the order they were added (on SQLite also to ? and ?N), never splicing
 * them into its text. Each value keeps its type and binds as the database's own type of it
 * (docs/typed-parameters.md): null; bool (SQLite 0/1); int64 (PostgreSQL int8); double
 * (float8); text (sent untyped to PostgreSQL, which reads it as it reads a quoted literal,
 * so '2024-05-01' fits a date column); bytes (bytea, blob); a date and time (timestamp;
 * SQLite text "YYYY-MM-DD HH:MM:SS[.ffffff]"); a decimal given as text (numeric; the
 * service refuses text that is not a number). The list is only read by the operations, so
 * one list may serve several calls. A NULL list is KDX_ERROR_ARGUMENT. */
KDX_EXPORT int kdx_params_new(kdx_params** params);
KDX_EXPORT void kdx_params_free(kdx_params* params);
/* The number of values added; 0 for NULL. */
KDX_EXPORT size_t kdx_params_count(const kdx_params* params);
/* Removes every value; NULL is ignored. */
KDX_EXPORT void kdx_params_clear(kdx_params* params);
KDX_EXPORT int kdx_params_add_null(kdx_params* params);
/* Any nonzero `value` is true. */
KDX_EXPORT int kdx_params_add_bool(kdx_params* params, int value);
KDX_EXPORT int kdx_params_add_int64(kdx_params* params, int64_t value);
KDX_EXPORT int kdx_params_add_double(kdx_params* params, double value);
/* NUL-terminated UTF-8 text; NULL is KDX_ERROR_ARGUMENT (use kdx_params_add_null). */
KDX_EXPORT int kdx_params_add_text(kdx_params* params, const char* text);
/* `length` bytes from `data` (copied; may hold NUL bytes). `data` may be NULL only when
 * `length` is 0. */
KDX_EXPORT int kdx_params_add_bytes(kdx_params* params, const void* data, size_t length);
/* A date and time without a zone: microseconds since 1970-01-01 00:00:00 (negative before
 * it), as kdx::Variant::DateTime. */
KDX_EXPORT int kdx_params_add_datetime(kdx_params* params, int64_t micros_since_epoch);
/* An exact decimal as text, e.g. "-12.3400"; the service checks it. */
KDX_EXPORT int kdx_params_add_decimal(kdx_params* params, const char* text);
/* A copy of `value` with its type (any kdx_variant_type; Empty binds as null). */
KDX_EXPORT int kdx_params_add_variant(kdx_params* params, const kdx_variant* value);

/* ---- Datasets ---------------------------------------------------------------------- */

/* A new, closed dataset without fields. The fetch operations close, redefine, fill and
 * position it. */
KDX_EXPORT int kdx_dataset_create(kdx_dataset** dataset);
KDX_EXPORT void kdx_dataset_free(kdx_dataset* dataset);
KDX_EXPORT int kdx_dataset_active(const kdx_dataset* dataset);
KDX_EXPORT int32_t kdx_dataset_field_count(const kdx_dataset* dataset);
/* Field `index`'s name, or NULL when out of range. */
KDX_EXPORT const char* kdx_dataset_field_name(const kdx_dataset* dataset, int32_t index);
/* Field `index`'s kdx_field_type, or -1 when out of range. */
KDX_EXPORT int kdx_dataset_field_type(const kdx_dataset* dataset, int32_t index);
/* Field `index`'s declared size, or -1 when out of range. For a DateTime field: 0 a date and
 * time, 1 a date, 2 an instant in UTC (kdx::kDateTimeLocal, kDateTimeDate, kDateTimeUtc). */
KDX_EXPORT int32_t kdx_dataset_field_size(const kdx_dataset* dataset, int32_t index);
/* Index of the field named `name` (letter case ignored), -1 when none. */
KDX_EXPORT int32_t kdx_dataset_field_index(const kdx_dataset* dataset, const char* name);
KDX_EXPORT int64_t kdx_dataset_record_count(const kdx_dataset* dataset);
/* Cursor: first record, next record, end reached, current record number (-1: none). */
KDX_EXPORT void kdx_dataset_first(kdx_dataset* dataset);
KDX_EXPORT void kdx_dataset_next(kdx_dataset* dataset);
KDX_EXPORT int kdx_dataset_eof(const kdx_dataset* dataset);
KDX_EXPORT int64_t kdx_dataset_recno(const kdx_dataset* dataset);
KDX_EXPORT int kdx_dataset_move_to(kdx_dataset* dataset, int64_t record);
/* The current record's value of field `index` into `value` (Null when there is no current
 * record); KDX_ERROR "Field index N out of range" for a bad index. */
KDX_EXPORT int kdx_dataset_value(const kdx_dataset* dataset, int32_t index, kdx_variant* value);

/* ---- The 32 operations -------------------------------------------------------------- *
 * Boolean results are written as 1 or 0 to an `int*`. */

/* Session */
KDX_EXPORT int kdx_Connect(const char* target_url, int* connected);
KDX_EXPORT int kdx_Disconnect(void);

/* Dataset retrieval: `has_rows` receives whether any row came back. */
KDX_EXPORT int kdx_GetDataset(const char* data_name, const char* sql, kdx_dataset* dataset,
                              int* has_rows);
KDX_EXPORT int kdx_GetLimitedDataset(const char* data_name, const char* sql, kdx_dataset* dataset,
                                     int32_t max_rows, int* has_rows);
KDX_EXPORT int kdx_GetDatasetEx(const char* data_name, const char* sql, const char* authority_name,
                                int32_t authority_id, int32_t db_type,
                                const kdx_string_list* definitions, kdx_dataset* dataset,
                                int* has_rows);
/* kdx_GetDataset with `params` bound by the service to $1, $2, ... of `sql`. A value the
 * statement lacks or does not use is KDX_ERROR_SERVER with the service's text ("The
 * statement refers to $3, but 2 parameter value(s) were given"); a service without typed
 * parameters gives KDX_ERROR "The service does not offer typed parameters (...)". */
KDX_EXPORT int kdx_GetDatasetParams(const char* data_name, const char* sql,
                                    const kdx_params* params, kdx_dataset* dataset,
                                    int* has_rows);

/* SQL execution, scalars, table creation */
KDX_EXPORT int kdx_ExecSQL(const char* data_name, const char* sql, int* result);
/* The service's row count of the statement in *rows (kdx::ExecSQLRowCount). */
KDX_EXPORT int kdx_ExecSQLRowCount(const char* data_name, const char* sql, int32_t* rows);
/* kdx_ExecSQLRowCount of one statement with `params` bound (as kdx_GetDatasetParams). */
KDX_EXPORT int kdx_ExecSQLRowCountParams(const char* data_name, const char* sql,
                                         const kdx_params* params, int32_t* rows);
KDX_EXPORT int kdx_ExecSQLEx(const char* data_name, const char* sql, const char* insert_str,
                             const char* authority_name, int32_t authority_id, int32_t db_type,
                             const kdx_string_list* definitions, int* result);
KDX_EXPORT int kdx_TestSQL(const char* data_name, const char* sql, int* result);
KDX_EXPORT int kdx_TableExists(const char* data_name, const char* table_name, int* result);
KDX_EXPORT int kdx_GetIntegerFromSQL(const char* data_name, const char* sql, int32_t* value);
KDX_EXPORT int kdx_GetValueFromSQL(const char* data_name, const char* sql, kdx_variant* value);
KDX_EXPORT int kdx_MakeTable(const char* data_name, const char* table_name, const char* column_defs,
                             int* result);
KDX_EXPORT int kdx_PrepareTable(const char* data_name, const char* table_name,
                                const char* column_defs, int* result);

/* Catalogue: the lists are emptied and filled. */
KDX_EXPORT int kdx_GetDBNames(kdx_string_list* names);
KDX_EXPORT int kdx_GetTableNames(const char* data_name, kdx_string_list* names);
KDX_EXPORT int kdx_GetProcedureNames(const char* data_name, kdx_string_list* names);
KDX_EXPORT int kdx_GetViewNames(const char* data_name, kdx_string_list* names);
KDX_EXPORT int kdx_GetMSCatalogName(const char* data_name, char** name);
KDX_EXPORT int kdx_GetStoredProcText(const char* data_name, const char* proc_name, char** text);

/* Large fields. `content` of kdx_ReadTextBlob is NUL-terminated; `length` (may be NULL)
 * receives its size in bytes. */
KDX_EXPORT int kdx_ReadTextBlob(const char* data_name, const char* table_name,
                                const char* ref_field, const char* ref_value,
                                const char* content_field, char** content, size_t* length);
KDX_EXPORT int kdx_ReadTextBlobToFile(const char* data_name, const char* table_name,
                                      const char* ref_field, const char* ref_value,
                                      const char* content_field, const char* file_name,
                                      int* result);
KDX_EXPORT int kdx_ReadBinaryBlobToFile(const char* data_name, const char* table_name,
                                        const char* ref_field, const char* ref_value,
                                        const char* content_field, const char* file_name,
                                        int* result);
KDX_EXPORT int kdx_WriteTextBlob(const char* data_name, const char* table_name,
                                 const char* field_name1, const char* value1,
                                 const char* field_name2, const char* content, int* result);
KDX_EXPORT int kdx_WriteTextBlobFromFile(const char* data_name, const char* table_name,
                                         const char* field_name1, const char* value1,
                                         const char* field_name2, const char* file_name,
                                         int* result);
KDX_EXPORT int kdx_WriteBinaryBlobFromFile(const char* data_name, const char* table_name,
                                           const char* field_name1, const char* value1,
                                           const char* field_name2, const char* file_name,
                                           int* result);

/* Data pump */
KDX_EXPORT int kdx_PumpData(const char* source_data_name, const char* dest_data_name,
                            const char* source_sql, const char* dest_table,
                            const kdx_string_list* source_fields,
                            const kdx_string_list* dest_fields, int32_t limit_records, int* result);

/* Server-side jobs. The status `message` is the service's UTF-16 text as UTF-8. */
KDX_EXPORT int kdx_ExternalDataInit(const char* data_name, const char* alias, const char* login,
                                    const char* password, const char* data_request, int32_t* id);
KDX_EXPORT int kdx_ExternalDataStatus(int32_t id, int32_t* status, char** message);
KDX_EXPORT int kdx_ExternalDataCancel(int32_t id);
KDX_EXPORT int kdx_BespokeDataInit(const char* class_name, const char* alias, const char* data_name,
                                   const char* connection_string, const char* data_request,
                                   int32_t* id);
KDX_EXPORT int kdx_BespokeDataStatus(int32_t id, int32_t* status, char** message);
KDX_EXPORT int kdx_BespokeDataCancel(int32_t id);

/* ---- Rows in batches (kdx::ReadRows) ----------------------------------------------- *
 * Runs `sql` on `data_name` and hands its rows to `on_batch` a batch at a time while the
 * answer arrives, holding no more than one batch and one frame of the answer (memory does
 * not grow with the result). `max_rows` is sent as kdx_GetLimitedDataset sends its limit
 * (-1: every row); a batch holds at most `batch_rows` rows and about `batch_bytes` bytes of
 * values (0 for either: the defaults, 4096 rows and 1 MiB). Each call of `on_batch` gets
 * `context` and the batch: an open dataset with the result's columns holding the batch's
 * rows, standing on the first. The dataset belongs to the library and is only lent for the
 * call (do not free or keep it). A result without rows is handed over once, as an empty
 * batch. `on_batch` answers 0 to go on, anything else to stop: the rest of the answer is
 * then not fetched and kdx_read_rows returns KDX_OK. *rows receives the number of rows
 * handed over. Failures as kdx_GetDataset's; one can come after batches were handed over
 * (the rows handed over were complete rows of the result). */
typedef int (*kdx_row_batch_fn)(void* context, kdx_dataset* batch);
KDX_EXPORT int kdx_read_rows(const char* data_name, const char* sql, int32_t max_rows,
                             int32_t batch_rows, int64_t batch_bytes, kdx_row_batch_fn on_batch,
                             void* context, int64_t* rows);
/* kdx_read_rows with `params` bound (as kdx_GetDatasetParams). */
KDX_EXPORT int kdx_read_rows_params(const char* data_name, const char* sql,
                                    const kdx_params* params, int32_t max_rows,
                                    int32_t batch_rows, int64_t batch_bytes,
                                    kdx_row_batch_fn on_batch, void* context, int64_t* rows);

/* ---- Cancel -------------------------------------------------------------------------- *
 * From any thread while another thread is inside a call of the session (not from a signal
 * handler: they take a lock): the call in flight abandons its transfer at once (the
 * service sees its connection close and stops the statement) and returns
 * KDX_ERROR_CANCELLED with the text "The call was cancelled"; the session serves the next
 * call. Outside a call they do nothing (a later call is never cancelled). kdx_cancel acts
 * on the library-wide session; kdx_session_cancel ignores NULL. */
KDX_EXPORT void kdx_cancel(void);
KDX_EXPORT void kdx_session_cancel(kdx_session* session);

/* ---- Sessions (kdx::Session) -------------------------------------------------------- *
 * A session has a client module of its own (created by kdx_session_Connect from the
 * initial settings, destroyed by kdx_session_Disconnect or kdx_session_free, which send
 * nothing). Two sessions may be used from two threads at once; one session from one
 * thread at a time (kdx_session_cancel excepted). kdx_session_NAME does what kdx_NAME does,
 * on the session given first; a NULL session is KDX_ERROR_ARGUMENT "Argument 'session' is
 * NULL". */
KDX_EXPORT int kdx_session_new(kdx_session** session);
/* Destroys the session and its module (nothing is sent); NULL is ignored. No call of the
 * session may be under way. */
KDX_EXPORT void kdx_session_free(kdx_session* session);
/* 1 while the session has a client module (after a kdx_session_Connect that created it). */
KDX_EXPORT int kdx_session_connected(const kdx_session* session);
KDX_EXPORT int kdx_session_Connect(kdx_session* session, const char* target_url, int* connected);
KDX_EXPORT int kdx_session_Disconnect(kdx_session* session);
KDX_EXPORT int kdx_session_GetDataset(kdx_session* session, const char* data_name, const char* sql,
                                      kdx_dataset* dataset, int* has_rows);
KDX_EXPORT int kdx_session_GetLimitedDataset(kdx_session* session, const char* data_name,
                                             const char* sql, kdx_dataset* dataset,
                                             int32_t max_rows, int* has_rows);
KDX_EXPORT int kdx_session_GetDatasetEx(kdx_session* session, const char* data_name,
                                        const char* sql, const char* authority_name,
                                        int32_t authority_id, int32_t db_type,
                                        const kdx_string_list* definitions, kdx_dataset* dataset,
                                        int* has_rows);
KDX_EXPORT int kdx_session_ExecSQL(kdx_session* session, const char* data_name, const char* sql,
                                   int* result);
KDX_EXPORT int kdx_session_ExecSQLRowCount(kdx_session* session, const char* data_name,
                                           const char* sql, int32_t* rows);
KDX_EXPORT int kdx_session_ExecSQLEx(kdx_session* session, const char* data_name, const char* sql,
                                     const char* insert_str, const char* authority_name,
                                     int32_t authority_id, int32_t db_type,
                                     const kdx_string_list* definitions, int* result);
KDX_EXPORT int kdx_session_TestSQL(kdx_session* session, const char* data_name, const char* sql,
                                   int* result);
KDX_EXPORT int kdx_session_TableExists(kdx_session* session, const char* data_name,
                                       const char* table_name, int* result);
KDX_EXPORT int kdx_session_GetIntegerFromSQL(kdx_session* session, const char* data_name,
                                             const char* sql, int32_t* value);
KDX_EXPORT int kdx_session_GetValueFromSQL(kdx_session* session, const char* data_name,
                                           const char* sql, kdx_variant* value);
KDX_EXPORT int kdx_session_MakeTable(kdx_session* session, const char* data_name,
                                     const char* table_name, const char* column_defs, int* result);
KDX_EXPORT int kdx_session_PrepareTable(kdx_session* session, const char* data_name,
                                        const char* table_name, const char* column_defs,
                                        int* result);
KDX_EXPORT int kdx_session_GetDBNames(kdx_session* session, kdx_string_list* names);
KDX_EXPORT int kdx_session_GetTableNames(kdx_session* session, const char* data_name,
                                         kdx_string_list* names);
KDX_EXPORT int kdx_session_GetProcedureNames(kdx_session* session, const char* data_name,
                                             kdx_string_list* names);
KDX_EXPORT int kdx_session_GetViewNames(kdx_session* session, const char* data_name,
                                        kdx_string_list* names);
KDX_EXPORT int kdx_session_GetMSCatalogName(kdx_session* session, const char* data_name,
                                            char** name);
KDX_EXPORT int kdx_session_GetStoredProcText(kdx_session* session, const char* data_name,
                                             const char* proc_name, char** text);
KDX_EXPORT int kdx_session_ReadTextBlob(kdx_session* session, const char* data_name,
                                        const char* table_name, const char* ref_field,
                                        const char* ref_value, const char* content_field,
                                        char** content, size_t* length);
KDX_EXPORT int kdx_session_ReadTextBlobToFile(kdx_session* session, const char* data_name,
                                              const char* table_name, const char* ref_field,
                                              const char* ref_value, const char* content_field,
                                              const char* file_name, int* result);
KDX_EXPORT int kdx_session_ReadBinaryBlobToFile(kdx_session* session, const char* data_name,
                                                const char* table_name, const char* ref_field,
                                                const char* ref_value, const char* content_field,
                                                const char* file_name, int* result);
KDX_EXPORT int kdx_session_WriteTextBlob(kdx_session* session, const char* data_name,
                                         const char* table_name, const char* field_name1,
                                         const char* value1, const char* field_name2,
                                         const char* content, int* result);
KDX_EXPORT int kdx_session_WriteTextBlobFromFile(kdx_session* session, const char* data_name,
                                                 const char* table_name, const char* field_name1,
                                                 const char* value1, const char* field_name2,
                                                 const char* file_name, int* result);
KDX_EXPORT int kdx_session_WriteBinaryBlobFromFile(kdx_session* session, const char* data_name,
                                                   const char* table_name, const char* field_name1,
                                                   const char* value1, const char* field_name2,
                                                   const char* file_name, int* result);
KDX_EXPORT int kdx_session_PumpData(kdx_session* session, const char* source_data_name,
                                    const char* dest_data_name, const char* source_sql,
                                    const char* dest_table, const kdx_string_list* source_fields,
                                    const kdx_string_list* dest_fields, int32_t limit_records,
                                    int* result);
KDX_EXPORT int kdx_session_ExternalDataInit(kdx_session* session, const char* data_name,
                                            const char* alias, const char* login,
                                            const char* password, const char* data_request,
                                            int32_t* id);
KDX_EXPORT int kdx_session_ExternalDataStatus(kdx_session* session, int32_t id, int32_t* status,
                                              char** message);
KDX_EXPORT int kdx_session_ExternalDataCancel(kdx_session* session, int32_t id);
KDX_EXPORT int kdx_session_BespokeDataInit(kdx_session* session, const char* class_name,
                                           const char* alias, const char* data_name,
                                           const char* connection_string, const char* data_request,
                                           int32_t* id);
KDX_EXPORT int kdx_session_BespokeDataStatus(kdx_session* session, int32_t id, int32_t* status,
                                             char** message);
KDX_EXPORT int kdx_session_BespokeDataCancel(kdx_session* session, int32_t id);
KDX_EXPORT int kdx_session_read_rows(kdx_session* session, const char* data_name, const char* sql,
                                     int32_t max_rows, int32_t batch_rows, int64_t batch_bytes,
                                     kdx_row_batch_fn on_batch, void* context, int64_t* rows);
KDX_EXPORT int kdx_session_GetDatasetParams(kdx_session* session, const char* data_name,
                                            const char* sql, const kdx_params* params,
                                            kdx_dataset* dataset, int* has_rows);
KDX_EXPORT int kdx_session_ExecSQLRowCountParams(kdx_session* session, const char* data_name,
                                                 const char* sql, const kdx_params* params,
                                                 int32_t* rows);
KDX_EXPORT int kdx_session_read_rows_params(kdx_session* session, const char* data_name,
                                            const char* sql, const kdx_params* params,
                                            int32_t max_rows, int32_t batch_rows,
                                            int64_t batch_bytes, kdx_row_batch_fn on_batch,
                                            void* context, int64_t* rows);

/* ---- Transactions across calls (kdx/transaction.h) -------------------------------- *
 * kdx_begin_transaction opens a transaction on a data name through the library-wide
 * session, kdx_session_begin_transaction through `session` (which must outlive the
 * transaction's handle); the kdx_tx_* functions run inside it until kdx_tx_commit or kdx_tx_rollback.
 * kdx_tx_free releases the handle, rolling the transaction back when it is still active
 * (it never fails). A transaction the service no longer holds (idle limit, lifetime, its
 * instance stopped or gone) fails with KDX_ERROR_TRANSACTION_LOST and the text says why;
 * nothing of it was committed and it is inactive from then on. A handle is used by one
 * thread at a time. */
typedef struct kdx_transaction kdx_transaction;

/* kdx::TransactionLostException. */
#define KDX_ERROR_TRANSACTION_LOST 20

KDX_EXPORT int kdx_begin_transaction(const char* data_name, kdx_transaction** transaction);
KDX_EXPORT int kdx_session_begin_transaction(kdx_session* session, const char* data_name,
                                             kdx_transaction** transaction);
KDX_EXPORT int kdx_tx_exec_sql(kdx_transaction* transaction, const char* sql);
KDX_EXPORT int kdx_tx_exec_sql_row_count(kdx_transaction* transaction, const char* sql,
                                         int64_t* rows);
KDX_EXPORT int kdx_tx_get_dataset(kdx_transaction* transaction, const char* sql,
                                  kdx_dataset* dataset, int* has_rows);
/* The same two with `params` bound by the service (as kdx_GetDatasetParams); `sql` is one
 * statement. */
KDX_EXPORT int kdx_tx_exec_sql_row_count_params(kdx_transaction* transaction, const char* sql,
                                                const kdx_params* params, int64_t* rows);
KDX_EXPORT int kdx_tx_get_dataset_params(kdx_transaction* transaction, const char* sql,
                                         const kdx_params* params, kdx_dataset* dataset,
                                         int* has_rows);
KDX_EXPORT int kdx_tx_commit(kdx_transaction* transaction);
KDX_EXPORT int kdx_tx_rollback(kdx_transaction* transaction);
/* 1 until commit, rollback or loss; 0 for NULL. */
KDX_EXPORT int kdx_tx_active(const kdx_transaction* transaction);
KDX_EXPORT void kdx_tx_free(kdx_transaction* transaction);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KDX_KDX_H_ */
