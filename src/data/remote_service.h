// The dataset fetch paths' components: the remote service component that names the service
// and binds message and channel, the binary data streamer, the remote data adapter with its
// data call, and the data table that holds a fetched result (hidden "RecID" column first).
// Each component is owned by a client module and used by one call at a time.
#ifndef KDX_DATA_REMOTE_SERVICE_H_
#define KDX_DATA_REMOTE_SERVICE_H_

#include <memory>
#include <string>

#include "contract/KDXDataServerLib_Intf.h"

namespace kdx::data {

// Names the remote service for the adapters and binds them to a message and a channel.
class TRORemoteService {
 public:
  TRORemoteService(std::string service_name, contract::TROBinMessage& message,
                   transport::IROTransportChannel& channel)
      : service_name_(std::move(service_name)), message_(message), channel_(channel) {}
  const std::string& ServiceName() const { return service_name_; }
  contract::TROBinMessage& Message() { return message_; }
  transport::IROTransportChannel& Channel() { return channel_; }

 private:
  std::string service_name_;
  contract::TROBinMessage& message_;
  transport::IROTransportChannel& channel_;
};

class TDABINAdapter;         // binary data streamer (data/bin_adapter.h)
class TDARemoteDataAdapter;  // remote data adapter (data/remote_data_adapter.h)
class TDACDSDataTable;       // data table (data/data_table.h)

}  // namespace kdx::data

#endif  // KDX_DATA_REMOTE_SERVICE_H_
