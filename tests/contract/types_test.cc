// The contract's arrays and structure: growth, bounds, delete/resize/clear/assign, the
// lazy Definitions of kdxQueryFuncs, its deep copy, and how all three travel.
#include "contract/types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "contract/KDXDataServerLib_Intf.h"
#include "contract/values.h"
#include "kdx/exception.h"

namespace kdx::contract {
namespace {

// Returns the text of a kdx Exception thrown by the function. An exception of another type passes
// through and fails the test, and a function that does not throw gives "no exception", which
// matches none of the expected texts.
std::string Error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

std::vector<int32_t> Items(const BlobPointerArray& a) { return a.ToVector(); }

// Adds the items one at a time, so the capacity follows the growth steps and not the number of
// items: three items leave a capacity of 4, five leave 8.
BlobPointerArray Of(std::initializer_list<int32_t> items) {
  BlobPointerArray a;
  for (int32_t v : items) a.Add(v);
  return a;
}

TEST(Arrays, GrowthStepsFromEachCapacity) {
  // The pairs fit three steps: 4 up to a capacity of 8, 16 from 9 to 64, and above that a quarter
  // of the capacity rounded down. So 64 gives 64 + 16 = 80, 65 gives 65 + 16 = 81 and 100 gives
  // 100 + 25 = 125.
  const std::vector<std::pair<int32_t, int32_t>> cases = {{0, 4},   {4, 8},   {8, 12},   {9, 25},
                                                          {64, 80}, {65, 81}, {100, 125}};
  for (auto [from, to] : cases) {
    SCOPED_TRACE("capacity " + std::to_string(from));
    BlobPointerArray a;
    a.Resize(from);  // full at capacity `from`
    // Add returns the index of the new element, which equals the count before the call.
    EXPECT_EQ(a.Add(42), from);
    EXPECT_EQ(a.Capacity(), to);
    EXPECT_EQ(a.Count(), from + 1);
    EXPECT_EQ(a.GetItem(from), 42);
    TDAStringArray s;
    s.Resize(from);
    s.Add("x");
    EXPECT_EQ(s.Capacity(), to);
  }
  // Appending 13 elements one by one passes 4, 8, 12 and 28.
  BlobPointerArray a;
  std::vector<int32_t> caps;
  for (int i = 0; i < 13; ++i) {
    a.Add(i);
    caps.push_back(a.Capacity());
  }
  // The fifth element finds 4 places full and grows to 8, the ninth grows 8 to 12, and the
  // thirteenth grows 12 by 16 to 28.
  EXPECT_EQ(caps, (std::vector<int32_t>{4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 28}));
}

TEST(Arrays, OutOfRangeAccessFailsAndChangesNothing) {
  BlobPointerArray a = Of({10, 20, 30});
  struct Case {
    const char* name;
    std::function<void()> op;
    std::string error;
  };
  // The operations capture the array by reference, so all cases work on the same one and damage
  // done by one case would show in the checks that follow it. Access by index and Delete report a
  // bad index with different texts.
  const std::vector<Case> cases = {
      {"get -1", [&] { a.GetItem(-1); }, "Array index out of bounds (-1)."},
      {"get count", [&] { a.GetItem(3); }, "Array index out of bounds (3)."},
      {"set count", [&] { a.SetItem(3, 1); }, "Array index out of bounds (3)."},
      {"ref count", [&] { a.GetItemRef(3); }, "Array index out of bounds (3)."},
      {"delete -1", [&] { a.Delete(-1); }, "Invalid index -1"},
      {"delete count", [&] { a.Delete(3); }, "Invalid index 3"},
  };
  ASSERT_EQ(a.Capacity(), 4);  // index 3 lies inside the store but outside the count
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Error(c.op), c.error);
    EXPECT_EQ(Items(a), (std::vector<int32_t>{10, 20, 30}));
    EXPECT_EQ(a.Capacity(), 4);
  }
  BlobPointerArray empty;
  EXPECT_EQ(Error([&] { empty.GetItem(0); }), "Array index out of bounds (0).");
  TDAStringArray strings;
  EXPECT_EQ(Error([&] { strings.GetItem(0); }), "Array index out of bounds (0).");
  EXPECT_EQ(Error([&] { strings.Delete(0); }), "Invalid index 0");
}

TEST(Arrays, DeleteResizeAndClear) {
  // Expected contents and capacity after one operation on the five elements 10 to 50, which start
  // in a store of 8.
  struct Case {
    const char* name;
    std::function<void(BlobPointerArray&)> op;
    std::vector<int32_t> items;
    int32_t capacity;
  };
  // Resize makes the capacity equal to the new count in both directions, and new places hold 0.
  // Delete can shrink the store as well: removing one of five elements leaves four in a store of
  // 4.
  const std::vector<Case> cases = {
      {"delete first", [](auto& a) { a.Delete(0); }, {20, 30, 40, 50}, 4},
      {"delete middle", [](auto& a) { a.Delete(2); }, {10, 20, 40, 50}, 4},
      {"delete last", [](auto& a) { a.Delete(4); }, {10, 20, 30, 40}, 4},
      {"resize down", [](auto& a) { a.Resize(2); }, {10, 20}, 2},
      {"resize up", [](auto& a) { a.Resize(7); }, {10, 20, 30, 40, 50, 0, 0}, 7},
      {"resize down then up",
       [](auto& a) {
         // The elements dropped by the first call must not reappear when the array grows again, so
         // the result is 10, 0, 0 and not 10, 20, 30.
         a.Resize(1);
         a.Resize(3);
       },
       {10, 0, 0},
       3},
      {"resize 0", [](auto& a) { a.Resize(0); }, {}, 0},
      {"clear", [](auto& a) { a.Clear(); }, {}, 0},
      {"clear then add",
       [](auto& a) {
         // A cleared array has no store, so the next Add begins again with the first growth step,
         // from 0 to 4.
         a.Clear();
         a.Add(1);
       },
       {1},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its array, so each gets a fresh one.
    BlobPointerArray a = Of({10, 20, 30, 40, 50});
    ASSERT_EQ(a.Capacity(), 8);
    c.op(a);
    EXPECT_EQ(Items(a), c.items);
    EXPECT_EQ(a.Count(), static_cast<int32_t>(c.items.size()));
    EXPECT_EQ(a.Capacity(), c.capacity);
  }
}

TEST(Arrays, AssignCopiesElementsAndRefusesOtherTypes) {
  BlobPointerArray source = Of({1, 2, 3});
  BlobPointerArray target = Of({9, 9, 9, 9, 9, 9});
  target.Assign(source);
  EXPECT_EQ(Items(target), (std::vector<int32_t>{1, 2, 3}));
  // The target takes the source's count as its capacity: neither the source's store of 4 nor its
  // own former store of 8 is kept.
  EXPECT_EQ(target.Capacity(), 3);
  // Changing the source afterwards shows that the target holds its own elements.
  source.SetItem(0, 100);
  EXPECT_EQ(target.GetItem(0), 1);

  auto strings = TDAStringArray::From({"a", "b"});
  TDAStringArray copy;
  copy.Assign(*strings);
  EXPECT_EQ(copy.ToVector(), (std::vector<std::string>{"a", "b"}));

  kdxQueryFuncs q;
  struct Case {
    std::function<void()> op;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[&] { target.Assign(*strings); }, "Cannot assign a TDAStringArray to a BlobPointerArray."},
      {[&] { copy.Assign(source); }, "Cannot assign a BlobPointerArray to a TDAStringArray."},
      {[&] { copy.Assign(q); }, "Cannot assign a kdxQueryFuncs to a TDAStringArray."},
      {[&] { q.Assign(copy); }, "Cannot assign a TDAStringArray to a kdxQueryFuncs."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Error(c.op), c.error);
  }
  // The type is checked before anything is replaced, so the refused assignments leave the earlier
  // contents in place. The structure does not even get its lazy array.
  EXPECT_EQ(Items(target), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(copy.ToVector(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(q.HasDefinitions());
}

TEST(QueryFuncs, DefinitionsAreCreatedEmptyWhenFirstRead) {
  kdxQueryFuncs q;
  EXPECT_EQ(q.AuthorityName, "");
  EXPECT_EQ(q.AuthorityID, 0);
  EXPECT_EQ(q.IntDBType, 0);
  // HasDefinitions has to be asked before the array is read, because calling Definitions creates
  // it.
  EXPECT_FALSE(q.HasDefinitions());
  EXPECT_EQ(q.Definitions().Count(), 0);
  EXPECT_TRUE(q.HasDefinitions());
  TDAStringArray* first = &q.Definitions();
  // Later reads return the same object, so changes made through the returned reference are kept.
  EXPECT_EQ(&q.Definitions(), first);
  q.SetDefinitions(TDAStringArray::From({"x"}));
  EXPECT_EQ(q.Definitions().ToVector(), std::vector<std::string>{"x"});
  // Null puts the structure back into the state where the next read creates an empty array.
  q.SetDefinitions(nullptr);
  EXPECT_FALSE(q.HasDefinitions());
}

TEST(QueryFuncs, AssignIsADeepCopy) {
  kdxQueryFuncs source;
  source.AuthorityName = "auth";
  source.AuthorityID = 5;
  source.IntDBType = 2;
  source.Definitions().Add("a=1");
  kdxQueryFuncs copy;
  // This entry must be gone after Assign, which replaces the definitions and does not append to
  // them.
  copy.Definitions().Add("old");
  copy.Assign(source);
  EXPECT_EQ(copy.AuthorityName, "auth");
  EXPECT_EQ(copy.AuthorityID, 5);
  EXPECT_EQ(copy.IntDBType, 2);
  EXPECT_EQ(copy.Definitions().ToVector(), std::vector<std::string>{"a=1"});
  EXPECT_NE(&copy.Definitions(), &source.Definitions());
  // One append and one overwrite in the copy: neither may reach the source, which a shared array
  // would let through.
  copy.Definitions().Add("b=2");
  copy.Definitions().SetItem(0, "changed");
  EXPECT_EQ(source.Definitions().ToVector(), std::vector<std::string>{"a=1"});

  // A source without definitions gives the copy an empty array.
  kdxQueryFuncs bare;
  copy.Assign(bare);
  EXPECT_EQ(copy.Definitions().Count(), 0);
  EXPECT_EQ(copy.AuthorityName, "");
}

// Encodes a string with the real writer, so the expected bytes below fix the order and presence of
// the values without spelling out how one string is stored.
std::string Str(std::string_view s) {
  std::string out;
  wire::Writer(out).String(s);
  return out;
}
std::string I32(int32_t v) {
  std::string out;
  wire::Writer(out).Int32(v);
  return out;
}

TEST(QueryFuncs, TravelsWithTheTypeNameThenFieldsInCaseInsensitiveNameOrder) {
  kdxQueryFuncs q;
  q.AuthorityName = "auth";
  q.AuthorityID = 0x01020304;
  q.IntDBType = 9;
  std::string out;
  // The writer appends to the string it was given. Clearing that string below therefore starts a
  // new message with the same writer.
  wire::Writer w(out);
  WriteQueryFuncs(w, &q);
  const std::string no_definitions = std::string(1, '\1') + Str("kdxQueryFuncs") + I32(0x01020304) +
                                     Str("auth") + '\1' + I32(0) + I32(9);
  EXPECT_EQ(out, no_definitions);  // Definitions never null: an empty array

  q.Definitions().Add("d1");
  q.Definitions().Add("d2");
  out.clear();
  WriteQueryFuncs(w, &q);
  EXPECT_EQ(out, std::string(1, '\1') + Str("kdxQueryFuncs") + I32(0x01020304) + Str("auth") +
                     '\1' + I32(2) + Str("d1") + Str("d2") + I32(9));
  wire::Reader r(out);
  auto back = ReadQueryFuncs(r);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->AuthorityName, "auth");
  EXPECT_EQ(back->AuthorityID, 0x01020304);
  EXPECT_EQ(back->IntDBType, 9);
  EXPECT_EQ(back->Definitions().ToVector(), (std::vector<std::string>{"d1", "d2"}));

  out.clear();
  WriteQueryFuncs(w, nullptr);
  // A null structure is a single zero byte, with neither type name nor fields after it.
  EXPECT_EQ(out, std::string(1, '\0'));
  wire::Reader rn(out);
  EXPECT_EQ(ReadQueryFuncs(rn), nullptr);
}

TEST(QueryFuncs, ReaderLooksTheTypeNameUpWithoutRegardToCase) {
  // The reader finds the type name through the registry, and another test may have emptied that.
  InitializeContractModule();
  struct Case {
    std::string type_name;
    std::string error;  // empty: accepted
  };
  // The offsets are where reading stands after the name: 1 presence byte, 4 bytes of length and
  // the letters. That gives 1 + 4 + 12 = 17 for the unknown name and 1 + 4 + 16 = 21 for the
  // registered name of another type.
  const std::vector<Case> cases = {
      {"kdxQueryFuncs", ""},
      {"KDXQUERYFUNCS", ""},
      {"kdxqueryfuncs", ""},
      {"kdxQueryFunc",
       "Malformed data: structure type name \"kdxQueryFunc\" is not a registered type at offset "
       "17"},
      {"BlobPointerArray",
       "Malformed data: kdxQueryFuncs has type \"BlobPointerArray\" where kdxQueryFuncs is "
       "expected at offset 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_name);
    // The zero byte after the string "a" stands for null Definitions. The writer does not produce
    // this for a structure, but the reader accepts it.
    const std::string bytes =
        std::string(1, '\1') + Str(c.type_name) + I32(1) + Str("a") + std::string(1, '\0') + I32(2);
    wire::Reader r(bytes);
    if (c.error.empty()) {
      auto q = ReadQueryFuncs(r);
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(q->AuthorityID, 1);
      EXPECT_EQ(q->IntDBType, 2);
      EXPECT_TRUE(r.AtEnd());
    } else {
      std::string error;
      try {
        ReadQueryFuncs(r);
      } catch (const DecodeException& e) {
        error = e.what();
      }
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(Arrays, TravelWithCountAndElements) {
  auto s = TDAStringArray::From({"ab", ""});
  BlobPointerArray b = Of({-1, 7});
  std::string out;
  wire::Writer w(out);
  WriteStringArray(w, s.get());
  WriteStringArray(w, nullptr);
  WriteBlobPointerArray(w, &b);
  TDAStringArray empty;
  WriteStringArray(w, &empty);
  // Null and empty stay distinct: a null array is one zero byte, an empty one is a presence byte
  // and a count of 0. An empty string is still an element and is counted.
  EXPECT_EQ(out, std::string(1, '\1') + I32(2) + Str("ab") + Str("") + std::string(1, '\0') + '\1' +
                     I32(2) + I32(-1) + I32(7) + '\1' + I32(0));
  wire::Reader r(out);
  // Arrays carry no name or type on the wire, so they have to be read in the order and with the
  // types they were written.
  EXPECT_EQ(ReadStringArray(r)->ToVector(), (std::vector<std::string>{"ab", ""}));
  EXPECT_EQ(ReadStringArray(r), nullptr);
  EXPECT_EQ(ReadBlobPointerArray(r)->ToVector(), (std::vector<int32_t>{-1, 7}));
  auto e = ReadStringArray(r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Count(), 0);
  EXPECT_TRUE(r.AtEnd());

  // A count the remaining bytes cannot hold is refused before the array is sized.
  const std::string huge = std::string(1, '\1') + I32(0x7FFFFFFF) + I32(1);
  wire::Reader rh(huge);
  std::string error;
  try {
    ReadBlobPointerArray(rh);
  } catch (const DecodeException& ex) {
    error = ex.what();
  }
  EXPECT_EQ(
      error,
      "Malformed data: BlobPointerArray of 2147483647 exceeds the remaining 4 bytes at offset 1");
}

}  // namespace
}  // namespace kdx::contract
