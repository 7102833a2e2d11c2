#include "client/fClientDataModule.h"

#include <exception>
#include <string>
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

// Throws the ConnectionException for the probe's failure `cause`.
[[noreturn]] void ThrowConnectionFailure(std::exception_ptr cause) {
  std::string cause_class, cause_text;
  int http_status = 0;
  try {
    std::rethrow_exception(cause);
  } catch (const TransportException& e) {
    cause_class = "TransportException";
    cause_text = e.what();
    http_status = e.HttpStatus();
  } catch (const ServerException& e) {
    cause_class = "ServerException";
    cause_text = e.what();
  } catch (const DecodeException& e) {
    cause_class = "DecodeException";
    cause_text = e.what();
  } catch (const FileException& e) {
    cause_class = "FileException";
    cause_text = e.what();
  } catch (const Exception& e) {
    cause_class = "Exception";
    cause_text = e.what();
  } catch (const std::exception& e) {
    cause_class = "std::exception";
    cause_text = e.what();
  } catch (...) {
  }
  throw ConnectionException(kConnectionFailureMessage, std::move(cause_class),
                            std::move(cause_text), http_status);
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
    } catch (const CancelledException&) {
      throw;  // the host abandoned the probe: no connection failure
    } catch (...) {
      // Every failure of the probe gives the same text; the cause rides along in the
      // ConnectionException. A link stored above stays stored.
      ThrowConnectionFailure(std::current_exception());
    }
  }
  return *service_link_;
}

}  // namespace kdx::client
