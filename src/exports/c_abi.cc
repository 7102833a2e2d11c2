// The C ABI (kdx/kdx.h) over the C++ free functions of kdx/KDXServiceIF.h.
//
// Every entry point runs its work inside Guard(), which clears the calling thread's error state,
// turns each exception class into its own kdx_status code and keeps the exception's exact
// text for kdx_last_error_message(). No exception leaves an extern "C" function.
#include "kdx/kdx.h"

#include <pthread.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/utf.h"
#include "kdx/KDXServiceIF.h"

#ifndef KDX_VERSION_TEXT
#define KDX_VERSION_TEXT "1.0.0"
#endif

struct kdx_dataset {
  kdx::ClientDataSet dataset;
};

struct kdx_string_list {
  kdx::StringList items;
};

struct kdx_variant {
  kdx::Variant value;
  std::string text;  // the last text handed out by kdx_variant_text
};

namespace {

static_assert(static_cast<int>(kdx::FieldType::Decimal) == KDX_FIELD_DECIMAL);
static_assert(static_cast<int>(kdx::FieldType::Blob) == KDX_FIELD_BLOB);
static_assert(static_cast<int>(kdx::VariantType::Decimal) == KDX_VARIANT_DECIMAL);
static_assert(static_cast<int>(kdx::VariantType::String) == KDX_VARIANT_STRING);

struct ErrorState {
  int code = KDX_OK;
  std::string message;
  std::string server_class;
};

// The per-thread error state. A C++ thread_local with a destructor would keep the library
// loaded after dlclose() (glibc pins a library while threads hold such objects), so the
// state lives under a POSIX thread key instead: freed when its thread ends, and the key
// deleted when the library is unloaded.
class ErrorSlot {
 public:
  ErrorSlot() {
    ok_ = pthread_key_create(&key_, [](void* p) { delete static_cast<ErrorState*>(p); }) == 0;
  }
  ~ErrorSlot() {
    if (!ok_) return;
    // The unloading thread's state is freed here; other threads' states, if any remain,
    // are left behind with the key.
    delete static_cast<ErrorState*>(pthread_getspecific(key_));
    pthread_key_delete(key_);
  }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;

  ErrorState& Get() {
    if (ok_) {
      if (auto* s = static_cast<ErrorState*>(pthread_getspecific(key_))) return *s;
      auto* s = new (std::nothrow) ErrorState();
      if (s && pthread_setspecific(key_, s) == 0) return *s;
      delete s;
    }
    // Out of memory, or no key: one shared state, good enough to carry the failure.
    static ErrorState fallback;
    return fallback;
  }
  // The state of this thread, or null when it has none yet.
  const ErrorState* Peek() const {
    return ok_ ? static_cast<const ErrorState*>(pthread_getspecific(key_)) : nullptr;
  }

 private:
  pthread_key_t key_{};
  bool ok_ = false;
};

ErrorSlot g_error_slot;

ErrorState& Error() { return g_error_slot.Get(); }

// A failure of the C ABI's own checks (a NULL argument, a value that does not parse).
struct ArgumentError {
  std::string message;
};

void Fail(int code, const char* message, std::string server_class = {}) noexcept {
  ErrorState& e = Error();
  e.code = code;
  try {
    e.message = message;
    e.server_class = std::move(server_class);
  } catch (...) {
    e.message.clear();
    e.server_class.clear();
  }
}

template <typename F>
int Guard(F&& work) noexcept {
  ErrorState& e = Error();
  e.code = KDX_OK;
  e.message.clear();
  e.server_class.clear();
  try {
    work();
    return KDX_OK;
  } catch (const ArgumentError& a) {
    Fail(KDX_ERROR_ARGUMENT, a.message.c_str());
  } catch (const kdx::ServerException& x) {
    Fail(KDX_ERROR_SERVER, x.what(), x.ClassName());
  } catch (const kdx::TransportException& x) {
    Fail(KDX_ERROR_TRANSPORT, x.what());
  } catch (const kdx::FileException& x) {
    Fail(KDX_ERROR_FILE, x.what());
  } catch (const kdx::DecodeException& x) {
    Fail(KDX_ERROR_DECODE, x.what());
  } catch (const kdx::Exception& x) {
    Fail(KDX_ERROR, x.what());
  } catch (const std::bad_alloc&) {
    Fail(KDX_ERROR_MEMORY, "Out of memory");
  } catch (const std::exception& x) {
    Fail(KDX_ERROR_INTERNAL, x.what());
  } catch (...) {
    Fail(KDX_ERROR_INTERNAL, "Unknown error");
  }
  return Error().code;
}

// A required text argument; NULL is an argument error naming the parameter.
std::string Text(const char* text, const char* name) {
  if (!text) throw ArgumentError{std::string("Argument '") + name + "' is NULL"};
  return text;
}

template <typename T>
T& Required(T* handle, const char* name) {
  if (!handle) throw ArgumentError{std::string("Argument '") + name + "' is NULL"};
  return *handle;
}

const kdx::StringList& Items(const kdx_string_list* list, const char* name) {
  return Required(list, name).items;
}

template <typename T>
void Put(T* out, T value) {
  if (out) *out = value;
}

// A malloc'ed, NUL-terminated copy for the caller (released with kdx_string_free).
char* Dup(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void Clear(char** out) {
  if (out) *out = nullptr;
}

bool ParseBool(std::string_view v, bool& out) {
  if (v == "true" || v == "1") {
    out = true;
    return true;
  }
  if (v == "false" || v == "0") {
    out = false;
    return true;
  }
  return false;
}

template <typename N>
bool ParseNumber(std::string_view v, N& out) {
  const char* end = v.data() + v.size();
  auto [p, ec] = std::from_chars(v.data(), end, out);
  return ec == std::errc() && p == end && !v.empty();
}

}  // namespace

extern "C" {

// ---- Errors and library information ----------------------------------------------------

const char* kdx_last_error_message(void) {
  const ErrorState* e = g_error_slot.Peek();
  return e ? e->message.c_str() : "";
}
int kdx_last_error_code(void) {
  const ErrorState* e = g_error_slot.Peek();
  return e ? e->code : KDX_OK;
}
const char* kdx_last_error_server_class(void) {
  const ErrorState* e = g_error_slot.Peek();
  return e ? e->server_class.c_str() : "";
}
const char* kdx_version(void) { return KDX_VERSION_TEXT; }
void kdx_string_free(char* text) { std::free(text); }

int kdx_set_initial_setting(const char* name, const char* value) {
  return Guard([&] {
    const std::string key = Text(name, "name");
    const std::string v = Text(value, "value");
    kdx::TransportSettings s = kdx::InitialSettings();
    bool ok = true;
    if (key == "target_url") {
      s.target_url = v;
    } else if (key == "user_agent") {
      s.user_agent = v;
    } else if (key == "key_text") {
      s.key_text = v;
    } else if (key == "timeout_ms") {
      ok = ParseNumber(v, s.timeout_ms);
    } else if (key == "min_size_for_compression") {
      ok = ParseNumber(v, s.min_size_for_compression);
    } else if (key == "max_answer_size") {
      ok = ParseNumber(v, s.max_answer_size);
    } else if (key == "use_compression") {
      ok = ParseBool(v, s.use_compression);
    } else if (key == "keep_connection") {
      ok = ParseBool(v, s.keep_connection);
    } else if (key == "verify_tls") {
      ok = ParseBool(v, s.verify_tls);
    } else {
      throw ArgumentError{"Unknown setting '" + key + "'"};
    }
    // The value itself is never repeated: it may be the key text.
    if (!ok) throw ArgumentError{"Invalid value for setting '" + key + "'"};
    kdx::SetInitialSettings(s);
  });
}

// ---- String lists ---------------------------------------------------------------------

int kdx_string_list_create(kdx_string_list** list) {
  return Guard([&] {
    Required(list, "list") = nullptr;
    *list = new kdx_string_list();
  });
}

void kdx_string_list_free(kdx_string_list* list) { delete list; }

size_t kdx_string_list_count(const kdx_string_list* list) { return list ? list->items.size() : 0; }

const char* kdx_string_list_at(const kdx_string_list* list, size_t index) {
  if (!list || index >= list->items.size()) return nullptr;
  return list->items[index].c_str();
}

int kdx_string_list_append(kdx_string_list* list, const char* text) {
  return Guard([&] { Required(list, "list").items.push_back(Text(text, "text")); });
}

void kdx_string_list_clear(kdx_string_list* list) {
  if (list) list->items.clear();
}

// ---- Variants -------------------------------------------------------------------------

int kdx_variant_create(kdx_variant** variant) {
  return Guard([&] {
    Required(variant, "variant") = nullptr;
    *variant = new kdx_variant();
  });
}

void kdx_variant_free(kdx_variant* variant) { delete variant; }

int kdx_variant_type_of(const kdx_variant* variant) {
  return variant ? static_cast<int>(variant->value.Type()) : KDX_VARIANT_EMPTY;
}

int kdx_variant_is_null(const kdx_variant* variant) { return !variant || variant->value.IsNull(); }

int kdx_variant_text(kdx_variant* variant, const char** text, size_t* length) {
  return Guard([&] {
    if (text) *text = nullptr;
    kdx_variant& v = Required(variant, "variant");
    v.text = v.value.ToString();
    if (text) *text = v.text.c_str();
    Put(length, v.text.size());
  });
}

int kdx_variant_to_int64(const kdx_variant* variant, int64_t* value) {
  return Guard([&] { Put(value, Required(variant, "variant").value.ToInt64()); });
}

int kdx_variant_to_double(const kdx_variant* variant, double* value) {
  return Guard([&] { Put(value, Required(variant, "variant").value.ToDouble()); });
}

int kdx_variant_to_bool(const kdx_variant* variant, int* value) {
  return Guard([&] { Put(value, Required(variant, "variant").value.ToBool() ? 1 : 0); });
}

// ---- Datasets -------------------------------------------------------------------------

int kdx_dataset_create(kdx_dataset** dataset) {
  return Guard([&] {
    Required(dataset, "dataset") = nullptr;
    *dataset = new kdx_dataset();
  });
}

void kdx_dataset_free(kdx_dataset* dataset) { delete dataset; }

int kdx_dataset_active(const kdx_dataset* dataset) { return dataset && dataset->dataset.Active(); }

int32_t kdx_dataset_field_count(const kdx_dataset* dataset) {
  return dataset ? dataset->dataset.FieldCount() : 0;
}

namespace {
const kdx::FieldDef* FieldAt(const kdx_dataset* dataset, int32_t index) {
  if (!dataset || index < 0 || index >= dataset->dataset.FieldCount()) return nullptr;
  return &dataset->dataset.FieldDefAt(index);
}
}  // namespace

const char* kdx_dataset_field_name(const kdx_dataset* dataset, int32_t index) {
  const kdx::FieldDef* f = FieldAt(dataset, index);
  return f ? f->name.c_str() : nullptr;
}

int kdx_dataset_field_type(const kdx_dataset* dataset, int32_t index) {
  const kdx::FieldDef* f = FieldAt(dataset, index);
  return f ? static_cast<int>(f->type) : -1;
}

int32_t kdx_dataset_field_size(const kdx_dataset* dataset, int32_t index) {
  const kdx::FieldDef* f = FieldAt(dataset, index);
  return f ? f->size : -1;
}

int32_t kdx_dataset_field_index(const kdx_dataset* dataset, const char* name) {
  if (!dataset || !name) return -1;
  try {
    return dataset->dataset.FieldIndex(name);
  } catch (...) {
    return -1;
  }
}

int64_t kdx_dataset_record_count(const kdx_dataset* dataset) {
  return dataset ? dataset->dataset.RecordCount() : 0;
}

void kdx_dataset_first(kdx_dataset* dataset) {
  if (dataset) dataset->dataset.First();
}

void kdx_dataset_next(kdx_dataset* dataset) {
  if (dataset) dataset->dataset.Next();
}

int kdx_dataset_eof(const kdx_dataset* dataset) { return !dataset || dataset->dataset.Eof(); }

int64_t kdx_dataset_recno(const kdx_dataset* dataset) {
  return dataset ? dataset->dataset.RecNo() : -1;
}

int kdx_dataset_move_to(kdx_dataset* dataset, int64_t record) {
  return Guard([&] { Required(dataset, "dataset").dataset.MoveTo(record); });
}

int kdx_dataset_value(const kdx_dataset* dataset, int32_t index, kdx_variant* value) {
  return Guard([&] {
    kdx_variant& out = Required(value, "value");
    out.value = Required(dataset, "dataset").dataset.Value(index);
  });
}

// ---- Session --------------------------------------------------------------------------

int kdx_Connect(const char* target_url, int* connected) {
  return Guard([&] { Put(connected, kdx::Connect(Text(target_url, "target_url")) ? 1 : 0); });
}

int kdx_Disconnect(void) {
  return Guard([] { kdx::Disconnect(); });
}

// ---- Dataset retrieval ----------------------------------------------------------------

int kdx_GetDataset(const char* data_name, const char* sql, kdx_dataset* dataset, int* has_rows) {
  return Guard([&] {
    kdx::ClientDataSet& ds = Required(dataset, "dataset").dataset;
    Put(has_rows, kdx::GetDataset(Text(data_name, "data_name"), Text(sql, "sql"), ds) ? 1 : 0);
  });
}

int kdx_GetLimitedDataset(const char* data_name, const char* sql, kdx_dataset* dataset,
                          int32_t max_rows, int* has_rows) {
  return Guard([&] {
    kdx::ClientDataSet& ds = Required(dataset, "dataset").dataset;
    Put(has_rows,
        kdx::GetLimitedDataset(Text(data_name, "data_name"), Text(sql, "sql"), ds, max_rows) ? 1
                                                                                             : 0);
  });
}

int kdx_GetDatasetEx(const char* data_name, const char* sql, const char* authority_name,
                     int32_t authority_id, int32_t db_type, const kdx_string_list* definitions,
                     kdx_dataset* dataset, int* has_rows) {
  return Guard([&] {
    kdx::ClientDataSet& ds = Required(dataset, "dataset").dataset;
    Put(has_rows, kdx::GetDatasetEx(Text(data_name, "data_name"), Text(sql, "sql"),
                                    Text(authority_name, "authority_name"), authority_id, db_type,
                                    Items(definitions, "definitions"), ds)
                      ? 1
                      : 0);
  });
}

// ---- SQL execution, scalars, table creation -------------------------------------------

int kdx_ExecSQL(const char* data_name, const char* sql, int* result) {
  return Guard(
      [&] { Put(result, kdx::ExecSQL(Text(data_name, "data_name"), Text(sql, "sql")) ? 1 : 0); });
}

int kdx_ExecSQLRowCount(const char* data_name, const char* sql, int32_t* rows) {
  return Guard(
      [&] { Put(rows, kdx::ExecSQLRowCount(Text(data_name, "data_name"), Text(sql, "sql"))); });
}

int kdx_ExecSQLEx(const char* data_name, const char* sql, const char* insert_str,
                  const char* authority_name, int32_t authority_id, int32_t db_type,
                  const kdx_string_list* definitions, int* result) {
  return Guard([&] {
    Put(result,
        kdx::ExecSQLEx(Text(data_name, "data_name"), Text(sql, "sql"),
                       Text(insert_str, "insert_str"), Text(authority_name, "authority_name"),
                       authority_id, db_type, Items(definitions, "definitions"))
            ? 1
            : 0);
  });
}

int kdx_TestSQL(const char* data_name, const char* sql, int* result) {
  return Guard(
      [&] { Put(result, kdx::TestSQL(Text(data_name, "data_name"), Text(sql, "sql")) ? 1 : 0); });
}

int kdx_TableExists(const char* data_name, const char* table_name, int* result) {
  return Guard([&] {
    Put(result,
        kdx::TableExists(Text(data_name, "data_name"), Text(table_name, "table_name")) ? 1 : 0);
  });
}

int kdx_GetIntegerFromSQL(const char* data_name, const char* sql, int32_t* value) {
  return Guard(
      [&] { Put(value, kdx::GetIntegerFromSQL(Text(data_name, "data_name"), Text(sql, "sql"))); });
}

int kdx_GetValueFromSQL(const char* data_name, const char* sql, kdx_variant* value) {
  return Guard([&] {
    kdx_variant& out = Required(value, "value");
    out.value = kdx::GetValueFromSQL(Text(data_name, "data_name"), Text(sql, "sql"));
  });
}

int kdx_MakeTable(const char* data_name, const char* table_name, const char* column_defs,
                  int* result) {
  return Guard([&] {
    Put(result, kdx::MakeTable(Text(data_name, "data_name"), Text(table_name, "table_name"),
                               Text(column_defs, "column_defs"))
                    ? 1
                    : 0);
  });
}

int kdx_PrepareTable(const char* data_name, const char* table_name, const char* column_defs,
                     int* result) {
  return Guard([&] {
    Put(result, kdx::PrepareTable(Text(data_name, "data_name"), Text(table_name, "table_name"),
                                  Text(column_defs, "column_defs"))
                    ? 1
                    : 0);
  });
}

// ---- Catalogue ------------------------------------------------------------------------

int kdx_GetDBNames(kdx_string_list* names) {
  return Guard([&] { kdx::GetDBNames(Required(names, "names").items); });
}

int kdx_GetTableNames(const char* data_name, kdx_string_list* names) {
  return Guard([&] {
    kdx::StringList& list = Required(names, "names").items;
    kdx::GetTableNames(Text(data_name, "data_name"), list);
  });
}

int kdx_GetProcedureNames(const char* data_name, kdx_string_list* names) {
  return Guard([&] {
    kdx::StringList& list = Required(names, "names").items;
    kdx::GetProcedureNames(Text(data_name, "data_name"), list);
  });
}

int kdx_GetViewNames(const char* data_name, kdx_string_list* names) {
  return Guard([&] {
    kdx::StringList& list = Required(names, "names").items;
    kdx::GetViewNames(Text(data_name, "data_name"), list);
  });
}

int kdx_GetMSCatalogName(const char* data_name, char** name) {
  Clear(name);
  return Guard([&] {
    std::string text = kdx::GetMSCatalogName(Text(data_name, "data_name"));
    if (name) *name = Dup(text);
  });
}

int kdx_GetStoredProcText(const char* data_name, const char* proc_name, char** text) {
  Clear(text);
  return Guard([&] {
    std::string body =
        kdx::GetStoredProcText(Text(data_name, "data_name"), Text(proc_name, "proc_name"));
    if (text) *text = Dup(body);
  });
}

// ---- Large fields ---------------------------------------------------------------------

int kdx_ReadTextBlob(const char* data_name, const char* table_name, const char* ref_field,
                     const char* ref_value, const char* content_field, char** content,
                     size_t* length) {
  Clear(content);
  return Guard([&] {
    std::string text = kdx::ReadTextBlob(
        Text(data_name, "data_name"), Text(table_name, "table_name"), Text(ref_field, "ref_field"),
        Text(ref_value, "ref_value"), Text(content_field, "content_field"));
    if (content) *content = Dup(text);
    Put(length, text.size());
  });
}

int kdx_ReadTextBlobToFile(const char* data_name, const char* table_name, const char* ref_field,
                           const char* ref_value, const char* content_field, const char* file_name,
                           int* result) {
  return Guard([&] {
    Put(result,
        kdx::ReadTextBlobToFile(Text(data_name, "data_name"), Text(table_name, "table_name"),
                                Text(ref_field, "ref_field"), Text(ref_value, "ref_value"),
                                Text(content_field, "content_field"), Text(file_name, "file_name"))
            ? 1
            : 0);
  });
}

int kdx_ReadBinaryBlobToFile(const char* data_name, const char* table_name, const char* ref_field,
                             const char* ref_value, const char* content_field,
                             const char* file_name, int* result) {
  return Guard([&] {
    Put(result, kdx::ReadBinaryBlobToFile(
                    Text(data_name, "data_name"), Text(table_name, "table_name"),
                    Text(ref_field, "ref_field"), Text(ref_value, "ref_value"),
                    Text(content_field, "content_field"), Text(file_name, "file_name"))
                    ? 1
                    : 0);
  });
}

int kdx_WriteTextBlob(const char* data_name, const char* table_name, const char* field_name1,
                      const char* value1, const char* field_name2, const char* content,
                      int* result) {
  return Guard([&] {
    Put(result, kdx::WriteTextBlob(Text(data_name, "data_name"), Text(table_name, "table_name"),
                                   Text(field_name1, "field_name1"), Text(value1, "value1"),
                                   Text(field_name2, "field_name2"), Text(content, "content"))
                    ? 1
                    : 0);
  });
}

int kdx_WriteTextBlobFromFile(const char* data_name, const char* table_name,
                              const char* field_name1, const char* value1, const char* field_name2,
                              const char* file_name, int* result) {
  return Guard([&] {
    Put(result,
        kdx::WriteTextBlobFromFile(Text(data_name, "data_name"), Text(table_name, "table_name"),
                                   Text(field_name1, "field_name1"), Text(value1, "value1"),
                                   Text(field_name2, "field_name2"), Text(file_name, "file_name"))
            ? 1
            : 0);
  });
}

int kdx_WriteBinaryBlobFromFile(const char* data_name, const char* table_name,
                                const char* field_name1, const char* value1,
                                const char* field_name2, const char* file_name, int* result) {
  return Guard([&] {
    Put(result,
        kdx::WriteBinaryBlobFromFile(Text(data_name, "data_name"), Text(table_name, "table_name"),
                                     Text(field_name1, "field_name1"), Text(value1, "value1"),
                                     Text(field_name2, "field_name2"), Text(file_name, "file_name"))
            ? 1
            : 0);
  });
}

// ---- Data pump ------------------------------------------------------------------------

int kdx_PumpData(const char* source_data_name, const char* dest_data_name, const char* source_sql,
                 const char* dest_table, const kdx_string_list* source_fields,
                 const kdx_string_list* dest_fields, int32_t limit_records, int* result) {
  return Guard([&] {
    Put(result,
        kdx::PumpData(Text(source_data_name, "source_data_name"),
                      Text(dest_data_name, "dest_data_name"), Text(source_sql, "source_sql"),
                      Text(dest_table, "dest_table"), Items(source_fields, "source_fields"),
                      Items(dest_fields, "dest_fields"), limit_records)
            ? 1
            : 0);
  });
}

// ---- Server-side jobs -----------------------------------------------------------------

int kdx_ExternalDataInit(const char* data_name, const char* alias, const char* login,
                         const char* password, const char* data_request, int32_t* id) {
  return Guard([&] {
    Put(id, kdx::ExternalDataInit(Text(data_name, "data_name"), Text(alias, "alias"),
                                  Text(login, "login"), Text(password, "password"),
                                  Text(data_request, "data_request")));
  });
}

int kdx_ExternalDataStatus(int32_t id, int32_t* status, char** message) {
  Clear(message);
  return Guard([&] {
    kdx::WideString text;
    int32_t s = kdx::ExternalDataStatus(id, text);
    if (message) *message = Dup(kdx::base::Utf16ToUtf8(text));
    Put(status, s);
  });
}

int kdx_ExternalDataCancel(int32_t id) {
  return Guard([&] { kdx::ExternalDataCancel(id); });
}

int kdx_BespokeDataInit(const char* class_name, const char* alias, const char* data_name,
                        const char* connection_string, const char* data_request, int32_t* id) {
  return Guard([&] {
    Put(id, kdx::BespokeDataInit(
                Text(class_name, "class_name"), Text(alias, "alias"), Text(data_name, "data_name"),
                Text(connection_string, "connection_string"), Text(data_request, "data_request")));
  });
}

int kdx_BespokeDataStatus(int32_t id, int32_t* status, char** message) {
  Clear(message);
  return Guard([&] {
    kdx::WideString text;
    int32_t s = kdx::BespokeDataStatus(id, text);
    if (message) *message = Dup(kdx::base::Utf16ToUtf8(text));
    Put(status, s);
  });
}

int kdx_BespokeDataCancel(int32_t id) {
  return Guard([&] { kdx::BespokeDataCancel(id); });
}

}  // extern "C"

// For the C ABI's other source files (c_abi_transaction.cc): the same guard, error state and
// handles.
namespace kdx::exports {
int CGuard(const std::function<void()>& work) noexcept { return Guard(work); }
void CFail(int code, const char* message) noexcept { Fail(code, message); }
[[noreturn]] void CNullArgument(const char* name) {
  throw ArgumentError{std::string("Argument '") + name + "' is NULL"};
}
kdx::ClientDataSet* CDataset(kdx_dataset* dataset) { return dataset ? &dataset->dataset : nullptr; }
}  // namespace kdx::exports
