// Fuzzes DatasetStreamReader: walks every dataset, row and value of the input (reading
// each non-null value with the call its field type takes), then looks "DynamicDataset"
// up in a second pass. Must either finish or throw kdx::DecodeException.
#include <string>

#include "kdx/exception.h"
#include "wire/dataset_stream.h"

using kdx::wire::DatasetStreamReader;
using kdx::wire::StreamFieldType;

namespace {

void ReadValue(DatasetStreamReader& r, StreamFieldType t) {
  switch (t) {
    case StreamFieldType::Integer:
    case StreamFieldType::AutoInc:
      r.Int32();
      break;
    case StreamFieldType::LargeInt:
    case StreamFieldType::Currency:
    case StreamFieldType::DateTime:
      r.Int64();
      break;
    case StreamFieldType::Float:
      r.Double();
      break;
    case StreamFieldType::Boolean:
      r.Boolean();
      break;
    case StreamFieldType::WideString:
    case StreamFieldType::WideMemo:
      r.WideString();
      break;
    case StreamFieldType::String:
    case StreamFieldType::Blob:
    case StreamFieldType::Memo:
    case StreamFieldType::Decimal:
      r.String();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    DatasetStreamReader r(in);
    int row = 0;
    while (r.NextDataset()) {
      while (r.NextRow()) {
        // Alternate rows are left unread, so that skipping is exercised too.
        if (++row % 2 == 0) continue;
        for (size_t i = 0; i < r.fields().size(); ++i)
          if (!r.IsNull(i)) ReadValue(r, r.fields()[i].type);
      }
    }
  } catch (const kdx::DecodeException&) {
  }
  try {
    DatasetStreamReader r(in);
    r.FindDataset("DynamicDataset");
    while (r.NextRow()) {
    }
  } catch (const kdx::DecodeException&) {
  }
  return 0;
}
