// The demo database that kdx-dataservice serves as "demo" when no data source is given.
#ifndef KDX_SERVER_BACKENDS_DEMO_H_
#define KDX_SERVER_BACKENDS_DEMO_H_

#include <string>

namespace kdx::server {

// Creates the SQLite file at `path` with a few tables, rows and a view, unless the file
// already holds them. Throws ServiceError when SQLite refuses.
void CreateDemoDatabase(const std::string& path);

}  // namespace kdx::server

#endif  // KDX_SERVER_BACKENDS_DEMO_H_
