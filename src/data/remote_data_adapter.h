// TDARemoteDataAdapter: the remote data adapter of a fetch path. Its data call sends one
// operation by method name through the remote service component, carrying the input
// parameters of the call's own list in list order, and hands the "Result" stream to the
// binary data streamer, which loads it into the data table.
//
// An adapter belongs to a client module and serves one fetch at a time.
#ifndef KDX_DATA_REMOTE_DATA_ADAPTER_H_
#define KDX_DATA_REMOTE_DATA_ADAPTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/types.h"
#include "data/remote_service.h"
#include "kdx/client_dataset.h"
#include "wire/dataset_stream.h"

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

// Which fetch path an adapter serves.
// Transaction: TxGetDataAndSchema of the transaction interface (the remote service names
// contract::kTransactionServiceName). Params and TxParams: GetDataAndSchemaParams and
// TxGetDataAndSchemaParams of the parameter interface (contract::kParamServiceName), whose
// "vParams" takes a contract::VariantArray.
enum class FetchPathKind : uint8_t { Plain, Extended, Transaction, Params, TxParams };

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

  // How large a batch of FillBatches grows: at most `rows` rows, and it ends with the row
  // that takes its values to `bytes` or more (TDABINStreamLoader::loaded_bytes).
  struct BatchLimits {
    int64_t rows = 4096;
    uint64_t bytes = uint64_t{1} << 20;
  };
  // Receives each batch: an open dataset of the result's columns holding the batch's rows,
  // standing on the first. Answers false to stop the read.
  using BatchHandler = std::function<bool(ClientDataSet& batch)>;

  // The data call of Fill (the table's fields replaced by the result's), its answer decoded
  // as it arrives, whether framed or whole, and its rows handed to `handler` a batch at a
  // time instead of kept: a batch ends at the limits and where an answer's frame ends. A
  // result without rows is handed over once, empty, so that its columns are known. When
  // the handler answers false the rest of the answer is not read: the transfer is
  // abandoned (its connection closed) and the call returns. Answers the rows handed over.
  // Fails as Fill does, also after batches were handed over; what the handler throws
  // passes through. The table's dataset is closed afterwards.
  int64_t FillBatches(TDACDSDataTable& table, const BatchLimits& limits,
                      const BatchHandler& handler);

 private:
  // Fill's first steps: the role parameters filled; false when the answer is to be read
  // whole (the channel does not take framed answers).
  bool PrepareCall(TDACDSDataTable& table, bool apply_schema);
  // Sends the data call and decodes its answer as it arrives into `sink`, which receives
  // the dataset named `dataset_name`; `piece_done` runs after each piece of the answer
  // (a frame, or the whole answer) with the stream's bytes read so far and in all.
  void Stream(const std::string& dataset_name, wire::DatasetRowSink& sink,
              const std::function<void(uint64_t read, uint64_t total)>& piece_done);
};

}  // namespace kdx::data

#endif  // KDX_DATA_REMOTE_DATA_ADAPTER_H_
