// TClientDataModule: the container of everything through which a session talks to the data
// service: the HTTP channel, the binary message, the remote service component, the two
// dataset fetch paths and the cached service link. Created by Connect, destroyed by
// Disconnect; used by one thread at a time.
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

  // The ensure-service step: the cached link, created and probed with CheckConnection on
  // first use; any failure there raises "Unable to connect to server. \r\nIs the Kedrix
  // Data Service running ?" (a link stored before the probe failed stays stored).
  std::shared_ptr<contract::IKDXDataservice> GetService();
  bool HasServiceLink() const { return static_cast<bool>(service_link_); }

  const TransportSettings& Settings() const { return settings_; }

  // Members, in the order they are created. The link is declared first so that it is
  // released after every other member has been destroyed.
 private:
  std::shared_ptr<contract::IKDXDataservice> service_link_;
  TransportSettings settings_;

 public:
  std::unique_ptr<transport::IROTransportChannel> ROChannel;
  std::unique_ptr<contract::TROBinMessage> ROMessage;
  std::unique_ptr<data::TRORemoteService> RORemoteService;
  std::unique_ptr<data::TDABINAdapter> DABinAdapter;
  std::unique_ptr<data::TDACDSDataTable> DTGetDataset;
  std::unique_ptr<data::TDACDSDataTable> DTGetDatasetEx;
  std::unique_ptr<data::TDARemoteDataAdapter> DARemoteDataAdapter;
  std::unique_ptr<data::TDARemoteDataAdapter> DARemoteDataAdapterEx;
};

// Message texts shared by the exports.
inline constexpr const char* kNotConnectedMessage = "You have not connected to the database";
inline constexpr const char* kConnectionFailureMessage =
    "Unable to connect to server. \r\nIs the Kedrix Data Service running ?";

}  // namespace kdx::client

#endif  // KDX_CLIENT_FCLIENTDATAMODULE_H_
