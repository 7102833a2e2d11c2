/*
 * Calls one operation of the remote service and loads the dataset in its binary result into a data
 * table. Create sets up the call from the contract's operation table; Fill and FillBatches then
 * set the inputs through PrepareCall. From there the answer takes one of two paths: Execute reads
 * it whole into the parameter list, or Stream decodes it piece by piece into a row sink. Both
 * paths write the inputs with WriteParam, in list order. Binary values point into the remote
 * service's message, so CallCleanup clears the parameters and releases the message together when a
 * call ends.
 */
#include "data/remote_data_adapter.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/names.h"
#include "contract/KDXDataServerLib_Intf.h"
#include "contract/operations.h"
#include "contract/values.h"
#include "data/bin_adapter.h"
#include "data/client_dataset_impl.h"
#include "data/data_table.h"
#include "kdx/exception.h"
#include "wire/binary_answer.h"
#include "wire/dataset_stream.h"
#include "wire/message.h"

namespace kdx::data {

namespace {

using base::SameName;

// Being noreturn, it lets the typed reads below end in this call without a return statement after
// it.
[[noreturn]] void WrongKind(const std::string& name, const char* wanted) {
  throw Exception("Parameter \"" + name + "\" does not hold " + wanted);
}

// Execute and WriteRequest share this test, which keeps the two forms of the request carrying the
// same parameters.
bool IsInput(TRODataParamFlag f) {
  return f == TRODataParamFlag::fIn || f == TRODataParamFlag::fInOut;
}

// A structure added here also needs a case in DataTypeOf and in WriteParam, whose default branch
// takes whatever is left to be a BlobPointerArray.
constexpr contract::CT kStructureTypes[] = {
    contract::CT::kdxQueryFuncs, contract::CT::TDAStringArray, contract::CT::BlobPointerArray,
    contract::CT::VariantArray};

// The contract type a structure parameter travels as.
contract::CT UserDefinedType(const TDARemoteRequestParam& p) {
  // The names must match exactly, letter case included, unlike parameter names, which FindParam
  // compares without regard to case.
  for (contract::CT type : kStructureTypes)
    if (p.TypeName() == contract::TypeName(type)) return type;
  throw Exception("Parameter \"" + p.Name() + "\": unknown structure type \"" + p.TypeName() +
                  "\"");
}

// A contract type as a parameter's declared type; a structure names itself in `type_name`.
TRODataType DataTypeOf(contract::CT type, std::string& type_name) {
  // Only the structure cases touch type_name; for the simple types it keeps what the caller left
  // in it.
  switch (type) {
    case contract::CT::String:
      return TRODataType::rtString;
    case contract::CT::Integer:
      return TRODataType::rtInteger;
    case contract::CT::Boolean:
      return TRODataType::rtBoolean;
    case contract::CT::Binary:
      return TRODataType::rtBinary;
    case contract::CT::kdxQueryFuncs:
    case contract::CT::TDAStringArray:
    case contract::CT::BlobPointerArray:
    case contract::CT::VariantArray:
      type_name = contract::TypeName(type);
      return TRODataType::rtUserDefined;
    default:
      throw Exception(std::string("A data call cannot carry the contract type ") +
                      contract::TypeName(type));
  }
}

// The parameter list of the contract's operation `method`: "Result" (its result) first,
// then its parameters in declared order.
std::vector<TDARemoteRequestParam> ParamsOf(std::string_view interface_name,
                                            const std::string& method) {
  const contract::OperationInfo* op = contract::FindInterfaceOperation(interface_name, method);
  // A procedure is refused because it has no result, and the list built below has to start with
  // one.
  if (!op || op->IsProcedure()) throw Exception("No data call named " + method);
  std::vector<TDARemoteRequestParam> params;
  std::string type_name;
  TRODataType type = DataTypeOf(op->result, type_name);
  params.emplace_back("Result", type, TRODataParamFlag::fResult, type_name);
  for (const contract::ParamInfo& param : op->params) {
    // Without this, an Integer that follows a kdxQueryFuncs would be declared with the structure's
    // type name.
    type_name.clear();
    type = DataTypeOf(param.type, type_name);
    params.emplace_back(
        std::string(param.name), type,
        param.direction == contract::Dir::In ? TRODataParamFlag::fIn : TRODataParamFlag::fOut,
        type_name);
  }
  return params;
}

// The declared type picks the encoding, and the value must be null or of the matching kind. An
// rtInteger parameter holding a string throws from AsInteger, possibly after earlier parameters
// are already in the message, so a caller has to discard the partial output on an exception.
void WriteParam(wire::Writer& w, const TDARemoteRequestParam& p) {
  using K = TDARemoteRequestParam::Kind;
  using contract::CT;
  using contract::Traits;
  switch (p.DataType()) {
    case TRODataType::rtString:
      Traits<CT::String>::Write(w, p.IsNull() ? std::string() : p.AsString());
      return;
    case TRODataType::rtInteger:
      Traits<CT::Integer>::Write(w, p.IsNull() ? 0 : p.AsInteger());
      return;
    case TRODataType::rtBoolean:
      Traits<CT::Boolean>::Write(w, p.IsNull() ? false : p.AsBoolean());
      return;
    case TRODataType::rtBinary: {
      // Written as the Binary encoding from the view, without copying the bytes.
      w.Presence(!p.IsNull());
      // A null ends with its presence flag. A stream of zero bytes is not null: it goes out as
      // present with a count of 0, and ReadParam keeps the two apart in the same way.
      if (!p.IsNull()) {
        std::string_view b = p.AsBinary();
        w.Count(b.size());
        w.Raw(b);
      }
      return;
    }
    case TRODataType::rtUserDefined: {
      const contract::CT type = UserDefinedType(p);
      // A null value and a complex value set to a null pointer both give a null object here; any
      // other kind throws in AsComplexObject.
      const contract::TROComplexType* object =
          p.ValueKind() == K::Null ? nullptr : p.AsComplexObject();
      switch (type) {
        case CT::kdxQueryFuncs: {
          auto* q = dynamic_cast<const contract::kdxQueryFuncs*>(object);
          // dynamic_cast also gives null for a null object, so testing object first separates a
          // missing structure from one of the wrong class.
          if (object && !q) WrongKind(p.Name(), "a kdxQueryFuncs");
          Traits<CT::kdxQueryFuncs>::Write(w, q);
          return;
        }
        case CT::TDAStringArray: {
          auto* a = dynamic_cast<const contract::TDAStringArray*>(object);
          if (object && !a) WrongKind(p.Name(), "a TDAStringArray");
          Traits<CT::TDAStringArray>::Write(w, a);
          return;
        }
        case CT::VariantArray: {
          auto* a = dynamic_cast<const contract::VariantArray*>(object);
          if (object && !a) WrongKind(p.Name(), "a VariantArray");
          // This encoding takes the list of items rather than the object, so a null array goes out
          // as an empty list.
          Traits<CT::VariantArray>::Write(w, a ? a->Items : std::vector<kdx::Variant>());
          return;
        }
        // Reached for BlobPointerArray alone: UserDefinedType returns one of the four structure
        // types or throws.
        default: {
          auto* a = dynamic_cast<const contract::BlobPointerArray*>(object);
          if (object && !a) WrongKind(p.Name(), "a BlobPointerArray");
          Traits<CT::BlobPointerArray>::Write(w, a);
          return;
        }
      }
    }
  }
}

// Consumes exactly one value from the reader, so the calls must follow the order in which the
// answer holds its values; one call too many or too few shifts all later reads.
void ReadParam(wire::Reader& r, TDARemoteRequestParam& p) {
  const char* what = p.Name().c_str();
  switch (p.DataType()) {
    case TRODataType::rtString:
      p.SetAsString(r.String(what));
      return;
    case TRODataType::rtInteger:
      p.SetAsInteger(r.Int32(what));
      return;
    case TRODataType::rtBoolean:
      p.SetAsBoolean(r.Boolean(what));
      return;
    case TRODataType::rtBinary:
      // A view into the answer: the stream is not copied.
      if (!r.Presence(what)) {
        p.Clear();
        return;
      }
      // The inner Count runs first, as an argument, and takes the length off the reader before Raw
      // takes that many bytes.
      p.SetAsBinary(r.Raw(r.Count(1, what), what));
      return;
    case TRODataType::rtUserDefined:
      // Structures travel in requests only. An operation whose result or out parameter is a
      // structure can be listed by ParamsOf, but fails here once its answer is read.
      throw Exception("Parameter \"" + p.Name() + "\": a structure cannot be received");
  }
}

}  // namespace

const char* TRODataTypeName(TRODataType type) {
  switch (type) {
    case TRODataType::rtString:
      return "rtString";
    case TRODataType::rtInteger:
      return "rtInteger";
    case TRODataType::rtBoolean:
      return "rtBoolean";
    case TRODataType::rtBinary:
      return "rtBinary";
    case TRODataType::rtUserDefined:
      return "rtUserDefined";
  }
  // Reached only by a value cast from outside the enumeration.
  return "unknown";
}

// ---- parameters ----

TDARemoteRequestParam::TDARemoteRequestParam(std::string name, TRODataType type,
                                             TRODataParamFlag flag, std::string type_name)
    : name_(std::move(name)), type_(type), flag_(flag), type_name_(std::move(type_name)) {}

// The reference points into the stored value and ends with the next Set or Clear. A null value
// throws too, as in the other typed reads, which is why WriteParam tests IsNull first.
const std::string& TDARemoteRequestParam::AsString() const {
  if (auto* v = std::get_if<std::string>(&value_)) return *v;
  WrongKind(name_, "a string");
}
int32_t TDARemoteRequestParam::AsInteger() const {
  if (auto* v = std::get_if<int32_t>(&value_)) return *v;
  WrongKind(name_, "an integer");
}
bool TDARemoteRequestParam::AsBoolean() const {
  if (auto* v = std::get_if<bool>(&value_)) return *v;
  WrongKind(name_, "a boolean");
}
const contract::TROComplexType* TDARemoteRequestParam::AsComplexObject() const {
  // May itself be null, when SetAsComplexObject was given a null pointer.
  if (auto* v = std::get_if<ComplexRef>(&value_)) return v->object;
  WrongKind(name_, "a complex object");
}
std::string_view TDARemoteRequestParam::AsBinary() const {
  if (auto* v = std::get_if<BinaryRef>(&value_)) return v->bytes;
  WrongKind(name_, "a binary stream");
}

// ---- request ----

TDARemoteRequestParam* TDARemoteRequest::FindParam(std::string_view name) {
  // The first match wins if two names differ only in case. The pointer leads into Params and is
  // void once that vector grows or is replaced.
  for (TDARemoteRequestParam& p : Params)
    if (SameName(p.Name(), name)) return &p;
  return nullptr;
}

TDARemoteRequestParam& TDARemoteRequest::ParamByName(std::string_view name) {
  TDARemoteRequestParam* p = FindParam(name);
  if (!p) throw Exception("Parameter \"" + std::string(name) + "\" not found");
  return *p;
}

// Runs the whole exchange on the service's message: inputs written, message finalized and
// dispatched, then the values read back. On success the message stays held, because Binary results
// point into it, and the caller must call ReleaseAnswer.
void TDARemoteRequest::Execute() {
  if (!RemoteService) throw Exception(MethodName + ": no remote service");
  contract::TROBinMessage& message = RemoteService->Message();
  transport::IROTransportChannel& channel = RemoteService->Channel();
  try {
    message.InitializeRequest(contract::kLibraryName, RemoteService->ServiceName(), MethodName);
    for (const TDARemoteRequestParam& p : Params)
      if (IsInput(p.Flag())) WriteParam(message.Writer(), p);
    message.Finalize();
    message.Dispatch(channel);
    // The sealed answer is no longer needed once the message holds it opened.
    channel.ReleaseBuffers();
    wire::Reader& r = message.Reader();
    // The result precedes the out values in the answer wherever it stands in the list, hence two
    // passes. For a list of A (fOut) and Result (fResult), Result is read first and A second.
    for (TDARemoteRequestParam& p : Params)
      if (p.Flag() == TRODataParamFlag::fResult) ReadParam(r, p);
    for (TDARemoteRequestParam& p : Params)
      if (p.Flag() == TRODataParamFlag::fOut || p.Flag() == TRODataParamFlag::fInOut)
        ReadParam(r, p);
    // Bytes left at this point would mean that the parameter list and the answer disagree.
    r.ExpectEnd("answer");
  } catch (...) {
    // Drops Binary values already read along with the buffers they point to. Input values stay
    // set; clearing those is left to ClearParams.
    ReleaseAnswer();
    throw;
  }
}

void TDARemoteRequest::WriteRequest(std::string& out) const {
  if (!RemoteService) throw Exception(MethodName + ": no remote service");
  // Whatever the caller's string held is discarded, so one string can serve several requests.
  out.clear();
  wire::Writer w(out);
  wire::WriteMessageHeader(w, wire::MessageKind::Request, RemoteService->ServiceName(), MethodName);
  for (const TDARemoteRequestParam& p : Params)
    if (IsInput(p.Flag())) WriteParam(w, p);
}

// String, integer and boolean results are held by the parameters themselves and outlive this call;
// only the Binary views are cleared.
void TDARemoteRequest::ReleaseAnswer() noexcept {
  if (!RemoteService) return;
  // Binary values are views into the message: drop them before the buffers go.
  for (TDARemoteRequestParam& p : Params)
    if (p.ValueKind() == TDARemoteRequestParam::Kind::Binary) p.Clear();
  RemoteService->Message().FreeStream(&RemoteService->Channel());
}

void TDARemoteRequest::ClearParams() noexcept {
  for (TDARemoteRequestParam& p : Params) p.Clear();
}

// ---- adapter ----

TDARemoteDataAdapter::TDARemoteDataAdapter(TRORemoteService* remote_service,
                                           TDABINAdapter* data_streamer)
    : RemoteService(remote_service), DataStreamer(data_streamer) {
  // The call keeps its own pointer to the service. PrepareCall and Stream use the adapter's
  // pointer while Execute and WriteRequest use the call's, so a later change must be made to both.
  GetDataCall.RemoteService = remote_service;
}

std::unique_ptr<TDARemoteDataAdapter> TDARemoteDataAdapter::Create(FetchPathKind kind,
                                                                   TRORemoteService* remote_service,
                                                                   TDABINAdapter* data_streamer) {
  auto a = std::make_unique<TDARemoteDataAdapter>(remote_service, data_streamer);
  TDARemoteRequest& call = a->GetDataCall;
  const char* interface_name = contract::kServiceName;
  switch (kind) {
    case FetchPathKind::Plain: call.MethodName = "GetDataAndSchema"; break;
    case FetchPathKind::Extended: call.MethodName = "GetDataAndSchemaEx"; break;
    case FetchPathKind::Transaction:
      call.MethodName = "TxGetDataAndSchema";
      // The interface name only selects the entry in the contract table. The service named in the
      // request comes from remote_service, which the caller must have created for the same
      // interface.
      interface_name = contract::kTransactionServiceName;
      break;
    case FetchPathKind::Params:
      call.MethodName = "GetDataAndSchemaParams";
      interface_name = contract::kParamServiceName;
      break;
    case FetchPathKind::TxParams:
      call.MethodName = "TxGetDataAndSchemaParams";
      interface_name = contract::kParamServiceName;
      break;
  }
  call.Default = false;
  // Throws when the interface has no such operation; the half-configured adapter is then freed by
  // its unique_ptr.
  call.Params = ParamsOf(interface_name, call.MethodName);
  call.IncomingDataParameter = "Result";
  call.OutgoingTableNamesParameter = "DatasetName";
  call.OutgoingParamsParameter = "Params";
  call.OutgoingIncludeSchemaParameter = "IncludeSchema";
  call.OutgoingMaxRecordsParameter = "MaxRecords";
  return a;
}

namespace {

// Every way out of a data call: the message released and every parameter null again.
struct CallCleanup {
  TDARemoteRequest& call;
  ~CallCleanup() {
    call.ReleaseAnswer();
    call.ClearParams();
  }
};

// The data call's result parameter must be binary: it carries the dataset stream.
void CheckBinaryResult(const TDARemoteRequest& call, const TDARemoteRequestParam& result) {
  // Tests the declared type, not the value, so Stream can make this check before anything is sent
  // and a null result still gets its own message.
  if (result.DataType() != TRODataType::rtBinary)
    throw Exception("Parameter \"" + result.Name() + "\" of " + call.MethodName +
                    " is not of binary type");
}

}  // namespace

bool TDARemoteDataAdapter::PrepareCall(TDACDSDataTable& table, bool apply_schema) {
  TDARemoteRequest& call = GetDataCall;
  if (!DataStreamer) throw Exception(call.MethodName + ": no data streamer");
  // Each role is optional: a name missing from the list is skipped without an error, and the
  // operation is sent without it.
  if (TDARemoteRequestParam* p = call.FindParam(call.OutgoingTableNamesParameter))
    p->SetAsString(table.LogicalName);
  if (TDARemoteRequestParam* p = call.FindParam(call.OutgoingIncludeSchemaParameter))
    p->SetAsBoolean(apply_schema);
  if (TDARemoteRequestParam* p = call.FindParam(call.OutgoingMaxRecordsParameter))
    p->SetAsInteger(table.MaxRecords);
  // With no remote service this is false rather than an error; Fill then goes on to Execute, which
  // throws "no remote service".
  return RemoteService && RemoteService->Channel().stream_answers();
}

void TDARemoteDataAdapter::Fill(TDACDSDataTable& table, bool apply_schema) {
  TDARemoteRequest& call = GetDataCall;
  // Declared before PrepareCall so that parameters already set are cleared even if that call
  // throws.
  CallCleanup cleanup{call};

  if (PrepareCall(table, apply_schema)) {
    // Rows go into the table as their frames arrive; the columns are sized from the share
    // of the stream read so far.
    TDABINStreamLoader loader(table, apply_schema);
    Stream(table.LogicalName, loader,
           [&](uint64_t read, uint64_t total) { loader.Project(read, total); });
    return;
  }

  call.Execute();

  TDARemoteRequestParam& result = call.ParamByName(call.IncomingDataParameter);
  CheckBinaryResult(call, result);
  if (result.IsNull())
    throw Exception(call.MethodName + " returned no data stream in \"" + result.Name() + "\"");
  // The bytes are a view into the message, which cleanup releases on return, so the table must not
  // hold on to them.
  DataStreamer->ReadDataset(result.AsBinary(), table, apply_schema);
}

void TDARemoteDataAdapter::Stream(
    const std::string& dataset_name, wire::DatasetRowSink& sink,
    const std::function<void(uint64_t read, uint64_t total)>& piece_done) {
  TDARemoteRequest& call = GetDataCall;
  const TDARemoteRequestParam& result = call.ParamByName(call.IncomingDataParameter);
  CheckBinaryResult(call, result);
  std::string request;
  // Also throws when there is no remote service, which makes the uses of RemoteService below
  // valid.
  call.WriteRequest(request);

  // Frame by frame: the answer's header and the Binary's count, then the dataset stream's
  // rows to the sink as their bytes arrive.
  std::unique_ptr<wire::DatasetStreamPushDecoder> stream;
  uint64_t length = 0;
  // The first handler runs once the length of the Binary is known and creates the dataset decoder;
  // the second passes on the content and relies on that decoder being there.
  wire::BinaryAnswerDecoder answer(
      RemoteService->ServiceName(), call.MethodName, result.Name(),
      {[&](uint64_t n) {
         length = n;
         stream = std::make_unique<wire::DatasetStreamPushDecoder>(n, dataset_name, sink);
       },
       [&](std::string_view bytes) { stream->Push(bytes); }});
  RemoteService->Channel().DispatchStreamed(request, [&](std::string_view bytes) {
    answer.Push(bytes);
    // Until the Binary's count has been decoded there is no dataset decoder and no total, so
    // pieces that end earlier are not reported.
    if (stream) piece_done(stream->received(), length);
  });
  answer.Finish();
  // A null result leaves no dataset decoder, so this test has to come before stream->Finish().
  if (answer.null_result())
    throw Exception(call.MethodName + " returned no data stream in \"" + result.Name() + "\"");
  stream->Finish();
}

namespace {

// The handler asked to stop; thrown through the transfer, which it abandons.
struct StopReading {};

// Hands a streamed result's rows out a batch at a time: the loader fills the table's
// dataset, a batch shares its columns with the host's dataset, and once the handler is
// done the rows are dropped and the columns' buffers serve the next batch.
class BatchSink final : public wire::DatasetRowSink {
 public:
  // The table and the handler are held by reference and must outlive the sink; the limits are
  // copied.
  BatchSink(TDACDSDataTable& table, const TDARemoteDataAdapter::BatchLimits& limits,
            const TDARemoteDataAdapter::BatchHandler& handler)
      : table_(table), loader_(table, true), limits_(limits), handler_(handler) {}

  void BeginDataset(const std::string& name, const std::vector<wire::StreamField>& fields) override {
    // Must come first: the loader sets up the table's fields from the stream, and the batch's
    // definitions are taken from them.
    loader_.BeginDataset(name, fields);
    // The host's dataset: the result's columns, without the table's hidden RecID.
    batch_.FieldDefs() = table_.ResultFieldDefs();
    batch_.CreateDataSet();
  }
  void Row(wire::StreamRow& row) override {
    loader_.Row(row);
    // Checked after the row is stored, so a batch holds at least one row even if that row alone
    // exceeds the byte limit, and a row limit of 0 gives batches of one.
    if (loader_.rows() >= limits_.rows || loader_.loaded_bytes() >= limits_.bytes) Hand();
  }
  void EndDataset() override {
    loader_.EndDataset();
    // The second condition hands over an empty result once. If 4096 rows exactly fill a batch of
    // 4096, Row has already handed them over, and no empty batch follows.
    if (loader_.rows() > 0 || batches_ == 0) Hand();
  }
  // A piece of the answer has been decoded: the rows it completed go out now rather than
  // wait for the next frame.
  void PieceDone() {
    // A piece can end before the columns are known or after the dataset is complete; neither
    // leaves rows to hand over here.
    if (loader_.started() && !loader_.finished() && loader_.rows() > 0) Hand();
  }

  int64_t handed() const { return handed_; }

 private:
  void Hand() {
    ClientDataSet::Impl& source = ClientDataSetAccess::Storage(table_.Dataset());
    const int64_t rows = loader_.rows();
    // Fixes the row count of the loaded columns before they are shared with the batch.
    source.FinishLoad(rows);
    // Sharing starts at column 1 because column 0 is the table's hidden RecID, which the batch's
    // definitions leave out.
    ClientDataSetAccess::Storage(batch_).ShareColumnsFrom(source, 1);
    // Counted before the handler runs, so the batch on which it stops is included: two batches of
    // 4096 with a stop on the second give 8192.
    handed_ += rows;
    ++batches_;
    const bool go_on = handler_(batch_);
    // The batch lets go of the columns first, so the table's are cleared in place (unless
    // the host kept a copy of the batch, which then keeps its rows).
    if (batch_.Active()) ClientDataSetAccess::Storage(batch_).ClearRows();
    loader_.RestartRows();
    if (!go_on) throw StopReading{};
  }

  TDACDSDataTable& table_;
  TDABINStreamLoader loader_;
  TDARemoteDataAdapter::BatchLimits limits_;
  const TDARemoteDataAdapter::BatchHandler& handler_;
  ClientDataSet batch_;
  int64_t handed_ = 0;
  // Tells EndDataset whether anything was handed over, which handed_ cannot do for an empty batch.
  int64_t batches_ = 0;
};

}  // namespace

int64_t TDARemoteDataAdapter::FillBatches(TDACDSDataTable& table, const BatchLimits& limits,
                                          const BatchHandler& handler) {
  TDARemoteRequest& call = GetDataCall;
  CallCleanup cleanup{call};
  // Destructors run in reverse order: the sink goes first and its batch lets go of the shared
  // columns, then the table is closed, and the call is cleaned up last.
  struct CloseTable {
    TDACDSDataTable& table;
    ~CloseTable() { table.Close(); }
  } close_table{table};

  table.Close();
  table.Fields().Clear();
  // The answer to whether the channel streams is not needed, since Stream decodes framed and whole
  // answers alike.
  PrepareCall(table, true);
  BatchSink sink(table, limits, handler);
  // Only the handler's stop is absorbed here. It skips the Finish checks in Stream, as the answer
  // was left unread on purpose; other exceptions pass through.
  try {
    Stream(table.LogicalName, sink, [&](uint64_t, uint64_t) { sink.PieceDone(); });
  } catch (const StopReading&) {
  }
  return sink.handed();
}

}  // namespace kdx::data
