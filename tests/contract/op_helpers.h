// Helpers for table-driven tests of the 28 operations: sample values per contract type,
// encoding a value for comparison, and calling any operation of an IKDXDataservice with
// a vector of values (one per parameter, in the table's order).
#ifndef KDX_TESTS_CONTRACT_OP_HELPERS_H_
#define KDX_TESTS_CONTRACT_OP_HELPERS_H_

#include <functional>
#include <string>
#include <vector>

#include "contract/KDXDataServerLib_Intf.h"
#include "kdx/exception.h"

namespace kdx::contract::testing {

// The wire encoding of a value: equal encodings mean equal values, null and empty apart.
inline std::string Encode(CT type, const AnyValue& v) {
  std::string out;
  wire::Writer w(out);
  WriteAny(w, type, v);
  return out;
}

inline AnyValue Clone(CT type, const AnyValue& v) {
  std::string bytes = Encode(type, v);
  wire::Reader r(bytes);
  return ReadAny(r, type, "clone");
}

// A value of `type` that differs by `seed`, so that values swapped in order show.
inline AnyValue Sample(CT type, int seed) {
  const std::string s = std::to_string(seed);
  switch (type) {
    case CT::None:
      return std::monostate{};
    case CT::String:
      return "text-" + s + std::string("\0\xE9", 2);
    case CT::WideString:
      return std::u16string(u"wide \u00e9\u4e2d ") + std::u16string(s.begin(), s.end());
    case CT::Integer:
      return int32_t{-1000 - seed};
    case CT::Boolean:
      return seed % 2 == 0;
    case CT::Variant:
      return kdx::Variant("ref-" + s);
    case CT::Binary:
      return wire::Binary(std::string("\0\1\xFF", 3) + s);
    case CT::TDAStringArray: {
      auto a = TDAStringArray::From({"first-" + s, "", "third"});
      return a;
    }
    case CT::kdxQueryFuncs: {
      auto q = std::make_unique<kdxQueryFuncs>();
      q->AuthorityName = "authority-" + s;
      q->AuthorityID = 7 + seed;
      q->IntDBType = 3;
      q->Definitions().Add("def1=" + s);
      q->Definitions().Add("def2");
      return q;
    }
    case CT::BlobPointerArray: {
      auto a = std::make_unique<BlobPointerArray>();
      a->Add(seed);
      a->Add(-1);
      return a;
    }
    case CT::VariantArray:
      return std::vector<kdx::Variant>{kdx::Variant(int64_t{seed}), kdx::Variant("p-" + s),
                                       kdx::Variant::Null()};
  }
  return std::monostate{};
}

// The empty value of a type, as an output parameter starts.
inline AnyValue Empty(CT type) {
  switch (type) {
    case CT::String:
      return std::string();
    case CT::WideString:
      return std::u16string();
    case CT::Integer:
      return int32_t{0};
    case CT::Boolean:
      return false;
    case CT::Variant:
      return kdx::Variant();
    case CT::Binary:
      return wire::Binary();
    case CT::TDAStringArray:
      return std::unique_ptr<TDAStringArray>();
    case CT::kdxQueryFuncs:
      return std::unique_ptr<kdxQueryFuncs>();
    case CT::BlobPointerArray:
      return std::unique_ptr<BlobPointerArray>();
    case CT::VariantArray:
      return std::vector<kdx::Variant>();
    case CT::None:
      break;
  }
  return std::monostate{};
}

inline size_t ParamIndex(const OperationInfo& op, std::string_view name) {
  for (size_t i = 0; i < op.params.size(); ++i)
    if (op.params[i].name == name) return i;
  throw Exception("no parameter " + std::string(name));
}

template <Dir D, CT T>
struct ArgFrom {
  static Arg<D, T> Get(std::vector<AnyValue>& args, size_t i) {
    return Traits<T>::View(std::get<static_cast<size_t>(T)>(args[i]));
  }
};
template <CT T>
struct ArgFrom<Dir::Out, T> {
  static Result<T>& Get(std::vector<AnyValue>& args, size_t i) {
    return std::get<static_cast<size_t>(T)>(args[i]);
  }
};

template <CT R, typename F>
AnyValue Wrap(F&& call) {
  if constexpr (R == CT::None) {
    call();
    return std::monostate{};
  } else {
    return AnyValue(call());
  }
}

// Calls `op` on `svc` with args[i] for parameter i (out parameters are written back into
// args) and returns the result (monostate for a procedure).
inline AnyValue Invoke(IKDXDataservice& svc, const OperationInfo& op, std::vector<AnyValue>& args) {
#define KDX_TEST_ARG(d, t, n) ArgFrom<Dir::d, CT::t>::Get(args, ParamIndex(op, #n))
#define KDX_TEST_CASE(no, name, r, ...) \
  case no:                              \
    return Wrap<CT::r>([&] { return svc.name(KDX_MAP(KDX_TEST_ARG, __VA_ARGS__)); });
  switch (op.number) { KDX_DATASERVICE_OPERATIONS(KDX_TEST_CASE) }
#undef KDX_TEST_CASE
#undef KDX_TEST_ARG
  throw Exception("no operation " + std::to_string(op.number));
}

// A service that records every call's input values and answers with preset values.
class RecordingService : public IKDXDataservice {
 public:
  std::string last_operation;
  std::vector<std::string> inputs;  // Encode() of each input value, in table order
  AnyValue result;                  // what the next call returns
  std::vector<AnyValue> outputs;    // indexed by parameter; used for out parameters
  std::function<void()> before;     // runs first in every call, e.g. to throw
  int calls = 0;

#define KDX_TEST_REC(d, t, n) Record<Dir::d, CT::t>(op, #n, n)
#define KDX_TEST_OP(no, name, r, ...)                                 \
  Result<CT::r> name(KDX_MAP(KDX_PARAM_DECL, __VA_ARGS__)) override { \
    const OperationInfo& op = kOperations[no - 1];                    \
    Begin(op);                                                        \
    (void)op;                                                         \
    __VA_OPT__(KDX_MAP(KDX_TEST_REC, __VA_ARGS__);)                   \
    return Answer<CT::r>();                                           \
  }
  KDX_DATASERVICE_OPERATIONS(KDX_TEST_OP)
#undef KDX_TEST_OP
#undef KDX_TEST_REC

 private:
  void Begin(const OperationInfo& op) {
    ++calls;
    last_operation = op.name;
    inputs.clear();
    if (before) before();
  }
  template <Dir D, CT T, typename V>
  void Record(const OperationInfo& op, std::string_view name, V&& value) {
    if constexpr (D == Dir::In) {
      std::string out;
      wire::Writer w(out);
      Traits<T>::Write(w, value);
      inputs.push_back(out);
    } else {
      AnyValue copy = Clone(T, outputs.at(ParamIndex(op, name)));
      value = std::move(std::get<static_cast<size_t>(T)>(copy));
    }
  }
  template <CT R>
  Result<R> Answer() {
    if constexpr (R != CT::None) {
      AnyValue copy = Clone(R, result);
      return std::move(std::get<static_cast<size_t>(R)>(copy));
    }
  }
};

}  // namespace kdx::contract::testing

#endif  // KDX_TESTS_CONTRACT_OP_HELPERS_H_
