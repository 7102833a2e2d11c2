// The C ABI (kdx/kdx.h) over kdx::Session and the C++ functions of kdx/KDXServiceIF.h.
//
// Every entry point runs its work inside Guard() (exports/c_abi_internal.h), which clears the
// calling thread's error state, turns each exception class into its own kdx_status code
// and keeps the exception's exact text and cause for the kdx_last_* readers. No exception
// leaves an extern "C" function.
//
// Each operation is written once, on a session: KDX_OPERATION defines its body and from it
// both exported forms, kdx_NAME on the library-wide session and kdx_session_NAME on the
// host's kdx_session.
#include "kdx/kdx.h"

#include <pthread.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/utf.h"
#include "exports/c_abi_internal.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"
#include "kdx/row_reader.h"

#ifndef KDX_VERSION_TEXT
// Used only when the build passes no KDX_VERSION_TEXT of its own. It must stay a string literal,
// because kdx_version hands out its address.
#define KDX_VERSION_TEXT "1.0.0"
#endif

namespace kdx::cabi {
namespace {

// kdx_dataset_field_type and kdx_variant_type_of cast the C++ enumerators straight to int, so both
// sides must number them alike. These lines pin two values of each enum; an enumerator inserted
// ahead of a pinned one on one side alone would shift it and stop the build.
static_assert(static_cast<int>(kdx::FieldType::Decimal) == KDX_FIELD_DECIMAL);
static_assert(static_cast<int>(kdx::FieldType::Blob) == KDX_FIELD_BLOB);
static_assert(static_cast<int>(kdx::VariantType::Decimal) == KDX_VARIANT_DECIMAL);
static_assert(static_cast<int>(kdx::VariantType::String) == KDX_VARIANT_STRING);

// The per-thread error state. A C++ thread_local with a destructor would keep the library
// loaded after dlclose() (glibc pins a library while threads hold such objects), so the
// state lives under a POSIX thread key instead: freed when its thread ends, and the key
// deleted when the library is unloaded.
class ErrorSlot {
 public:
  // The callback given to the key runs when a thread ends with a non-null state and deletes that
  // state. If no key can be created, ok_ stays false and Get() falls back to its static state.
  ErrorSlot() {
    ok_ = pthread_key_create(&key_, [](void* p) { delete static_cast<ErrorState*>(p); }) == 0;
  }
  // Without a key there is nothing to look up or delete, and key_ holds no usable value, hence the
  // early return.
  ~ErrorSlot() {
    if (!ok_) return;
    // The unloading thread's state is freed here; other threads' states, if any remain,
    // are left behind with the key.
    delete static_cast<ErrorState*>(pthread_getspecific(key_));
    // Deleting a POSIX key runs no destructor callbacks, which is why this thread's state is freed
    // by hand just before. Once the key is gone, a thread that ends later no longer calls back
    // into code that may be unloaded.
    pthread_key_delete(key_);
  }
  // A copy would hold the same key, and two destructors would then free the same state and delete
  // the key twice.
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;

  // Creates the state on a thread's first use and returns the same object from then on. The
  // pointers given out by the kdx_last_* readers depend on that fixed address.
  ErrorState& Get() {
    if (ok_) {
      if (auto* s = static_cast<ErrorState*>(pthread_getspecific(key_))) return *s;
      // The nothrow form matters because FailWithCurrentException is noexcept and may be running
      // for a std::bad_alloc; a second throw here would end the process.
      auto* s = new (std::nothrow) ErrorState();
      if (s && pthread_setspecific(key_, s) == 0) return *s;
      // Reached with s null when the allocation failed, or with a state the key did not accept.
      // Deleting null does nothing, so both cases share the line.
      delete s;
    }
    // Out of memory, or no key: one shared state, good enough to carry the failure.
    static ErrorState fallback;
    return fallback;
  }
  // The state of this thread, or null when it has none yet.
  const ErrorState* Peek() const {
    // Allocates nothing, so asking for the last error on a thread that has no state does not
    // create one.
    return ok_ ? static_cast<const ErrorState*>(pthread_getspecific(key_)) : nullptr;
  }

 private:
  pthread_key_t key_{};
  // Tells whether key_ may be used at all; every use of the key is made after this flag has been
  // tested.
  bool ok_ = false;
};

// One key serves all threads of the library. It is created when the library's statics are
// initialised and deleted when they are destroyed.
ErrorSlot g_error_slot;

// Copies what the failure says into the state; a copy that runs out of memory leaves the
// texts empty (the code still tells the class).
void Set(ErrorState& e, int code, const char* error_class, const char* message,
         const std::string* cause_class = nullptr, const std::string* cause = nullptr,
         int http_status = 0, const std::string* server_class = nullptr,
         const std::string* sql_state = nullptr) noexcept {
  // The two numbers go first because assigning them cannot throw, unlike the string copies that
  // follow.
  e.code = code;
  e.http_status = http_status;
  try {
    e.error_class = error_class;
    e.message = message;
    // A failure without a cause of its own is reported as its own cause. A FileException, for
    // example, gives "FileException" as both classes and the same text as message and cause, so a
    // host can read the cause without a special case.
    e.cause_class = cause_class ? *cause_class : e.error_class;
    e.cause = cause ? *cause : e.message;
    // A null pointer leaves the field as it was, so this relies on the state having been cleared
    // at the start of the entry point. Otherwise the server class of an earlier failure would show
    // up beside a later one.
    if (server_class) e.server_class = *server_class;
    if (sql_state) e.sql_state = *sql_state;
  } catch (...) {
    // Drops the texts copied so far, so that no half-filled state remains. Clear() also resets
    // code and http_status, and only the code is put back: a transport failure with HTTP status
    // 503 then keeps KDX_ERROR_TRANSPORT but reports status 0.
    e.Clear();
    e.code = code;
  }
}

}  // namespace

ErrorState& Error() { return g_error_slot.Get(); }

// The kdx_last_* readers return pointers into these strings, so clearing them ends the life of
// texts handed out earlier. A host has to copy a message before its next guarded call on the same
// thread.
void ErrorState::Clear() noexcept {
  code = KDX_OK;
  http_status = 0;
  message.clear();
  error_class.clear();
  cause_class.clear();
  cause.clear();
  server_class.clear();
  sql_state.clear();
}

// Must be called from inside a catch handler: it rethrows the exception in flight to find its
// class, and a bare throw with no active exception terminates the process. The first matching
// handler wins, so the specific classes have to stay above kdx::Exception, and std::bad_alloc
// above its base std::exception. A new exception class needs its handler ahead of the general
// ones.
int FailWithCurrentException() noexcept {
  ErrorState& e = Error();
  try {
    throw;
  } catch (const ArgumentError& a) {
    Set(e, KDX_ERROR_ARGUMENT, "ArgumentError", a.message.c_str());
  } catch (const kdx::ConnectionException& x) {
    // Shares the code KDX_ERROR with plain kdx::Exception, so a host tells the two apart by
    // kdx_last_error_class. It is the one class here that passes on a separate cause, the failure
    // that kept the connection from being made.
    Set(e, KDX_ERROR, "ConnectionException", x.what(), &x.CauseClass(), &x.CauseText(),
        x.HttpStatus());
  } catch (const kdx::CancelledException& x) {
    Set(e, KDX_ERROR_CANCELLED, "CancelledException", x.what());
  } catch (const kdx::ServerException& x) {
    // The two nulls keep the default cause and the 0 means no HTTP status; only this branch fills
    // the server's class name and the SQL state.
    Set(e, KDX_ERROR_SERVER, "ServerException", x.what(), nullptr, nullptr, 0, &x.ClassName(),
        &x.SqlState());
  } catch (const kdx::TransportException& x) {
    Set(e, KDX_ERROR_TRANSPORT, "TransportException", x.what(), nullptr, nullptr, x.HttpStatus());
  } catch (const kdx::FileException& x) {
    Set(e, KDX_ERROR_FILE, "FileException", x.what());
  } catch (const kdx::DecodeException& x) {
    Set(e, KDX_ERROR_DECODE, "DecodeException", x.what());
  } catch (const kdx::Exception& x) {
    // Takes the library exceptions that no handler above has matched, so they still arrive with
    // their text under the general code.
    Set(e, KDX_ERROR, "Exception", x.what());
  } catch (const std::bad_alloc&) {
    // The texts are literals, but storing them may need memory too. If that fails, Set() leaves
    // them empty and the host still gets KDX_ERROR_MEMORY.
    Set(e, KDX_ERROR_MEMORY, "std::bad_alloc", "Out of memory");
  } catch (const std::exception& x) {
    Set(e, KDX_ERROR_INTERNAL, "std::exception", x.what());
  } catch (...) {
    // The type is unknown here, so the class stays empty, and with it the cause class; message and
    // cause both read "Unknown error".
    Set(e, KDX_ERROR_INTERNAL, "", "Unknown error");
  }
  // Returns the stored code, so that the status the host receives and kdx_last_error_code agree.
  return e.code;
}

namespace {

// A required text argument; NULL is an argument error naming the parameter.
std::string Text(const char* text, const char* name) {
  // Building a std::string from NULL is undefined, so the test has to come first. An empty string
  // passes: a host with nothing to say for a parameter sends "" and not NULL. The result is a copy
  // that ends at the first NUL byte.
  if (!text) throw ArgumentError{std::string("Argument '") + name + "' is NULL"};
  return text;
}

// Lends the host's own list without copying it, so the list must stay alive and unchanged until
// the operation returns. NULL is refused, while an empty list is accepted.
const kdx::StringList& Items(const kdx_string_list* list, const char* name) {
  return Required(list, name).items;
}

// Makes an output optional: a host that passes NULL simply does not get the value. T is deduced
// from both arguments and they must agree exactly, which is why callers write "? 1 : 0"; a bool
// beside an int* would not compile.
template <typename T>
void Put(T* out, T value) {
  if (out) *out = value;
}

// A malloc'ed, NUL-terminated copy for the caller (released with kdx_string_free).
char* Dup(const std::string& text) {
  // Uses malloc because kdx_string_free releases with free. The extra byte holds the terminator:
  // "abc" takes 4 bytes. NUL bytes inside the text are copied too, so a host that may meet them
  // needs the length as well.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Run ahead of Guard() by the operations that return a char*, so the host finds NULL there after
// any failure, a bad argument included, and can pass it to kdx_string_free regardless.
void Clear(char** out) {
  if (out) *out = nullptr;
}

// ---- Settings by name ------------------------------------------------------------------

using kdx::TransportSettings;

// Matches exactly and by case: "true" and "1" are taken, "True", "yes" and an empty text are not.
// On refusal out keeps its value.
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

// Accepts any text, the empty one included. Taking the member as a template argument makes each
// setter a plain function, whose address fits the table below.
template <auto Member>
bool SetText(TransportSettings& s, std::string_view v) {
  s.*Member = std::string(v);
  return true;
}

// The field's own type sets the range, so a number too large for it is refused rather than
// wrapped.
template <auto Member>
bool SetNumber(TransportSettings& s, std::string_view v) {
  auto& out = s.*Member;
  const char* end = v.data() + v.size();
  // The whole text must be consumed: "30000" is taken, while "30s" stops at the s and is refused,
  // as are " 5" and "+5", since from_chars skips no blanks and takes no plus sign. "30s" has
  // already put 30 into the field by then, so a setter must work on a copy that is dropped on
  // failure, as kdx_set_initial_setting does.
  auto [p, ec] = std::from_chars(v.data(), end, out);
  return ec == std::errc() && p == end && !v.empty();
}

template <auto Member>
bool SetBool(TransportSettings& s, std::string_view v) {
  return ParseBool(v, s.*Member);
}

// Names are matched exactly, so "AES256GCM" is refused and the cipher stays as it was. A new
// kdx::Cipher value cannot be chosen from C until it has a branch here.
bool SetCipher(TransportSettings& s, std::string_view v) {
  if (v == "blowfish") {
    s.cipher = kdx::Cipher::Blowfish;
  } else if (v == "aes256gcm") {
    s.cipher = kdx::Cipher::Aes256Gcm;
  } else {
    return false;
  }
  return true;
}

// Pairs a name with its setter, which returns false when it refuses the text. A plain function
// pointer, and not std::function, lets the table be constexpr.
struct SettingName {
  const char* name;
  bool (*set)(TransportSettings&, std::string_view);
};

// Every field of kdx::TransportSettings, by its name, in the struct's order.
constexpr SettingName kSettingNames[] = {
    {"target_url", &SetText<&TransportSettings::target_url>},
    {"user_agent", &SetText<&TransportSettings::user_agent>},
    {"timeout_ms", &SetNumber<&TransportSettings::timeout_ms>},
    {"key_text", &SetText<&TransportSettings::key_text>},
    {"key_number", &SetNumber<&TransportSettings::key_number>},
    {"use_compression", &SetBool<&TransportSettings::use_compression>},
    {"min_size_for_compression", &SetNumber<&TransportSettings::min_size_for_compression>},
    {"keep_connection", &SetBool<&TransportSettings::keep_connection>},
    {"verify_tls", &SetBool<&TransportSettings::verify_tls>},
    {"tls_ca_file", &SetText<&TransportSettings::tls_ca_file>},
    {"max_answer_size", &SetNumber<&TransportSettings::max_answer_size>},
    {"cipher", &SetCipher},
    {"stream_answers", &SetBool<&TransportSettings::stream_answers>},
};

// The number of fields of an aggregate: the most initializers `T{...}` takes. AnyField
// converts to a reference of any type and is never evaluated.
struct AnyField {
  // A declaration is enough, as it is used only inside a requires-expression.
  template <typename T>
  operator T&() const;
};

// Tries one more initializer per step until the braces no longer compile. For a struct of two
// fields, T{a} and T{a, b} are accepted and a third is not, so the recursion ends with two Fields
// and returns 2. The requires test turns the failed attempt into false instead of a build error.
template <typename T, typename... Fields>
constexpr std::size_t FieldCount() {
  if constexpr (requires { T{Fields{}..., AnyField{}}; })
    return FieldCount<T, Fields..., AnyField>();
  else
    return sizeof...(Fields);
}

// Counting initializers gives the number of fields only for an aggregate; with a constructor it
// would measure that constructor's parameters.
static_assert(std::is_aggregate_v<TransportSettings>);
// Compares counts only, 13 rows against the fields of the struct. That each row's name and member
// belong together still has to be checked by eye.
static_assert(FieldCount<TransportSettings>() == std::size(kSettingNames),
              "a field of kdx::TransportSettings has no name in kSettingNames (or the reverse): "
              "kdx_set_initial_setting and kdx/kdx.h must learn it");

// ---- Sessions --------------------------------------------------------------------------

// The session an operation acts on: the library-wide one (kdx_NAME) or the host's
// (kdx_session_NAME, which refuses a NULL handle).
struct SessionRef {
  kdx_session* handle = nullptr;
  // Kept apart from the handle so that a NULL passed to kdx_session_NAME is recognised as a
  // mistake. With the handle alone, such a call would silently act on the library-wide session.
  bool hosts = false;
};

// Throws for a NULL host handle, so it may be called only inside Guard().
kdx::Session& S(SessionRef r) {
  if (!r.hosts) return kdx::exports::LibrarySession();
  return Required(r.handle, "session").session;
}

// The C callback of kdx_read_rows over the C++ handler: the batch is lent as a kdx_dataset
// that points at the library's dataset (no copy).
// `params` null: the statement without parameter values (kdx_read_rows).
int64_t ReadRowsOn(kdx::Session& session, const char* data_name, const char* sql,
                   const kdx::Params* params, int32_t max_rows, int32_t batch_rows,
                   int64_t batch_bytes, kdx_row_batch_fn on_batch, void* context) {
  // Checked before any request is made. The caller has resolved the session by now, so a NULL
  // session is reported ahead of a NULL callback, and both ahead of a NULL data_name or sql.
  if (!on_batch) throw ArgumentError{"Argument 'on_batch' is NULL"};
  kdx::RowReadOptions options;
  // max_rows is passed on as given, 0 included. For the two batch limits 0 means "keep the default
  // of RowReadOptions", so a host can set one and leave the other.
  options.max_rows = max_rows;
  if (batch_rows != 0) options.batch_rows = batch_rows;
  if (batch_bytes != 0) options.batch_bytes = batch_bytes;
  kdx_dataset lent;
  // The batch belongs to the reader and lent lives on this stack frame, so the host may use the
  // handle only during the callback and must neither keep nor free it. Pointing view back at owned
  // afterwards leaves no pointer to a batch that is gone.
  const auto handler = [&](kdx::ClientDataSet& batch) {
    lent.view = &batch;
    const int stop = on_batch(context, &lent);
    lent.view = &lent.owned;
    // The C callback returns 0 to go on, the C++ handler true: a result of 0 becomes true and any
    // other value false.
    return stop == 0;
  };
  const std::string name = Text(data_name, "data_name");
  const std::string text = Text(sql, "sql");
  // The pointer, not the number of values, picks the overload; an empty list still goes through
  // the one with parameters.
  if (params) return kdx::ReadRows(session, name, text, *params, handler, options);
  return kdx::ReadRows(session, name, text, handler, options);
}

// Appends the value `make` gives to a kdx_params; the list is checked first, so that a
// NULL list is the error reported even when the value is bad too.
template <typename F>
int Add(kdx_params* params, F&& make) {
  // make runs inside the guard, so what it throws becomes a status code. It also runs before
  // push_back, so a bad value leaves the list as it was.
  return Guard([&] {
    kdx::Params& values = Required(params, "params").values;
    values.push_back(make());
  });
}

}  // namespace
}  // namespace kdx::cabi

using namespace kdx::cabi;  // NOLINT: the extern "C" definitions below use its helpers

// One operation in both forms: `params` and `args` are its parameter list and the names
// in it, both in parentheses; the body that follows is the operation on `target`.
#define KDX_UNPACK(...) __VA_ARGS__
// KDX_OPERATION(TestSQL, ...) yields TestSQL_On, kdx_TestSQL and kdx_session_TestSQL. The _On
// function is declared first because both exported forms call it before its body appears. The
// inner parentheses keep the commas of a list from splitting the macro's arguments, and KDX_UNPACK
// strips them again. args must repeat the order of params: two swapped names of the same type
// still compile. An empty parameter list would leave a stray comma, so it cannot be used here.
#define KDX_OPERATION(name, params, args)                                    \
  static int name##_On(SessionRef target, KDX_UNPACK params);                \
  int kdx_##name params { return name##_On(SessionRef{}, KDX_UNPACK args); } \
  int kdx_session_##name(kdx_session* session, KDX_UNPACK params) {          \
    return name##_On(SessionRef{session, true}, KDX_UNPACK args);            \
  }                                                                          \
  static int name##_On(SessionRef target, KDX_UNPACK params)

extern "C" {

// ---- Errors and library information ----------------------------------------------------

namespace {
// The readers below go through this and not through Guard(), which would clear the very state they
// report.
const ErrorState* Peek() { return g_error_slot.Peek(); }
}  // namespace

// Gives "" and not NULL when there is nothing to report. The pointer refers to this thread's
// state: it holds until the next guarded call on the thread or the thread's end, and must not be
// freed.
const char* kdx_last_error_message(void) {
  const ErrorState* e = Peek();
  return e ? e->message.c_str() : "";
}
int kdx_last_error_code(void) {
  const ErrorState* e = Peek();
  return e ? e->code : KDX_OK;
}
// Filled only for a failure reported as a ServerException; "" after any other.
const char* kdx_last_error_server_class(void) {
  const ErrorState* e = Peek();
  return e ? e->server_class.c_str() : "";
}
// Needed beside the code where classes share one, as ConnectionException and plain Exception both
// give KDX_ERROR.
const char* kdx_last_error_class(void) {
  const ErrorState* e = Peek();
  return e ? e->error_class.c_str() : "";
}
// Differs from kdx_last_error_class only when a ConnectionException named another class as its
// cause.
const char* kdx_last_error_cause_class(void) {
  const ErrorState* e = Peek();
  return e ? e->cause_class.c_str() : "";
}
const char* kdx_last_error_cause(void) {
  const ErrorState* e = Peek();
  return e ? e->cause.c_str() : "";
}
// Carries a status only for connection and transport failures; 0 otherwise.
int kdx_last_http_status(void) {
  const ErrorState* e = Peek();
  return e ? e->http_status : 0;
}
const char* kdx_last_sql_state(void) {
  const ErrorState* e = Peek();
  return e ? e->sql_state.c_str() : "";
}
// Points at a literal inside the library, so it must not be passed to kdx_string_free.
const char* kdx_version(void) { return KDX_VERSION_TEXT; }
// For texts made by Dup(), which come from malloc; NULL is accepted, as free ignores it.
void kdx_string_free(char* text) { std::free(text); }

// Changes one field by reading all the settings, altering a local copy and storing the whole copy
// back. An unknown name or a refused value throws before the store, so the current settings stay
// as they were.
int kdx_set_initial_setting(const char* name, const char* value) {
  return Guard([&] {
    const std::string key = Text(name, "name");
    const std::string v = Text(value, "value");
    const SettingName* setting = nullptr;
    // Names are compared exactly and by case. The loop does not stop at a match, which makes no
    // difference as long as each name stands in the table once.
    for (const SettingName& s : kSettingNames)
      if (key == s.name) setting = &s;
    if (!setting) throw ArgumentError{"Unknown setting '" + key + "'"};
    kdx::TransportSettings s = kdx::InitialSettings();
    // The value itself is never repeated: it may be the key text.
    if (!setting->set(s, v)) throw ArgumentError{"Invalid value for setting '" + key + "'"};
    kdx::SetInitialSettings(s);
  });
}

// Lets a host list the names by counting up from 0 until it gets NULL. The texts are literals and
// stay valid while the library is loaded.
const char* kdx_setting_name(size_t index) {
  return index < std::size(kSettingNames) ? kSettingNames[index].name : nullptr;
}

int kdx_read_key_file(const char* path, char** key_text) {
  Clear(key_text);
  return Guard([&] {
    std::string text = kdx::ReadKeyFile(Text(path, "path"));
    // With key_text NULL the file is still read, so the call can be used just to learn whether
    // that succeeds.
    if (key_text) *key_text = Dup(text);
  });
}

// ---- Sessions -------------------------------------------------------------------------

int kdx_session_new(kdx_session** session) {
  return Guard([&] {
    // Does two things at once: refuses a NULL output pointer and empties the host's variable
    // before the allocation. If the new below throws, the host holds NULL and not an uninitialised
    // handle. The other create functions follow the same order.
    Required(session, "session") = nullptr;
    *session = new kdx_session();
  });
}

// Deleting NULL does nothing. The handle must not be used afterwards, and no call may still be
// running on it.
void kdx_session_free(kdx_session* session) { delete session; }

// NULL counts as not connected. Like the other functions without Guard(), it leaves the last error
// in place.
int kdx_session_connected(const kdx_session* session) {
  return session && session->session.Connected();
}

// Works without Guard(), so the error state of the cancelling thread is left alone, and a NULL
// session is ignored without an error.
void kdx_session_cancel(kdx_session* session) {
  if (session) session->session.Cancel();
}

void kdx_cancel(void) { kdx::Cancel(); }

// ---- String lists ---------------------------------------------------------------------

int kdx_string_list_create(kdx_string_list** list) {
  return Guard([&] {
    Required(list, "list") = nullptr;
    *list = new kdx_string_list();
  });
}

void kdx_string_list_free(kdx_string_list* list) { delete list; }

size_t kdx_string_list_count(const kdx_string_list* list) { return list ? list->items.size() : 0; }

// The text belongs to the list: appending, clearing or freeing may invalidate the pointer. An
// index past the end gives NULL, so a loop can end on that as well as on the count.
const char* kdx_string_list_at(const kdx_string_list* list, size_t index) {
  if (!list || index >= list->items.size()) return nullptr;
  return list->items[index].c_str();
}

// Stores a copy, so the host may reuse its buffer at once. The list is checked before the text,
// and a NULL text appends nothing.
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

// A NULL handle reads as an empty variant. The cast relies on the enum checks at the top of the
// file.
int kdx_variant_type_of(const kdx_variant* variant) {
  return variant ? static_cast<int>(variant->value.Type()) : KDX_VARIANT_EMPTY;
}

int kdx_variant_is_null(const kdx_variant* variant) { return !variant || variant->value.IsNull(); }

// The converted text is kept inside the variant, which is why the handle is not const. The pointer
// holds until the next call of this function on the same variant or until the variant is freed.
int kdx_variant_text(kdx_variant* variant, const char** text, size_t* length) {
  return Guard([&] {
    // Emptied before the variant is checked, so that every failure leaves NULL here. length is
    // written last and keeps its old value on failure.
    if (text) *text = nullptr;
    kdx_variant& v = Required(variant, "variant");
    v.text = v.value.ToString();
    if (text) *text = v.text.c_str();
    Put(length, v.text.size());
  });
}

// The conversion runs before Put, so a value that cannot be converted leaves the host's variable
// unchanged. With value NULL the conversion still runs and its status is still returned.
int kdx_variant_to_int64(const kdx_variant* variant, int64_t* value) {
  return Guard([&] { Put(value, Required(variant, "variant").value.ToInt64()); });
}

int kdx_variant_to_double(const kdx_variant* variant, double* value) {
  return Guard([&] { Put(value, Required(variant, "variant").value.ToDouble()); });
}

int kdx_variant_to_bool(const kdx_variant* variant, int* value) {
  return Guard([&] { Put(value, Required(variant, "variant").value.ToBool() ? 1 : 0); });
}

// ---- Typed parameter values -----------------------------------------------------------

int kdx_params_new(kdx_params** params) {
  return Guard([&] {
    Required(params, "params") = nullptr;
    *params = new kdx_params();
  });
}

void kdx_params_free(kdx_params* params) { delete params; }

// NULL counts as an empty list here and in the clear function below, without an error.
size_t kdx_params_count(const kdx_params* params) { return params ? params->values.size() : 0; }

void kdx_params_clear(kdx_params* params) {
  if (params) params->values.clear();
}

int kdx_params_add_null(kdx_params* params) {
  return Add(params, [] { return kdx::Variant::Null(); });
}

// The comparison makes a bool, so any nonzero int is stored as true; passing the int itself would
// build the Variant from a number.
int kdx_params_add_bool(kdx_params* params, int value) {
  return Add(params, [&] { return kdx::Variant(value != 0); });
}

int kdx_params_add_int64(kdx_params* params, int64_t value) {
  return Add(params, [&] { return kdx::Variant(value); });
}

int kdx_params_add_double(kdx_params* params, double value) {
  return Add(params, [&] { return kdx::Variant(value); });
}

// The text ends at its first NUL byte. Data that may contain such bytes has to go through
// kdx_params_add_bytes.
int kdx_params_add_text(kdx_params* params, const char* text) {
  return Add(params, [&] { return kdx::Variant(Text(text, "text")); });
}

// NULL with length 0 adds an empty byte value, which is not the same as kdx_params_add_null. NULL
// with length 4 is an argument error, and a real pointer with length 4 copies exactly 4 bytes,
// NULs included.
int kdx_params_add_bytes(kdx_params* params, const void* data, size_t length) {
  return Add(params, [&] {
    if (!data && length != 0) throw ArgumentError{"Argument 'data' is NULL"};
    // The choice on length keeps a NULL pointer away from the std::string constructor.
    return kdx::Variant::Bytes(length ? std::string(static_cast<const char*>(data), length)
                                      : std::string());
  });
}

int kdx_params_add_datetime(kdx_params* params, int64_t micros_since_epoch) {
  return Add(params, [&] { return kdx::Variant::DateTime(micros_since_epoch); });
}

// Taken as text so that the digits do not pass through a binary double, which cannot hold a value
// such as 0.1 exactly.
int kdx_params_add_decimal(kdx_params* params, const char* text) {
  return Add(params, [&] { return kdx::Variant::Decimal(Text(text, "text")); });
}

// The lambda returns by value, so the list holds its own copy and the host may change or free the
// variant afterwards.
int kdx_params_add_variant(kdx_params* params, const kdx_variant* value) {
  return Add(params, [&] { return Required(value, "value").value; });
}

// ---- Datasets -------------------------------------------------------------------------

int kdx_dataset_create(kdx_dataset** dataset) {
  return Guard([&] {
    Required(dataset, "dataset") = nullptr;
    *dataset = new kdx_dataset();
  });
}

// Only for handles from kdx_dataset_create. The one lent to a row callback is not on the heap and
// must not be passed here.
void kdx_dataset_free(kdx_dataset* dataset) { delete dataset; }

int kdx_dataset_active(const kdx_dataset* dataset) { return dataset && dataset->Get().Active(); }

int32_t kdx_dataset_field_count(const kdx_dataset* dataset) {
  return dataset ? dataset->Get().FieldCount() : 0;
}

namespace {
// Turns a NULL dataset or an index outside 0 to FieldCount() - 1 into null, so each accessor below
// needs one test only. With 3 fields, -1 and 3 are refused.
const kdx::FieldDef* FieldAt(const kdx_dataset* dataset, int32_t index) {
  if (!dataset || index < 0 || index >= dataset->Get().FieldCount()) return nullptr;
  return &dataset->Get().FieldDefAt(index);
}
}  // namespace

// The name is owned by the dataset's field definition; copy it before the dataset is filled again
// or freed.
const char* kdx_dataset_field_name(const kdx_dataset* dataset, int32_t index) {
  const kdx::FieldDef* f = FieldAt(dataset, index);
  return f ? f->name.c_str() : nullptr;
}

// -1 stands for "no such field", which a host must test before it treats the result as a field
// type.
int kdx_dataset_field_type(const kdx_dataset* dataset, int32_t index) {
  const kdx::FieldDef* f = FieldAt(dataset, index);
  return f ? static_cast<int>(f->type) : -1;
}

int32_t kdx_dataset_field_size(const kdx_dataset* dataset, int32_t index) {
  const kdx::FieldDef* f = FieldAt(dataset, index);
  return f ? f->size : -1;
}

// This function has no Guard(), so the catch keeps exceptions from crossing the C boundary. A
// failed lookup gives -1 and leaves the last error unchanged.
int32_t kdx_dataset_field_index(const kdx_dataset* dataset, const char* name) {
  if (!dataset || !name) return -1;
  try {
    return dataset->Get().FieldIndex(name);
  } catch (...) {
    return -1;
  }
}

int64_t kdx_dataset_record_count(const kdx_dataset* dataset) {
  return dataset ? dataset->Get().RecordCount() : 0;
}

void kdx_dataset_first(kdx_dataset* dataset) {
  if (dataset) dataset->Get().First();
}

void kdx_dataset_next(kdx_dataset* dataset) {
  if (dataset) dataset->Get().Next();
}

// NULL counts as being at the end, so a loop of the form "while not eof" stops at once instead of
// running on with kdx_dataset_next doing nothing.
int kdx_dataset_eof(const kdx_dataset* dataset) { return !dataset || dataset->Get().Eof(); }

int64_t kdx_dataset_recno(const kdx_dataset* dataset) {
  return dataset ? dataset->Get().RecNo() : -1;
}

// Guarded, unlike first and next, so an exception from MoveTo reaches the host as a status code.
int kdx_dataset_move_to(kdx_dataset* dataset, int64_t record) {
  return Guard([&] { Required(dataset, "dataset").Get().MoveTo(record); });
}

// Overwrites whatever the variant held. A text fetched earlier with kdx_variant_text is a separate
// copy and still shows the old value until that function is called again.
int kdx_dataset_value(const kdx_dataset* dataset, int32_t index, kdx_variant* value) {
  return Guard([&] {
    kdx_variant& out = Required(value, "value");
    out.value = Required(dataset, "dataset").Get().Value(index);
  });
}

// ---- Session --------------------------------------------------------------------------

KDX_OPERATION(Connect, (const char* target_url, int* connected), (target_url, connected)) {
  // A false result and a failure travel separately: false is a finished call with 0 in *connected,
  // whereas an exception becomes the status code and leaves *connected unwritten. The other
  // operations with a yes-or-no output work the same way.
  return Guard([&] { Put(connected, S(target).Connect(Text(target_url, "target_url")) ? 1 : 0); });
}

// Written out by hand in both forms because KDX_OPERATION needs at least one parameter.
int kdx_Disconnect(void) {
  return Guard([] { kdx::Disconnect(); });
}

int kdx_session_Disconnect(kdx_session* session) {
  return Guard([&] { S(SessionRef{session, true}).Disconnect(); });
}

// ---- Dataset retrieval ----------------------------------------------------------------

KDX_OPERATION(GetDataset,
              (const char* data_name, const char* sql, kdx_dataset* dataset, int* has_rows),
              (data_name, sql, dataset, has_rows)) {
  return Guard([&] {
    // Checked before the session and the texts, so a NULL dataset is refused before any request.
    // When both texts are NULL, C++ does not fix which argument is evaluated first, so the message
    // may name either.
    kdx::ClientDataSet& ds = Required(dataset, "dataset").Get();
    Put(has_rows, S(target).GetDataset(Text(data_name, "data_name"), Text(sql, "sql"), ds) ? 1 : 0);
  });
}

KDX_OPERATION(GetLimitedDataset,
              (const char* data_name, const char* sql, kdx_dataset* dataset, int32_t max_rows,
               int* has_rows),
              (data_name, sql, dataset, max_rows, has_rows)) {
  return Guard([&] {
    kdx::ClientDataSet& ds = Required(dataset, "dataset").Get();
    Put(has_rows,
        S(target).GetLimitedDataset(Text(data_name, "data_name"), Text(sql, "sql"), ds, max_rows)
            ? 1
            : 0);
  });
}

KDX_OPERATION(GetDatasetEx,
              (const char* data_name, const char* sql, const char* authority_name,
               int32_t authority_id, int32_t db_type, const kdx_string_list* definitions,
               kdx_dataset* dataset, int* has_rows),
              (data_name, sql, authority_name, authority_id, db_type, definitions, dataset,
               has_rows)) {
  // None of the texts nor the definitions may be NULL; a host without definitions passes an empty
  // list. The numbers go through unchecked.
  return Guard([&] {
    kdx::ClientDataSet& ds = Required(dataset, "dataset").Get();
    Put(has_rows, S(target).GetDatasetEx(Text(data_name, "data_name"), Text(sql, "sql"),
                                         Text(authority_name, "authority_name"), authority_id,
                                         db_type, Items(definitions, "definitions"), ds)
                      ? 1
                      : 0);
  });
}

KDX_OPERATION(GetDatasetParams,
              (const char* data_name, const char* sql, const kdx_params* params,
               kdx_dataset* dataset, int* has_rows),
              (data_name, sql, params, dataset, has_rows)) {
  return Guard([&] {
    // Session, parameters and dataset are resolved in separate statements, which fixes the order
    // in which a bad one is reported and keeps all three checks ahead of the request.
    kdx::Session& session = S(target);
    const kdx::Params& values = ParamsOf(params);
    kdx::ClientDataSet& ds = Required(dataset, "dataset").Get();
    Put(has_rows,
        session.GetDataset(Text(data_name, "data_name"), Text(sql, "sql"), values, ds) ? 1 : 0);
  });
}

// ---- SQL execution, scalars, table creation -------------------------------------------

KDX_OPERATION(ExecSQL, (const char* data_name, const char* sql, int* result),
              (data_name, sql, result)) {
  return Guard([&] {
    Put(result, S(target).ExecSQL(Text(data_name, "data_name"), Text(sql, "sql")) ? 1 : 0);
  });
}

KDX_OPERATION(ExecSQLRowCount, (const char* data_name, const char* sql, int32_t* rows),
              (data_name, sql, rows)) {
  // The count is written as it comes, without the 1-or-0 step of ExecSQL, and *rows stays
  // untouched if the statement throws.
  return Guard([&] {
    Put(rows, S(target).ExecSQLRowCount(Text(data_name, "data_name"), Text(sql, "sql")));
  });
}

KDX_OPERATION(ExecSQLRowCountParams,
              (const char* data_name, const char* sql, const kdx_params* params, int32_t* rows),
              (data_name, sql, params, rows)) {
  return Guard([&] {
    kdx::Session& session = S(target);
    // A reference to the host's values, so the list must not be changed from another thread while
    // the statement runs.
    const kdx::Params& values = ParamsOf(params);
    Put(rows, session.ExecSQLRowCount(Text(data_name, "data_name"), Text(sql, "sql"), values));
  });
}

KDX_OPERATION(ExecSQLEx,
              (const char* data_name, const char* sql, const char* insert_str,
               const char* authority_name, int32_t authority_id, int32_t db_type,
               const kdx_string_list* definitions, int* result),
              (data_name, sql, insert_str, authority_name, authority_id, db_type, definitions,
               result)) {
  return Guard([&] {
    Put(result,
        S(target).ExecSQLEx(Text(data_name, "data_name"), Text(sql, "sql"),
                            Text(insert_str, "insert_str"), Text(authority_name, "authority_name"),
                            authority_id, db_type, Items(definitions, "definitions"))
            ? 1
            : 0);
  });
}

KDX_OPERATION(TestSQL, (const char* data_name, const char* sql, int* result),
              (data_name, sql, result)) {
  return Guard([&] {
    Put(result, S(target).TestSQL(Text(data_name, "data_name"), Text(sql, "sql")) ? 1 : 0);
  });
}

KDX_OPERATION(TableExists, (const char* data_name, const char* table_name, int* result),
              (data_name, table_name, result)) {
  return Guard([&] {
    Put(result, S(target).TableExists(Text(data_name, "data_name"), Text(table_name, "table_name"))
                    ? 1
                    : 0);
  });
}

KDX_OPERATION(GetIntegerFromSQL, (const char* data_name, const char* sql, int32_t* value),
              (data_name, sql, value)) {
  return Guard([&] {
    Put(value, S(target).GetIntegerFromSQL(Text(data_name, "data_name"), Text(sql, "sql")));
  });
}

KDX_OPERATION(GetValueFromSQL, (const char* data_name, const char* sql, kdx_variant* value),
              (data_name, sql, value)) {
  return Guard([&] {
    // Unlike the plain number outputs, the variant is required, and it is checked before the
    // statement is sent. If the query throws, its old value remains.
    kdx_variant& out = Required(value, "value");
    out.value = S(target).GetValueFromSQL(Text(data_name, "data_name"), Text(sql, "sql"));
  });
}

KDX_OPERATION(MakeTable,
              (const char* data_name, const char* table_name, const char* column_defs, int* result),
              (data_name, table_name, column_defs, result)) {
  return Guard([&] {
    Put(result, S(target).MakeTable(Text(data_name, "data_name"), Text(table_name, "table_name"),
                                    Text(column_defs, "column_defs"))
                    ? 1
                    : 0);
  });
}

KDX_OPERATION(PrepareTable,
              (const char* data_name, const char* table_name, const char* column_defs, int* result),
              (data_name, table_name, column_defs, result)) {
  return Guard([&] {
    Put(result, S(target).PrepareTable(Text(data_name, "data_name"), Text(table_name, "table_name"),
                                       Text(column_defs, "column_defs"))
                    ? 1
                    : 0);
  });
}

// ---- Catalogue ------------------------------------------------------------------------

KDX_OPERATION(GetDBNames, (kdx_string_list * names), (names)) {
  // The list is the only result, so NULL is refused rather than ignored. Here the session is
  // resolved first; the three functions below check the list first.
  return Guard([&] { S(target).GetDBNames(Required(names, "names").items); });
}

KDX_OPERATION(GetTableNames, (const char* data_name, kdx_string_list* names), (data_name, names)) {
  return Guard([&] {
    kdx::StringList& list = Required(names, "names").items;
    S(target).GetTableNames(Text(data_name, "data_name"), list);
  });
}

KDX_OPERATION(GetProcedureNames, (const char* data_name, kdx_string_list* names),
              (data_name, names)) {
  return Guard([&] {
    kdx::StringList& list = Required(names, "names").items;
    S(target).GetProcedureNames(Text(data_name, "data_name"), list);
  });
}

KDX_OPERATION(GetViewNames, (const char* data_name, kdx_string_list* names), (data_name, names)) {
  return Guard([&] {
    kdx::StringList& list = Required(names, "names").items;
    S(target).GetViewNames(Text(data_name, "data_name"), list);
  });
}

KDX_OPERATION(GetMSCatalogName, (const char* data_name, char** name), (data_name, name)) {
  // Stands outside Guard() so that it runs before any check can fail.
  Clear(name);
  return Guard([&] {
    // Fetched even when name is NULL, so the host still learns from the status whether the call
    // works.
    std::string text = S(target).GetMSCatalogName(Text(data_name, "data_name"));
    if (name) *name = Dup(text);
  });
}

KDX_OPERATION(GetStoredProcText, (const char* data_name, const char* proc_name, char** text),
              (data_name, proc_name, text)) {
  Clear(text);
  return Guard([&] {
    std::string body =
        S(target).GetStoredProcText(Text(data_name, "data_name"), Text(proc_name, "proc_name"));
    if (text) *text = Dup(body);
  });
}

// ---- Large fields ---------------------------------------------------------------------

KDX_OPERATION(ReadTextBlob,
              (const char* data_name, const char* table_name, const char* ref_field,
               const char* ref_value, const char* content_field, char** content, size_t* length),
              (data_name, table_name, ref_field, ref_value, content_field, content, length)) {
  Clear(content);
  return Guard([&] {
    std::string text = S(target).ReadTextBlob(
        Text(data_name, "data_name"), Text(table_name, "table_name"), Text(ref_field, "ref_field"),
        Text(ref_value, "ref_value"), Text(content_field, "content_field"));
    // Copied before the length is written: if memory runs out here, the host gets NULL and an
    // unchanged length, not a length without a text.
    if (content) *content = Dup(text);
    // Leaves out the terminator, so "abc" gives 3. It is the only way to see the full size when
    // the field holds NUL bytes.
    Put(length, text.size());
  });
}

KDX_OPERATION(ReadTextBlobToFile,
              (const char* data_name, const char* table_name, const char* ref_field,
               const char* ref_value, const char* content_field, const char* file_name,
               int* result),
              (data_name, table_name, ref_field, ref_value, content_field, file_name, result)) {
  // Passes the path through unchanged. All names are checked while the arguments are built, so a
  // NULL among them is refused before the session member, and with it any file access, starts.
  return Guard([&] {
    Put(result, S(target).ReadTextBlobToFile(
                    Text(data_name, "data_name"), Text(table_name, "table_name"),
                    Text(ref_field, "ref_field"), Text(ref_value, "ref_value"),
                    Text(content_field, "content_field"), Text(file_name, "file_name"))
                    ? 1
                    : 0);
  });
}

KDX_OPERATION(ReadBinaryBlobToFile,
              (const char* data_name, const char* table_name, const char* ref_field,
               const char* ref_value, const char* content_field, const char* file_name,
               int* result),
              (data_name, table_name, ref_field, ref_value, content_field, file_name, result)) {
  return Guard([&] {
    Put(result, S(target).ReadBinaryBlobToFile(
                    Text(data_name, "data_name"), Text(table_name, "table_name"),
                    Text(ref_field, "ref_field"), Text(ref_value, "ref_value"),
                    Text(content_field, "content_field"), Text(file_name, "file_name"))
                    ? 1
                    : 0);
  });
}

KDX_OPERATION(WriteTextBlob,
              (const char* data_name, const char* table_name, const char* field_name1,
               const char* value1, const char* field_name2, const char* content, int* result),
              (data_name, table_name, field_name1, value1, field_name2, content, result)) {
  // The content arrives as a C string and ends at its first NUL byte; data holding such bytes must
  // be written from a file instead.
  return Guard([&] {
    Put(result,
        S(target).WriteTextBlob(Text(data_name, "data_name"), Text(table_name, "table_name"),
                                Text(field_name1, "field_name1"), Text(value1, "value1"),
                                Text(field_name2, "field_name2"), Text(content, "content"))
            ? 1
            : 0);
  });
}

KDX_OPERATION(WriteTextBlobFromFile,
              (const char* data_name, const char* table_name, const char* field_name1,
               const char* value1, const char* field_name2, const char* file_name, int* result),
              (data_name, table_name, field_name1, value1, field_name2, file_name, result)) {
  return Guard([&] {
    Put(result, S(target).WriteTextBlobFromFile(
                    Text(data_name, "data_name"), Text(table_name, "table_name"),
                    Text(field_name1, "field_name1"), Text(value1, "value1"),
                    Text(field_name2, "field_name2"), Text(file_name, "file_name"))
                    ? 1
                    : 0);
  });
}

KDX_OPERATION(WriteBinaryBlobFromFile,
              (const char* data_name, const char* table_name, const char* field_name1,
               const char* value1, const char* field_name2, const char* file_name, int* result),
              (data_name, table_name, field_name1, value1, field_name2, file_name, result)) {
  // Reaches the same client routine as the text variant; the two entry points differ in the
  // Session member they name.
  return Guard([&] {
    Put(result, S(target).WriteBinaryBlobFromFile(
                    Text(data_name, "data_name"), Text(table_name, "table_name"),
                    Text(field_name1, "field_name1"), Text(value1, "value1"),
                    Text(field_name2, "field_name2"), Text(file_name, "file_name"))
                    ? 1
                    : 0);
  });
}

// ---- Data pump ------------------------------------------------------------------------

KDX_OPERATION(PumpData,
              (const char* source_data_name, const char* dest_data_name, const char* source_sql,
               const char* dest_table, const kdx_string_list* source_fields,
               const kdx_string_list* dest_fields, int32_t limit_records, int* result),
              (source_data_name, dest_data_name, source_sql, dest_table, source_fields, dest_fields,
               limit_records, result)) {
  // Both field lists are lent, not copied, and must stay unchanged until the call returns. This
  // layer does not compare their lengths, and limit_records goes through as given.
  return Guard([&] {
    Put(result,
        S(target).PumpData(Text(source_data_name, "source_data_name"),
                           Text(dest_data_name, "dest_data_name"), Text(source_sql, "source_sql"),
                           Text(dest_table, "dest_table"), Items(source_fields, "source_fields"),
                           Items(dest_fields, "dest_fields"), limit_records)
            ? 1
            : 0);
  });
}

// ---- Server-side jobs -----------------------------------------------------------------

KDX_OPERATION(ExternalDataInit,
              (const char* data_name, const char* alias, const char* login, const char* password,
               const char* data_request, int32_t* id),
              (data_name, alias, login, password, data_request, id)) {
  // The number returned identifies the job in the status and cancel calls below, so a host that
  // passes id as NULL cannot address the job later. An error for a NULL argument names the
  // parameter only and repeats no login or password.
  return Guard([&] {
    Put(id, S(target).ExternalDataInit(Text(data_name, "data_name"), Text(alias, "alias"),
                                       Text(login, "login"), Text(password, "password"),
                                       Text(data_request, "data_request")));
  });
}

KDX_OPERATION(ExternalDataStatus, (int32_t id, int32_t* status, char** message),
              (id, status, message)) {
  Clear(message);
  return Guard([&] {
    kdx::WideString text;
    int32_t s = S(target).ExternalDataStatus(id, text);
    // The job's message arrives as UTF-16 and the C interface speaks UTF-8. Conversion and copy
    // come before the status is written, so if either throws, *status keeps its old value and
    // *message stays NULL.
    if (message) *message = Dup(kdx::base::Utf16ToUtf8(text));
    Put(status, s);
  });
}

// Even a single parameter needs its own parentheses, since KDX_UNPACK is applied to the list.
KDX_OPERATION(ExternalDataCancel, (int32_t id), (id)) {
  return Guard([&] { S(target).ExternalDataCancel(id); });
}

KDX_OPERATION(BespokeDataInit,
              (const char* class_name, const char* alias, const char* data_name,
               const char* connection_string, const char* data_request, int32_t* id),
              (class_name, alias, data_name, connection_string, data_request, id)) {
  // The id belongs with the BespokeData status and cancel calls, not with the ExternalData ones,
  // which go to other Session members.
  return Guard([&] {
    Put(id, S(target).BespokeDataInit(
                Text(class_name, "class_name"), Text(alias, "alias"), Text(data_name, "data_name"),
                Text(connection_string, "connection_string"), Text(data_request, "data_request")));
  });
}

KDX_OPERATION(BespokeDataStatus, (int32_t id, int32_t* status, char** message),
              (id, status, message)) {
  Clear(message);
  return Guard([&] {
    kdx::WideString text;
    int32_t s = S(target).BespokeDataStatus(id, text);
    // Same order as in ExternalDataStatus: the copy that can fail precedes the plain assignment
    // that cannot.
    if (message) *message = Dup(kdx::base::Utf16ToUtf8(text));
    Put(status, s);
  });
}

KDX_OPERATION(BespokeDataCancel, (int32_t id), (id)) {
  return Guard([&] { S(target).BespokeDataCancel(id); });
}

// ---- Rows in batches -------------------------------------------------------------------

KDX_OPERATION(read_rows,
              (const char* data_name, const char* sql, int32_t max_rows, int32_t batch_rows,
               int64_t batch_bytes, kdx_row_batch_fn on_batch, void* context, int64_t* rows),
              (data_name, sql, max_rows, batch_rows, batch_bytes, on_batch, context, rows)) {
  return Guard([&] {
    // The nullptr selects the read without parameter values. *rows is written only after the whole
    // read has returned, so a failure midway leaves it unchanged even though on_batch may already
    // have received rows.
    Put(rows, ReadRowsOn(S(target), data_name, sql, nullptr, max_rows, batch_rows, batch_bytes,
                         on_batch, context));
  });
}

KDX_OPERATION(read_rows_params,
              (const char* data_name, const char* sql, const kdx_params* params, int32_t max_rows,
               int32_t batch_rows, int64_t batch_bytes, kdx_row_batch_fn on_batch, void* context,
               int64_t* rows),
              (data_name, sql, params, max_rows, batch_rows, batch_bytes, on_batch, context,
               rows)) {
  return Guard([&] {
    kdx::Session& session = S(target);
    // Its address is never null, so ReadRowsOn takes the overload with parameters even when the
    // list is empty. The list is used throughout the read, so on_batch must not change or free it.
    const kdx::Params& values = ParamsOf(params);
    Put(rows, ReadRowsOn(session, data_name, sql, &values, max_rows, batch_rows, batch_bytes,
                         on_batch, context));
  });
}

}  // extern "C"
