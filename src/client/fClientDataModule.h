// TClientDataModule: the container of everything through which a session talks to the data
// service: the HTTP channel, the binary message, the remote service component, the two
// dataset fetch paths and the service link (the proxy, owned by the module). Created by
// Connect, destroyed by Disconnect; used by one thread at a time.
#ifndef KDX_CLIENT_FCLIENTDATAMODULE_H_
#define KDX_CLIENT_FCLIENTDATAMODULE_H_

#include <memory>
#include <string>

#include "contract/KDXDataServerLib_Intf.h"
#include "data/remote_service.h"
#include "kdx/settings.h"
#include "transport/channel.h"

namespace kdx::client {

class TClientDataModule {
 public:
  // Builds the members from `settings` (the stored initial configuration); the service
  // link starts empty and nothing is sent.
  explicit TClientDataModule(const TransportSettings& settings);
  // Destroys the members, then releases the service link; sends nothing.
  ~TClientDataModule();

  TClientDataModule(const TClientDataModule&) = delete;
  TClientDataModule& operator=(const TClientDataModule&) = delete;

  // Target assignment: http and https URLs only; anything else raises kdx::Exception
  // "Invalid URL format" and keeps the previous target.
  void SetTargetURL(const std::string& url);
  const std::string& TargetURL() const;

  // The ensure-service step: the module's proxy, created on first use on ROMessage and
  // ROChannel and probed with CheckConnection; any failure there raises "Unable to connect
  // to server. \r\nIs the Kedrix Data Service running ?" (a proxy created before the probe
  // failed stays). The reference is valid until the module is destroyed.
  contract::IKDXDataservice& GetService();
  bool HasServiceLink() const { return static_cast<bool>(service_link_); }

  const TransportSettings& Settings() const { return settings_; }

 private:
  TransportSettings settings_;

  // Members, in the order they are created.
 public:
  std::unique_ptr<transport::IROTransportChannel> ROChannel;
  std::unique_ptr<contract::TROBinMessage> ROMessage;
  std::unique_ptr<data::TRORemoteService> RORemoteService;
  std::unique_ptr<data::TDABINAdapter> DABinAdapter;
  std::unique_ptr<data::TDACDSDataTable> DTGetDataset;
  std::unique_ptr<data::TDACDSDataTable> DTGetDatasetEx;
  std::unique_ptr<data::TDARemoteDataAdapter> DARemoteDataAdapter;
  std::unique_ptr<data::TDARemoteDataAdapter> DARemoteDataAdapterEx;

 private:
  // The service link: empty until the ensure-service step. Declared after the message and
  // the channel it borrows, so it is destroyed before them.
  std::unique_ptr<contract::IKDXDataservice> service_link_;
};

// Message texts shared by the exports.
inline constexpr const char* kNotConnectedMessage = "You have not connected to the database";
inline constexpr const char* kConnectionFailureMessage =
    "Unable to connect to server. \r\nIs the Kedrix Data Service running ?";

}  // namespace kdx::client

#endif  // KDX_CLIENT_FCLIENTDATAMODULE_H_
