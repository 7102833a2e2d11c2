// The exports' private view of a session: its state, the library-wide session and the
// not-connected check. Not installed; the library's own code and tests only.
#ifndef KDX_EXPORTS_SESSION_INTERNAL_H_
#define KDX_EXPORTS_SESSION_INTERNAL_H_

#include <memory>

#include "client/fClientDataModule.h"
#include "kdx/KDXServiceIF.h"
#include "transport/cancel_switch.h"

namespace kdx {

// A session's state: at most one client module, and the cancel switch that its module's
// channel shares (it outlives every module of the session).
struct Session::Rep {
  std::unique_ptr<client::TClientDataModule> module;
  std::shared_ptr<transport::CancelSwitch> cancel = std::make_shared<transport::CancelSwitch>();
};

// The library's access to a session's module.
struct SessionAccess {
  // The session's module; null when not connected.
  static client::TClientDataModule* Module(const Session& session) {
    return session.rep_->module.get();
  }
  static transport::CancelSwitch* Cancel(const Session& session) {
    return session.rep_->cancel.get();
  }
};

namespace exports {

// The session the free functions act on.
Session& LibrarySession();

// The not-connected check: the session's client module, or kdx::Exception
// "You have not connected to the database" when it has none. Sends nothing.
//
// It also marks the call for Session::Cancel: `scope`, a temporary of the caller's full
// expression, holds the mark until that expression ends, so that in
// `return client::ExecSQL(RequireModule(*this), ...);` the whole routine is the call.
inline client::TClientDataModule& RequireModule(const Session& session,
                                                transport::CallScope&& scope = {}) {
  client::TClientDataModule* m = SessionAccess::Module(session);
  if (!m) throw Exception(client::kNotConnectedMessage);
  scope.Begin(SessionAccess::Cancel(session));
  return *m;
}

}  // namespace exports
}  // namespace kdx

#endif  // KDX_EXPORTS_SESSION_INTERNAL_H_
