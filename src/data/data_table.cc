/*
 * Takes a table from its field list to fetched rows and back to closed. Open passes the table to
 * its adapter's Fill and then moves the dataset to the first row; CreateDataset turns the field
 * list into dataset columns, and ResultFieldDefs turns columns back into a list. Fields hold a
 * pointer to their table, so a value read follows the dataset's current record.
 */
#include "data/data_table.h"

#include <utility>

#include "data/client_dataset_impl.h"
#include "data/remote_data_adapter.h"
#include "base/names.h"
#include "kdx/exception.h"

namespace kdx::data {

namespace {

using base::SameName;

}  // namespace

// ---- fields ----

Variant TDAField::Value() const {
  if (!table_->Active()) throw Exception("Cannot perform this operation on a closed dataset");
  return table_->Dataset().Value(index_ + 1);
}

std::string TDAField::AsString() const { return Value().ToString(); }

void TDAFieldCollection::RequireClosed() const {
  if (table_->Active()) throw Exception("Cannot change the fields of an open table");
}

void TDAFieldCollection::Clear() {
  RequireClosed();
  fields_.clear();
}

TDAField& TDAFieldCollection::Add(FieldDef def) {
  RequireClosed();
  // Count() is taken before the push, so the first field gets index 0 and reads dataset column 1.
  fields_.push_back(TDAField(table_, Count(), std::move(def)));
  // The reference holds only until a later Add reallocates the vector or Clear empties it.
  return fields_.back();
}

TDAField* TDAFieldCollection::FindField(std::string_view name) {
  // Add accepts duplicate names; the earliest match wins here.
  for (TDAField& f : fields_)
    if (SameName(f.Name(), name)) return &f;
  return nullptr;
}

TDAField& TDAFieldCollection::FieldByName(std::string_view name) {
  TDAField* f = FindField(name);
  if (!f) throw Exception("Field '" + std::string(name) + "' not found");
  return *f;
}

// ---- table ----

TDACDSDataTable::TDACDSDataTable(std::string name) : name_(std::move(name)), fields_(this) {}

void TDACDSDataTable::Open() {
  if (active_) return;
  if (!RemoteDataAdapter) throw Exception(name_ + ": no remote data adapter");
  // Taken before Fill, which may add fields, so the handler removes only a list that started
  // empty.
  const bool apply_schema = fields_.Count() == 0;
  try {
    RemoteDataAdapter->Fill(*this, apply_schema);
    dataset_.First();
  } catch (...) {
    dataset_.Close();
    if (apply_schema) fields_.Clear();
    throw;
  }
  // Set last because RequireClosed tests it: fields can still change during Fill and in the
  // handler.
  active_ = true;
}

void TDACDSDataTable::Close() {
  if (!active_ && !dataset_.Active()) return;
  active_ = false;
  dataset_.Close();
}

std::vector<FieldDef> TDACDSDataTable::ResultFieldDefs() const {
  std::vector<FieldDef> defs;
  const int32_t n = dataset_.FieldCount();
  // Without the guard, n = 0 would turn -1 into a huge size_t.
  defs.reserve(static_cast<size_t>(n > 0 ? n - 1 : 0));
  for (int32_t i = 1; i < n; ++i) {
    const FieldDef& f = dataset_.FieldDefAt(i);
    defs.push_back(FieldDef{f.name, f.type, f.size, false});
  }
  return defs;
}

ClientDataSet& TDACDSDataTable::CreateDataset() {
  std::vector<FieldDef> defs;
  defs.reserve(static_cast<size_t>(fields_.Count()) + 1);
  defs.push_back(FieldDef{kRecIDFieldName, FieldType::Integer, 0, false});
  for (int32_t i = 0; i < fields_.Count(); ++i) defs.push_back(fields_[i].Def());
  // "RecID" is the table's own column: a result column of that name does not clash with it.
  ClientDataSetAccess::Storage(dataset_).Open(std::move(defs), /*unique_from=*/1);
  return dataset_;
}

}  // namespace kdx::data
