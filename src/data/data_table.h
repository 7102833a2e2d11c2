// TDACDSDataTable: the data table of a fetch path. (Being built; see data/fetch_path.h.)
#ifndef KDX_DATA_DATA_TABLE_H_
#define KDX_DATA_DATA_TABLE_H_

#include "data/fetch_path.h"

namespace kdx::data {

class TDACDSDataTable {
 public:
};

}  // namespace kdx::data

#endif  // KDX_DATA_DATA_TABLE_H_
