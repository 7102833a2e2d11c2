// TDABINAdapter: the binary data streamer. (Being built; see data/fetch_path.h.)
#ifndef KDX_DATA_BIN_ADAPTER_H_
#define KDX_DATA_BIN_ADAPTER_H_

#include "data/fetch_path.h"

namespace kdx::data {

class TDABINAdapter {
 public:
};

}  // namespace kdx::data

#endif  // KDX_DATA_BIN_ADAPTER_H_
