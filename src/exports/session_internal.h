// Shared by the export families: the library-wide session and the not-connected check.
#ifndef KDX_EXPORTS_SESSION_INTERNAL_H_
#define KDX_EXPORTS_SESSION_INTERNAL_H_

#include "client/fClientDataModule.h"
#include "kdx/KDXServiceIF.h"

namespace kdx::exports {

// The session the free functions act on.
Session& LibrarySession();

// The not-connected check: the session's client module, or kdx::Exception
// "You have not connected to the database" when it has none. Sends nothing.
inline client::TClientDataModule& RequireModule(const Session& session) {
  client::TClientDataModule* m = session.Module();
  if (!m) throw Exception(client::kNotConnectedMessage);
  return *m;
}

}  // namespace kdx::exports

#endif  // KDX_EXPORTS_SESSION_INTERNAL_H_
