// The contract module's registrations: the five entries made at start-up in order, removed
// in the same order at shut-down, and looked up without regard to letter case.
#include "contract/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/KDXDataServerLib_Intf.h"

namespace kdx::contract {
namespace {

// The offset must not exceed the journal's present size, since an iterator past the end would be
// undefined. Passing the size taken before a step yields just what that step added, or an empty
// vector if it added nothing.
std::vector<std::string> JournalSince(size_t from) {
  std::vector<std::string> j = RegistryJournal();
  return {j.begin() + static_cast<std::ptrdiff_t>(from), j.end()};
}

TEST(Registry, ModuleRegistersFiveEntriesAndRemovesThemInTheSameOrder) {
  // The module registered itself when the program loaded.
  ASSERT_NE(FindROClass("kdxQueryFuncs"), nullptr);
  // The entries made at load time, and those of tests that ran earlier, are already in the
  // journal, so the expected lists are compared from this mark on and not from the beginning.
  const size_t before = RegistryJournal().size();
  InitializeContractModule();  // a second start-up is harmless
  EXPECT_EQ(RegistryJournal().size(), before);

  FinalizeContractModule();
  EXPECT_EQ(JournalSince(before), (std::vector<std::string>{
                                      "-type kdxQueryFuncs",
                                      "-type BlobPointerArray",
                                      "-proxy {C8DC0F51-ECB0-4A08-ABAE-63CAF9253DE4}",
                                      "-writer {548F35E8-987A-4618-B1DA-9F7D186A9F34}",
                                      "-invoker NewEventSink",
                                  }));
  EXPECT_EQ(FindROClass("kdxQueryFuncs"), nullptr);
  EXPECT_EQ(FindROClass("BlobPointerArray"), nullptr);
  EXPECT_EQ(FindProxyClass(kInterfaceId), nullptr);
  EXPECT_EQ(FindEventWriterClass(kNewEventSinkWriterId), nullptr);
  EXPECT_EQ(FindEventInvokerClass(kNewEventSinkName), nullptr);
  // A second shut-down finds nothing left to remove, so the journal still holds just the five
  // removals beyond the mark.
  FinalizeContractModule();
  EXPECT_EQ(RegistryJournal().size(), before + 5);

  // Starting up again after a shut-down makes all five entries anew. It also puts the registry
  // back for the tests that run later in the same process.
  InitializeContractModule();
  EXPECT_EQ(JournalSince(before + 5), (std::vector<std::string>{
                                          "+type kdxQueryFuncs",
                                          "+type BlobPointerArray",
                                          "+proxy {C8DC0F51-ECB0-4A08-ABAE-63CAF9253DE4}",
                                          "+writer {548F35E8-987A-4618-B1DA-9F7D186A9F34}",
                                          "+invoker NewEventSink",
                                      }));
}

TEST(Registry, LookupsIgnoreLetterCaseAndMakeTheRightObjects) {
  // Makes the test independent of the order of tests; if the entries already exist, this call
  // changes nothing.
  InitializeContractModule();
  const ComplexTypeFactory* q = FindROClass("KDXQUERYFUNCS");
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ((*q)()->ClassName(), "kdxQueryFuncs");
  const ComplexTypeFactory* b = FindROClass("blobpointerarray");
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ((*b)()->ClassName(), "BlobPointerArray");
  EXPECT_EQ(FindROClass("TDAStringArray"), nullptr);  // arrays need no type name on the wire
  EXPECT_NE(FindProxyClass("{c8dc0f51-ecb0-4a08-abae-63caf9253de4}"), nullptr);
  EXPECT_NE(FindEventWriterClass("{548f35e8-987a-4618-b1da-9f7d186a9f34}"), nullptr);
  const EventInvokerFactory* inv = FindEventInvokerClass("newEVENTsink");
  ASSERT_NE(inv, nullptr);
  // The cast looks at the object the factory really made. The temporary that owns it lives until
  // the end of the full expression, which covers the cast.
  EXPECT_NE(dynamic_cast<TNewEventSink_Invoker*>((*inv)().get()), nullptr);
  const EventWriterFactory* wr = FindEventWriterClass(kNewEventSinkWriterId);
  EXPECT_NE(dynamic_cast<TNewEventSink_Writer*>((*wr)().get()), nullptr);
  EXPECT_EQ(FindProxyClass(kBaseInterfaceId), nullptr);
}

}  // namespace
}  // namespace kdx::contract
