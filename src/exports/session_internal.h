// The exports' private view of a session: its state, the library-wide session and the
// not-connected check. Not installed; the library's own code and tests only.
#ifndef KDX_EXPORTS_SESSION_INTERNAL_H_
#define KDX_EXPORTS_SESSION_INTERNAL_H_

#include <memory>

#include "client/fClientDataModule.h"
#include "kdx/KDXServiceIF.h"

namespace kdx {

// A session's state: at most one client module.
struct Session::Rep {
  std::unique_ptr<client::TClientDataModule> module;
};

// The library's access to a session's module.
struct SessionAccess {
  // The session's module; null when not connected.
  static client::TClientDataModule* Module(const Session& session) {
    return session.rep_->module.get();
  }
};

namespace exports {

// The session the free functions act on.
Session& LibrarySession();

// The not-connected check: the session's client module, or kdx::Exception
// "You have not connected to the database" when it has none. Sends nothing.
inline client::TClientDataModule& RequireModule(const Session& session) {
  client::TClientDataModule* m = SessionAccess::Module(session);
  if (!m) throw Exception(client::kNotConnectedMessage);
  return *m;
}

}  // namespace exports
}  // namespace kdx

#endif  // KDX_EXPORTS_SESSION_INTERNAL_H_
