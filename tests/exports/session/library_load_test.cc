// The shared library loaded at run time, as a host does: nothing is sent at load, Connect
// works through the exported symbol, and unloading with a live module sends nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "support/scripted_server.h"

namespace {

// kdx::Connect(const std::string&) and kdx::Disconnect(), by their exported C++ names.
using ConnectFn = bool (*)(const std::string&);
using DisconnectFn = void (*)();
constexpr const char* kConnectSymbol =
    "_ZN3kdx7ConnectERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
constexpr const char* kDisconnectSymbol = "_ZN3kdx10DisconnectEv";

TEST(LibraryLoad, UnloadWithALiveModuleSendsNothing) {
  kdx::testing::ScriptedServer server;
  void* lib = dlopen(KDX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_EQ(server.RequestCount(), 0u);  // loading sends nothing

  auto connect = reinterpret_cast<ConnectFn>(dlsym(lib, kConnectSymbol));
  auto disconnect = reinterpret_cast<DisconnectFn>(dlsym(lib, kDisconnectSymbol));
  ASSERT_NE(connect, nullptr) << dlerror();
  ASSERT_NE(disconnect, nullptr) << dlerror();

  EXPECT_TRUE(connect(server.Url()));
  EXPECT_EQ(server.Count("CheckConnection"), 2u);

  ASSERT_EQ(dlclose(lib), 0) << dlerror();
  // The library is really gone (its unload step ran), and it sent nothing on the way out.
  EXPECT_EQ(dlopen(KDX_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST(LibraryLoad, OnlyTaggedSymbolsLeaveTheLibrary) {
  void* lib = dlopen(KDX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_NE(dlsym(lib, kDisconnectSymbol), nullptr);
  // The library-wide session accessor is internal.
  EXPECT_EQ(dlsym(lib, "_ZN3kdx7exports14LibrarySessionEv"), nullptr);
  dlclose(lib);
}

}  // namespace
