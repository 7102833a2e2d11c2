// The C ABI's private parts, shared by the files that define kdx_ functions: the handles
// behind the opaque types of kdx/kdx.h, the per-thread error state and Guard(). Not
// installed.
#ifndef KDX_EXPORTS_C_ABI_INTERNAL_H_
#define KDX_EXPORTS_C_ABI_INTERNAL_H_

#include <string>

#include "kdx/KDXServiceIF.h"
#include "kdx/kdx.h"

struct kdx_dataset {
  kdx::ClientDataSet owned;
  // The dataset the accessors read: `owned`, or a batch that kdx_read_rows lends.
  kdx::ClientDataSet* view = &owned;
  kdx::ClientDataSet& Get() { return *view; }
  const kdx::ClientDataSet& Get() const { return *view; }
};

struct kdx_string_list {
  kdx::StringList items;
};

struct kdx_variant {
  kdx::Variant value;
  std::string text;  // the last text handed out by kdx_variant_text
};

struct kdx_params {
  kdx::Params values;
};

struct kdx_session {
  kdx::Session session;
};

namespace kdx::cabi {

// What the kdx_last_* functions read: this thread's last failure ("" and 0 after success).
struct ErrorState {
  int code = KDX_OK;
  int http_status = 0;
  std::string message;
  std::string error_class;
  std::string cause_class;
  std::string cause;
  std::string server_class;
  std::string sql_state;
  void Clear() noexcept;
};

// This thread's state (created on first use).
ErrorState& Error();

// A failure of the C ABI's own checks (a NULL argument, a value that does not parse).
struct ArgumentError {
  std::string message;
};

// Records the exception in flight (called inside a catch block) and answers its code.
int FailWithCurrentException() noexcept;

// Runs `work` with this thread's error state cleared; answers KDX_OK, or the code of what
// it threw (recorded for the kdx_last_* readers).
template <typename F>
int Guard(F&& work) noexcept {
  Error().Clear();
  try {
    work();
    return KDX_OK;
  } catch (...) {
    return FailWithCurrentException();
  }
}

// A required handle; NULL is an argument error naming the parameter.
template <typename T>
T& Required(T* handle, const char* name) {
  if (!handle) throw ArgumentError{std::string("Argument '") + name + "' is NULL"};
  return *handle;
}

// The values of a required parameter list; NULL is an argument error.
inline const kdx::Params& ParamsOf(const kdx_params* params) {
  return Required(params, "params").values;
}

}  // namespace kdx::cabi

#endif  // KDX_EXPORTS_C_ABI_INTERNAL_H_
