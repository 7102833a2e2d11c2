// TDARemoteDataAdapter: the remote data adapter of a fetch path. Its data call sends one
// operation by method name through the remote service component, carrying the input
// parameters of the call's own list in list order, and hands the "Result" stream to the
// binary data streamer, which loads it into the data table.
//
// An adapter belongs to a client module and serves one fetch at a time.
#ifndef KDX_DATA_REMOTE_DATA_ADAPTER_H_
#define KDX_DATA_REMOTE_DATA_ADAPTER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/types.h"
#include "data/remote_service.h"

namespace kdx::data {

// A parameter's declared type; rtUserDefined parameters name their structure in TypeName.
enum class TRODataType : uint8_t { rtString, rtInteger, rtBoolean, rtBinary, rtUserDefined };
enum class TRODataParamFlag : uint8_t { fIn, fOut, fInOut, fResult };

const char* TRODataTypeName(TRODataType type);

// One parameter of a call's list, with its value (null until set).
class TDARemoteRequestParam {
 public:
  // What the value holds. A Binary value is a view into the remote service's message and
  // lives until the call's answer is released.
  enum class Kind : uint8_t { Null, String, Integer, Boolean, ComplexObject, Binary };

  TDARemoteRequestParam(std::string name, TRODataType type, TRODataParamFlag flag,
                        std::string type_name = {});

  const std::string& Name() const { return name_; }
  TRODataType DataType() const { return type_; }
  TRODataParamFlag Flag() const { return flag_; }
  const std::string& TypeName() const { return type_name_; }

  void SetAsString(std::string value) { value_ = std::move(value); }
  void SetAsInteger(int32_t value) { value_ = value; }
  void SetAsBoolean(bool value) { value_ = value; }
  // Refers to `object` without owning it; the caller keeps it alive until the call is over.
  void SetAsComplexObject(const contract::TROComplexType* object) { value_ = ComplexRef{object}; }
  void SetAsBinary(std::string_view bytes) { value_ = BinaryRef{bytes}; }
  void Clear() { value_ = std::monostate{}; }

  Kind ValueKind() const { return static_cast<Kind>(value_.index()); }
  bool IsNull() const { return ValueKind() == Kind::Null; }
  // Typed reads; kdx::Exception when the value holds another kind.
  const std::string& AsString() const;
  int32_t AsInteger() const;
  bool AsBoolean() const;
  const contract::TROComplexType* AsComplexObject() const;
  std::string_view AsBinary() const;

 private:
  struct ComplexRef {
    const contract::TROComplexType* object;
  };
  struct BinaryRef {
    std::string_view bytes;
  };

  std::string name_;
  TRODataType type_;
  TRODataParamFlag flag_;
  std::string type_name_;
  std::variant<std::monostate, std::string, int32_t, bool, ComplexRef, BinaryRef> value_;
};

// A call of the adapter: a method name, the service component that carries it and the
// parameter list, with the names of the parameters the adapter gives its roles.
class TDARemoteRequest {
 public:
  std::string MethodName;
  TRORemoteService* RemoteService = nullptr;
  bool Default = false;
  std::vector<TDARemoteRequestParam> Params;

  // Role settings. A role is filled only when the list holds a parameter of that name.
  std::string IncomingDataParameter;
  std::string OutgoingTableNamesParameter;
  std::string OutgoingParamsParameter;
  std::string OutgoingIncludeSchemaParameter;
  std::string OutgoingMaxRecordsParameter;

  // The parameter of that name, compared without regard to letter case. ParamByName
  // throws kdx::Exception "Parameter \"NAME\" not found" when the list lacks it.
  TDARemoteRequestParam* FindParam(std::string_view name);
  TDARemoteRequestParam& ParamByName(std::string_view name);

  // One request named MethodName to RemoteService's service, carrying the values of the
  // fIn and fInOut parameters in list order (a null value goes out as the type's empty
  // value: "", 0, false, a null binary or structure). The answer's result and out values
  // are read into the fResult, fOut and fInOut parameters in list order; Binary values are
  // views into the message until ReleaseAnswer(). Transport failures, server exceptions
  // and malformed answers pass through; the message is then released already.
  void Execute();
  // The request message Execute sends (header and the input values), into `out`.
  void WriteRequest(std::string& out) const;
  // Releases the message's request and answer buffers; Binary values must not be read
  // after it. Harmless when nothing is held.
  void ReleaseAnswer() noexcept;
  // Sets every parameter's value to null.
  void ClearParams() noexcept;
};

// Which of the two fetch paths an adapter serves.
enum class FetchPathKind : uint8_t { Plain, Extended };

class TDARemoteDataAdapter {
 public:
  TDARemoteDataAdapter(TRORemoteService* remote_service, TDABINAdapter* data_streamer);
  TDARemoteDataAdapter(const TDARemoteDataAdapter&) = delete;
  TDARemoteDataAdapter& operator=(const TDARemoteDataAdapter&) = delete;

  // The adapter of a client module's path, its data call configured:
  //   Plain: "GetDataAndSchema"; Extended: "GetDataAndSchemaEx". The list is the
  //   operation's entry in the contract table (contract/operations.h): "Result" fResult of
  //   the result type first, then the parameters in declared order and letter case (In as
  //   fIn, Out as fOut); a structure is rtUserDefined with its contract type name as
  //   TypeName (vQueryFuncs: "kdxQueryFuncs").
  // Role names: IncomingDataParameter "Result", OutgoingTableNamesParameter "DatasetName",
  // OutgoingParamsParameter "Params", OutgoingIncludeSchemaParameter "IncludeSchema",
  // OutgoingMaxRecordsParameter "MaxRecords" (none of which the lists hold).
  static std::unique_ptr<TDARemoteDataAdapter> Create(FetchPathKind kind,
                                                      TRORemoteService* remote_service,
                                                      TDABINAdapter* data_streamer);

  TRORemoteService* RemoteService;
  TDABINAdapter* DataStreamer;
  TDARemoteRequest GetDataCall;

  // Steps of a table's open that the adapter performs: fills the role parameters the list
  // holds, executes the data call, checks that the IncomingDataParameter is binary and
  // holds a stream, and has the streamer load it into `table` (building its fields from
  // the stream first when `apply_schema`). Whether it succeeds or fails, every parameter
  // of the data call is null afterwards and the message is released.
  //
  // Failures, besides those of the transport, the service and the streamer:
  //   "Parameter \"Result\" of GetDataAndSchema is not of binary type"
  //   "GetDataAndSchema returned no data stream in \"Result\""
  // When the channel takes streamed answers (TransportSettings::stream_answers) the answer
  // is decoded as its frames arrive and the rows go into the table meanwhile
  // (TDABINStreamLoader); the results and failure texts are those above, with the framing
  // faults of IROTransportChannel::DispatchStreamed besides.
  void Fill(TDACDSDataTable& table, bool apply_schema);

 private:
  void FillStreamed(TDACDSDataTable& table, bool apply_schema);
};

}  // namespace kdx::data

#endif  // KDX_DATA_REMOTE_DATA_ADAPTER_H_
