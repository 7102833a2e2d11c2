// kdx::ClientDataSet: the host's in-memory dataset, which the fetch exports close,
// redefine, fill and position. Rows are kept in typed columns. A dataset is used by one
// thread at a time.
#ifndef KDX_CLIENT_DATASET_H_
#define KDX_CLIENT_DATASET_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kdx/export.h"
#include "kdx/variant.h"

namespace kdx {

// Column types (an auto-increment column arrives as Integer).
enum class FieldType : uint8_t {
  String,
  WideString,
  Integer,
  LargeInt,
  Float,
  Currency,
  Boolean,
  DateTime,
  Blob,
  Memo,
  WideMemo,
  Decimal,
};

KDX_EXPORT const char* FieldTypeName(FieldType type);

// A DateTime field's size says what its values are (a service of an earlier version sends
// 0 for every one):
inline constexpr int32_t kDateTimeLocal = 0;  // a date and time, no time zone
inline constexpr int32_t kDateTimeDate = 1;   // a date (the time is 00:00:00)
inline constexpr int32_t kDateTimeUtc = 2;    // an instant, given in UTC

struct FieldDef {
  std::string name;
  FieldType type = FieldType::String;
  // String, WideString: the most characters (0: unknown); Decimal: the precision (0:
  // unknown); DateTime: kDateTimeLocal, kDateTimeDate or kDateTimeUtc.
  int32_t size = 0;
  bool required = false;
};

class KDX_EXPORT ClientDataSet {
 public:
  ClientDataSet();
  ~ClientDataSet();
  ClientDataSet(const ClientDataSet& other);
  ClientDataSet& operator=(const ClientDataSet& other);
  ClientDataSet(ClientDataSet&& other) noexcept;
  ClientDataSet& operator=(ClientDataSet&& other) noexcept;

  // Closes the dataset and drops its rows; the field definitions stay.
  void Close();
  bool Active() const;
  // The definitions the next CreateDataSet() uses; editable while the dataset is closed.
  std::vector<FieldDef>& FieldDefs();
  const std::vector<FieldDef>& FieldDefs() const;
  // Opens an empty dataset with the columns of FieldDefs(). Throws kdx::Exception when the
  // definitions are empty or hold a name twice.
  void CreateDataSet();

  int32_t FieldCount() const;
  const FieldDef& FieldDefAt(int32_t index) const;
  // Index of the field of that name, compared without regard to letter case; -1 if none.
  int32_t FieldIndex(const std::string& name) const;

  int64_t RecordCount() const;
  // First() stands on record 0 (Eof() true when there is none). Next() moves on one
  // record; from the last record it sets Eof() and the last record stays current.
  void First();
  void Next();
  bool Eof() const;
  // Current record number from 0; -1 when there is none.
  int64_t RecNo() const;
  // Makes `record` (0 .. RecordCount()-1) current; kdx::Exception when out of range.
  void MoveTo(int64_t record);

  // Appends a record of nulls and makes it current; Post() ends the edit. Both throw
  // kdx::Exception "Cannot perform this operation on a closed dataset" when closed.
  void Append();
  void Post();
  // Sets a field of the current record; the value is converted to the column's type
  // (kdx::Exception when it cannot be). Null stays null. A string column's size is not
  // enforced: text is kept whole.
  void SetValue(int32_t field, const Variant& value);
  // The field's value in the current record, typed by its column (Integer: Int32, LargeInt:
  // Int64, Float: Double, Currency, Boolean, DateTime, String and Memo: String, WideString
  // and WideMemo: WideString, Blob: Bytes, Decimal); Null when the cell is null or there is
  // no current record. kdx::Exception "Field index N out of range" for a bad index.
  Variant Value(int32_t field) const;
  // Throws kdx::Exception "Field 'NAME' not found" when no field has that name.
  Variant Value(const std::string& name) const;

  // The storage; opaque here.
  class Impl;

 private:
  friend struct ClientDataSetAccess;  // the library's own loaders
  Impl& impl();
  const Impl& impl() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace kdx

#endif  // KDX_CLIENT_DATASET_H_
