// TDARemoteDataAdapter: the remote data adapter of a fetch path. (Being built; see data/fetch_path.h.)
#ifndef KDX_DATA_REMOTE_DATA_ADAPTER_H_
#define KDX_DATA_REMOTE_DATA_ADAPTER_H_

#include "data/fetch_path.h"

namespace kdx::data {

class TDARemoteDataAdapter {
 public:
};

}  // namespace kdx::data

#endif  // KDX_DATA_REMOTE_DATA_ADAPTER_H_
