// Building dataset streams for the dataset tests.
#ifndef KDX_TESTS_DATASETS_STREAM_UTIL_H_
#define KDX_TESTS_DATASETS_STREAM_UTIL_H_

#include <functional>
#include <string>
#include <vector>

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
