#include "client/fClientDataModule.h"

#include <utility>

// The fetch-path components: complete types for the members' destructors.
#include "data/bin_adapter.h"
#include "data/data_table.h"
#include "data/remote_data_adapter.h"
#include "kdx/exception.h"
#include "transport/http_channel.h"
#include "wire/envelope.h"

namespace kdx::client {

namespace {

transport::TROHTTPChannel* HttpChannel(transport::IROTransportChannel* channel) {
  return dynamic_cast<transport::TROHTTPChannel*>(channel);
}

}  // namespace

TClientDataModule::TClientDataModule(const TransportSettings& settings) : settings_(settings) {
  // The key schedule is derived once per module and shared by the channel's envelope.
  auto keys = std::make_shared<const wire::EnvelopeKeys>(settings_.key_text);

  // Transport: channel, message, and the remote service naming the service on both.
  ROChannel = std::make_unique<transport::TROHTTPChannel>(settings_, std::move(keys));
  ROMessage = std::make_unique<contract::TROBinMessage>();
  RORemoteService =
      std::make_unique<data::TRORemoteService>(contract::kServiceName, *ROMessage, *ROChannel);

  // Fetch paths: the streamer, the two data tables and their remote data adapters.
  DABinAdapter = std::make_unique<data::TDABINAdapter>();
  DTGetDataset = std::make_unique<data::TDACDSDataTable>("DTGetDataset");
  DTGetDatasetEx = std::make_unique<data::TDACDSDataTable>("DTGetDatasetEx");
  DARemoteDataAdapter = data::TDARemoteDataAdapter::Create(
      data::FetchPathKind::Plain, RORemoteService.get(), DABinAdapter.get());
  DARemoteDataAdapterEx = data::TDARemoteDataAdapter::Create(
      data::FetchPathKind::Extended, RORemoteService.get(), DABinAdapter.get());
  DTGetDataset->LogicalName = "DynamicDataset";
  DTGetDataset->RemoteDataAdapter = DARemoteDataAdapter.get();
  DTGetDatasetEx->LogicalName = "DynamicDataset";
  DTGetDatasetEx->RemoteDataAdapter = DARemoteDataAdapterEx.get();
}

// Reverse declaration order: the service link first, then the members it borrows. Nothing
// is sent.
TClientDataModule::~TClientDataModule() = default;

void TClientDataModule::SetTargetURL(const std::string& url) {
  if (transport::TROHTTPChannel* http = HttpChannel(ROChannel.get())) {
    http->SetTargetURL(url);
  } else if (!transport::IsValidTargetURL(url)) {
    throw Exception(transport::kInvalidURLMessage);
  }
  settings_.target_url = url;
}

const std::string& TClientDataModule::TargetURL() const { return settings_.target_url; }

contract::IKDXDataservice& TClientDataModule::GetService() {
  if (!service_link_) {
    try {
      // The proxy CoKDXDataservice makes, owned here rather than shared.
      service_link_ = std::make_unique<contract::TKDXDataservice_Proxy>(*ROMessage, *ROChannel);
      service_link_->CheckConnection();  // only an exception fails the probe
    } catch (...) {
      // The cause is dropped on purpose; a link stored above stays stored.
      throw Exception(kConnectionFailureMessage);
    }
  }
  return *service_link_;
}

}  // namespace kdx::client
