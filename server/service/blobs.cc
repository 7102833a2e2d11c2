/*
 * Reads and writes single column values of rows picked by a reference column, for values too large
 * or awkward to travel in a dataset. The calls that touch the database here first resolve the
 * source, table and two columns into a Field, then use a connection acquired from that source.
 * Short values go through SaveField in one UPDATE; long ones begin in SaveLargeBlobFieldStart,
 * which checks the row and hands an upload target to the upload store, and later chunks go
 * straight to that store. Reading is split into a length query and ranged reads. Bad arguments and
 * unmatched rows are thrown as ArgumentError, exceeded size limits as LimitError.
 */
#include "server/service/service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unordered_set>

#include "server/service/call_values.h"
#include "base/names.h"
#include "base/utf.h"
#include "server/service/job_bodies.h"
#include "server/log_text.h"
#include "server/jobs/shared_jobs.h"
#include "server/uploads/shared_uploads.h"
#include "server/backends/transaction.h"
#include "wire/dataset_stream.h"

namespace kdx::server {

// A resolved table with its two columns. The columns are copies, so they stay usable when the
// table is moved out separately. The source is a plain pointer that is not owned and must outlive
// the Field.
struct KDXDataservice::Field {
  DataSource* source;
  TableInfo table;
  ColumnInfo content;
  ColumnInfo ref;
};

// ---- large fields ----

KDXDataservice::Field KDXDataservice::ResolveField(const std::string& data_name,
                                                   const std::string& table,
                                                   const std::string& content_field,
                                                   const std::string& ref_field) {
  // All three names are checked before the source is looked up or a connection acquired.
  CheckIdentifier(table, "The table name");
  CheckIdentifier(content_field, "The content field name");
  CheckIdentifier(ref_field, "The reference field name");
  Field f{&sources_.Get(data_name), {}, {}, {}};
  // The connection is a temporary that lasts only for this statement, so callers acquire their own
  // afterwards.
  f.table = f.source->Acquire()->DescribeTable(table);
  const ColumnInfo* c = f.table.Find(content_field);
  if (!c) throw ArgumentError("Table \"" + f.table.name + "\" has no field \"" + content_field + "\"");
  const ColumnInfo* r = f.table.Find(ref_field);
  if (!r) throw ArgumentError("Table \"" + f.table.name + "\" has no field \"" + ref_field + "\"");
  f.content = *c;
  f.ref = *r;
  return f;
}

namespace {

// Keeps the variant's own kind when binding, with booleans bound as integers and unlisted types as
// their text. Null is refused because an SQL comparison with NULL matches no row.
Param RefParam(const kdx::Variant& v) {
  switch (v.Type()) {
    case kdx::VariantType::Empty:
    case kdx::VariantType::Null:
      throw ArgumentError("The reference value is null; it must name a row");
    case kdx::VariantType::Boolean:
    case kdx::VariantType::Int32:
    case kdx::VariantType::Int64: return Param::Int(v.Int64Value());
    case kdx::VariantType::Double: return Param::Real(v.DoubleValue());
    case kdx::VariantType::Bytes: return Param::Blob(v.TextValue());
    default: return Param::Text(v.ToString());
  }
}

// The value is cut to 200 bytes so that a huge reference value can't flood the message.
std::string NoRow(const std::string& table, const std::string& field, const std::string& value) {
  return "No row of table \"" + table + "\" has " + field + " = '" + value.substr(0, 200) + "'";
}

}  // namespace

// A null content pointer stores SQL NULL, while a pointer to an empty string stores an empty
// value. Note that the reference field comes before the content field here, the reverse of
// ResolveField.
KDXDataservice::R<contract::CT::Integer> KDXDataservice::SaveField(
    const std::string& data_name, const std::string& table, const std::string& ref_field,
    const std::string& content_field, const std::string& ref_value,
    const std::string* content) {
  Field f = ResolveField(data_name, table, content_field, ref_field);
  auto c = f.source->Acquire();
  // The column's described type picks blob or text binding, not which public method was called.
  StatementParams p{{"v", !content            ? Param::Null()
                      : f.content.binary ? Param::Blob(*content)
                                         : Param::Text(*content)},
                {"ref", Param::Text(ref_value)}};
  // Names can't be bound as parameters, so they are quoted into the statement; both values are
  // bound. The reference column need not be unique: every matching row is updated and the count
  // returned.
  const int64_t n = c->Execute("UPDATE " + f.table.QuotedName() + " SET " +
                                   QuoteIdentifier(f.content.name) + " = :v WHERE " +
                                   QuoteIdentifier(f.ref.name) + " = :ref",
                               &p);
  if (n == 0) throw ArgumentError(NoRow(f.table.name, f.ref.name, ref_value));
  return ClampToInt32(n);
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::SaveTextField(
    const std::string& vDataName, const std::string& vTableName, const std::string& vFieldName1,
    const std::string& vFieldName2, const std::string& vContent1, const std::string& vContent2) {
  return SaveField(vDataName, vTableName, vFieldName1, vFieldName2, vContent1, &vContent2);
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::SaveBlobField(
    const std::string& vDataName, const std::string& vTableName, const std::string& vFieldName1,
    const std::string& vFieldName2, const std::string& vContent1, const wire::Binary& vContent2) {
  // An absent binary becomes a null pointer and so SQL NULL; a present but empty one stays an
  // empty value.
  return SaveField(vDataName, vTableName, vFieldName1, vFieldName2, vContent1,
                   vContent2 ? &*vContent2 : nullptr);
}

KDXDataservice::R<contract::CT::BlobPointerArray> KDXDataservice::SaveLargeBlobFieldStart(
    const std::string& vDataName, const std::string& vTableName, const std::string& vFieldName1,
    const std::string& vFieldName2, const std::string& vContent1,
    const std::string& vContent2Chunk, int32_t vDataLength) {
  // The size is compared as signed 64-bit, so a negative length can't wrap round and match.
  if (vDataLength != static_cast<int64_t>(vContent2Chunk.size()))
    throw ArgumentError("vDataLength (" + std::to_string(vDataLength) +
                        ") is not the length of the chunk (" +
                        std::to_string(vContent2Chunk.size()) + " bytes)");
  Field f = ResolveField(vDataName, vTableName, vFieldName2, vFieldName1);
  UploadTarget t;
  t.source = f.source;
  t.ref = Param::Text(vContent1);
  {
    auto c = f.source->Acquire();
    // Checking the row now makes a wrong reference fail before an upload is opened, not after the
    // data has been sent.
    if (!c->ValueLength(f.table, f.content, f.ref, t.ref))
      throw ArgumentError(NoRow(f.table.name, f.ref.name, vContent1));
    // The smaller of the configured upload limit and the backend's own value limit applies.
    t.max_bytes = std::min<int64_t>(config_.max_upload_bytes, c->MaxValueBytes());
  }
  // The moves come last because the row check and its error message still need these members. The
  // inner scope has already dropped the connection handle before the store is called.
  t.table = std::move(f.table);
  t.column = std::move(f.content);
  t.ref_column = std::move(f.ref);
  return upload_store_->Start(std::move(t), vContent2Chunk, std::string(CallAddress::Current()));
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::SaveLargeBlobFieldAddChunk(
    const std::string& vDataName, const std::string& vTableName, const std::string& vFieldName2,
    const std::string& vContentChunk, int32_t vOffset,
    const contract::BlobPointerArray* vBlobPointer, int32_t vDataLength) {
  return upload_store_->AddChunk(vDataName, vTableName, vFieldName2, vContentChunk, vOffset,
                           vBlobPointer, vDataLength);
}

KDXDataservice::R<contract::CT::Integer> KDXDataservice::GetBlobLength(
    const std::string& vDataName, const std::string& vTableName,
    const std::string& vContentFieldName, const std::string& vReferenceFieldName,
    const kdx::Variant& vReferenceValue) {
  Field f = ResolveField(vDataName, vTableName, vContentFieldName, vReferenceFieldName);
  Param ref = RefParam(vReferenceValue);
  auto n = f.source->Acquire()->ValueLength(f.table, f.content, f.ref, ref);
  // Only a missing result means no row; a length of zero passes and returns 0.
  if (!n) throw ArgumentError(NoRow(f.table.name, f.ref.name, vReferenceValue.ToString()));
  // Twice the byte count: the reader halves it and asks for that many bytes.
  if (*n > INT32_MAX / 2)
    throw LimitError("The field holds " + std::to_string(*n) +
                     " bytes; GetBlobLength can report at most " + std::to_string(INT32_MAX / 2));
  return static_cast<int32_t>(*n * 2);
}

KDXDataservice::R<contract::CT::Binary> KDXDataservice::ReadLargeTextField(
    const std::string& vDataName, const std::string& vTableName,
    const std::string& vContentFieldName, const std::string& vReferenceFieldName,
    const kdx::Variant& vReferenceValue, int32_t vStartPos, int32_t vLength) {
  if (vStartPos < 0 || vLength < 0)
    throw ArgumentError("vStartPos and vLength must not be negative");
  // The cap is at most 1 GiB, less 4096 bytes kept free within the answer limit. With a configured
  // limit of 1048576, a piece may hold 1044480 bytes.
  const int64_t max_piece = static_cast<int64_t>(std::min<uint64_t>(config_.max_answer_bytes, 1u << 30)) - 4096;
  if (vLength > max_piece)
    throw LimitError("A piece is at most " + std::to_string(max_piece) + " bytes");
  Field f = ResolveField(vDataName, vTableName, vContentFieldName, vReferenceFieldName);
  Param ref = RefParam(vReferenceValue);
  auto piece = f.source->Acquire()->ReadRange(f.table, f.content, f.ref, ref, vStartPos, vLength);
  if (!piece) throw ArgumentError(NoRow(f.table.name, f.ref.name, vReferenceValue.ToString()));
  // Moved out of the optional, since copying could duplicate a very large piece.
  return std::move(*piece);
}

}  // namespace kdx::server
