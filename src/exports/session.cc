// The session exports Connect and Disconnect, kdx::Session's life, and the library-wide
// session that the free functions act on.
//
// A session owns at most one client module. Connect creates it from InitialSettings()
// when none exists, retargets it when given a URL of two or more characters, takes the
// service link through the ensure-service step (creating and probing the proxy the first
// time) and asks CheckConnection for the verdict. Disconnect, the session's destruction
// and, for the library-wide session, unloading the library destroy the module without a
// remote call.
#include <memory>
#include <string>
#include <utility>

#include "client/fClientDataModule.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"

namespace kdx {

Session::Session() : rep_(std::make_unique<Rep>()) {}

// Destroys a module that still exists; sends nothing.
Session::~Session() { Disconnect(); }

bool Session::Connected() const { return rep_->module != nullptr; }

bool Session::Connect(const std::string& target_url) {
  std::unique_ptr<client::TClientDataModule>& module = rep_->module;
  // A failed creation leaves the session without a module.
  if (!module) {
    module = std::make_unique<client::TClientDataModule>(InitialSettings());
    module->ROChannel->set_cancel_switch(rep_->cancel);
  }
  transport::CallScope call(rep_->cancel.get());  // the probe may be cancelled
  // An empty or one-character text keeps the current target; a rejected URL raises
  // "Invalid URL format" before anything is sent, and the module stays.
  if (target_url.size() >= 2) module->SetTargetURL(target_url);
  // Creates and probes the link the first time (a ConnectionException "Unable to connect
  // to server. ..." carrying the cause, on any failure there); afterwards it sends nothing. The verdict's exceptions reach the caller
  // unchanged.
  return module->GetService().CheckConnection() == 1;
}

// Any thread: raises the switch only while a call is marked (RequireModule, Connect).
void Session::Cancel() { rep_->cancel->Cancel(); }

void Session::Disconnect() {
  // The session forgets the module before it is destroyed.
  std::unique_ptr<client::TClientDataModule> module = std::move(rep_->module);
  module.reset();
}

namespace exports {
namespace {

// The library-wide session. Its destructor runs when the library is unloaded (or the
// program that links it exits) and destroys a module that still exists without a remote
// call.
Session g_library_session;

}  // namespace

Session& LibrarySession() { return g_library_session; }

}  // namespace exports

bool Connect(const std::string& target_url) {
  return exports::LibrarySession().Connect(target_url);
}

void Disconnect() { exports::LibrarySession().Disconnect(); }

void Cancel() { exports::LibrarySession().Cancel(); }

}  // namespace kdx
