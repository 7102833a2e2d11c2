// TDACDSDataTable: the data table of a fetch path. Opening it has its remote data adapter
// fetch a result; the table then owns an in-memory dataset holding it, the hidden integer
// column "RecID" (the record number, from 1) at position 0 and the result's columns after
// it, and keeps the result's fields as its own collection `Fields`, searchable by name.
//
// A table belongs to a client module and serves one call at a time.
#ifndef KDX_DATA_DATA_TABLE_H_
#define KDX_DATA_DATA_TABLE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/remote_service.h"
#include "kdx/client_dataset.h"

namespace kdx::data {

inline constexpr const char* kRecIDFieldName = "RecID";

class TDAFieldCollection;

// A field of the table's schema. Value reads come from the table's current row.
class TDAField {
 public:
  const std::string& Name() const { return def_.name; }
  FieldType DataType() const { return def_.type; }
  int32_t Size() const { return def_.size; }
  bool Required() const { return def_.required; }
  const FieldDef& Def() const { return def_; }
  // Position in the collection (the dataset column is Index() + 1).
  int32_t Index() const { return index_; }

  // The value in the current row; kdx::Exception "Cannot perform this operation on a
  // closed dataset" when the table is closed.
  Variant Value() const;
  bool IsNull() const { return Value().IsNull(); }
  // The value as 8-bit text (Variant::ToString); a null value gives "".
  std::string AsString() const;

 private:
  friend class TDAFieldCollection;
  TDAField(TDACDSDataTable* table, int32_t index, FieldDef def)
      : table_(table), index_(index), def_(std::move(def)) {}

  TDACDSDataTable* table_;
  int32_t index_;
  FieldDef def_;
};

class TDAFieldCollection {
 public:
  explicit TDAFieldCollection(TDACDSDataTable* table) : table_(table) {}

  int32_t Count() const { return static_cast<int32_t>(fields_.size()); }
  TDAField& operator[](int32_t i) { return fields_.at(static_cast<size_t>(i)); }
  const TDAField& operator[](int32_t i) const { return fields_.at(static_cast<size_t>(i)); }
  // Removes every field (the table's schema). Only a closed table's fields may change:
  // kdx::Exception "Cannot change the fields of an open table" otherwise.
  void Clear();
  TDAField& Add(FieldDef def);
  // The field of that name, compared without regard to letter case; FindField gives null
  // and FieldByName throws kdx::Exception "Field 'NAME' not found" when there is none.
  TDAField* FindField(std::string_view name);
  TDAField& FieldByName(std::string_view name);

 private:
  void RequireClosed() const;

  TDACDSDataTable* table_;
  std::vector<TDAField> fields_;
};

class TDACDSDataTable {
 public:
  explicit TDACDSDataTable(std::string name);
  TDACDSDataTable(const TDACDSDataTable&) = delete;
  TDACDSDataTable& operator=(const TDACDSDataTable&) = delete;

  const std::string& Name() const { return name_; }

  // Settings. The streamer looks the result up under LogicalName; MaxRecords goes out only
  // through a role parameter the data call's list holds.
  std::string LogicalName = "DynamicDataset";
  TDARemoteDataAdapter* RemoteDataAdapter = nullptr;
  int32_t MaxRecords = -1;
  bool ReadOnly = false;

  bool Active() const { return active_; }
  // Fetches through RemoteDataAdapter and stands on the first row. Does nothing when the
  // table is open. When Fields is empty the result's schema becomes the table's fields;
  // otherwise the present fields are kept and the stream's columns are matched to them by
  // name. Any failure closes the table again (fields built from the failed result are
  // removed) and passes on.
  void Open();
  // Closes the dataset and drops its rows; the fields stay. Nothing when closed.
  void Close();

  TDAFieldCollection& Fields() { return fields_; }
  const TDAFieldCollection& Fields() const { return fields_; }

  // The table's dataset: "RecID" at position 0, then one column per field.
  ClientDataSet& Dataset() { return dataset_; }
  const ClientDataSet& Dataset() const { return dataset_; }

  // End of data: true when the dataset stands past its last row (at once when it has none).
  bool Eof() const { return dataset_.Eof(); }
  void Next() { dataset_.Next(); }
  void First() { dataset_.First(); }

  // The result's columns as the host's dataset takes them: the dataset's without "RecID",
  // none marked required.
  std::vector<FieldDef> ResultFieldDefs() const;

  // For the streamer: opens the dataset empty with "RecID" and the fields' columns.
  ClientDataSet& CreateDataset();

 private:
  std::string name_;
  TDAFieldCollection fields_;
  ClientDataSet dataset_;
  bool active_ = false;
};

}  // namespace kdx::data

#endif  // KDX_DATA_DATA_TABLE_H_
