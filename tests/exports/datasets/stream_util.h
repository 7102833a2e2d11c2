// Building dataset streams for the dataset tests.
#ifndef KDX_TESTS_DATASETS_STREAM_UTIL_H_
#define KDX_TESTS_DATASETS_STREAM_UTIL_H_

#include <functional>
#include <string>
#include <vector>

#include "kdx/client_dataset.h"
#include "kdx/exception.h"
#include "wire/dataset_stream.h"

namespace kdx::datasettest {

// One dataset named `name` with `fields`; `rows` writes the rows.
inline std::string Stream(const std::vector<wire::StreamField>& fields,
                          const std::function<void(wire::DatasetStreamWriter&)>& rows,
                          const std::string& name = "DynamicDataset") {
  std::string out;
  wire::DatasetStreamWriter w(out);
  w.BeginDataset(name, fields);
  if (rows) rows(w);
  w.EndDataset();
  w.Finish();
  return out;
}

// A dataset the host filled before a call: one column "old", one row "kept".
inline ClientDataSet HostDataset() {
  ClientDataSet ds;
  ds.FieldDefs() = {{"old", FieldType::String, 5, true}};
  ds.CreateDataSet();
  ds.Append();
  ds.SetValue(0, Variant("kept"));
  ds.Post();
  return ds;
}

// The exception text of f(), or "<no exception>".
inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace kdx::datasettest

#endif  // KDX_TESTS_DATASETS_STREAM_UTIL_H_
