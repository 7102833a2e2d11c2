// The contract's structures and arrays: kdxQueryFuncs, BlobPointerArray, TDAStringArray and
// VariantArray, on a small complex-type base. Each object is used by one call at a time.
#ifndef KDX_CONTRACT_TYPES_H_
#define KDX_CONTRACT_TYPES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kdx/variant.h"

namespace kdx::contract {

// Base of the contract's structures and arrays.
class TROComplexType {
 public:
  virtual ~TROComplexType();
  virtual const char* ClassName() const = 0;
  // Copies from `source`. The base fails with "Cannot assign a <source> to a <target>."
  // and changes nothing; types that know the source override it.
  virtual void Assign(const TROComplexType& source);
};

// Array protocol shared by BlobPointerArray and TDAStringArray. Elements 0 .. Count()-1 are
// valid; the backing store's capacity may exceed the count and grows by the contract's rule
// (Grow). Out-of-range access fails with "Array index out of bounds (%d).", deletion with
// "Invalid index %d"; the array is unchanged after such a failure.
template <typename T>
class TROArray : public TROComplexType {
 public:
  using value_type = T;

  int32_t Count() const { return count_; }
  int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }
  static constexpr int32_t ElementSize() { return sizeof(T); }

  const T& GetItem(int32_t index) const { return items_[Check(index)]; }
  void SetItem(int32_t index, T value) { items_[Check(index)] = std::move(value); }
  // Address of element i, for 0 <= i < Count().
  T* GetItemRef(int32_t index) { return &items_[Check(index)]; }
  const T& operator[](int32_t index) const { return GetItem(index); }

  // Stores `value` at index Count(), growing the store when it is full; returns the index.
  int32_t Add(T value) {
    if (count_ == Capacity()) Grow();
    items_[count_] = std::move(value);
    return count_++;
  }
  // Capacity and count both become n; new elements are zero / empty.
  void Resize(int32_t n) {
    items_.resize(n < 0 ? 0 : n);
    for (int32_t i = count_; i < n; ++i) items_[i] = T{};
    count_ = n < 0 ? 0 : n;
  }
  void Clear() {
    items_.clear();
    items_.shrink_to_fit();
    count_ = 0;
  }
  // Moves elements i+1 .. Count()-1 down one place; capacity becomes Count()-1.
  void Delete(int32_t index);
  // One growth step of the backing store: capacity c > 64 grows by c / 4, 9..64 by 16,
  // 8 or less by 4.
  void Grow() {
    const int32_t c = Capacity();
    const int32_t delta = c > 64 ? c / 4 : (c > 8 ? 16 : 4);
    items_.resize(static_cast<size_t>(c) + static_cast<size_t>(delta));
  }

  // Element-wise copy from an array of the same type.
  void Assign(const TROComplexType& source) override;

  std::vector<T> ToVector() const { return {items_.begin(), items_.begin() + count_}; }

 protected:
  size_t Check(int32_t index) const;

 private:
  std::vector<T> items_;  // size() is the capacity
  int32_t count_ = 0;
};

// Array of Integer: the upload handle of SaveLargeBlobFieldStart / SaveLargeBlobFieldAddChunk.
class BlobPointerArray final : public TROArray<int32_t> {
 public:
  const char* ClassName() const override { return "BlobPointerArray"; }
};

// Typed parameter values (the KDXParams interface's VariantArray) as a data call's
// parameter: a list with no nil form, travelling as a count and its Variants.
class VariantArray final : public TROComplexType {
 public:
  const char* ClassName() const override { return "VariantArray"; }
  std::vector<kdx::Variant> Items;
};

// Array of String.
class TDAStringArray final : public TROArray<std::string> {
 public:
  const char* ClassName() const override { return "TDAStringArray"; }
  static std::unique_ptr<TDAStringArray> From(const std::vector<std::string>& items);
};

// Authority data and definition strings sent with GetDataAndSchemaEx and ExecuteSQLEx.
class kdxQueryFuncs final : public TROComplexType {
 public:
  kdxQueryFuncs();
  ~kdxQueryFuncs() override;
  const char* ClassName() const override { return "kdxQueryFuncs"; }

  std::string AuthorityName;
  int32_t AuthorityID = 0;
  int32_t IntDBType = 0;

  // The definitions array; created empty the first time it is read while unset.
  TDAStringArray& Definitions() const;
  bool HasDefinitions() const { return definitions_ != nullptr; }
  // Replaces the held array (nullptr unsets it).
  void SetDefinitions(std::unique_ptr<TDAStringArray> definitions);

  // Copies the three scalars and an element-wise copy of Definitions from another
  // kdxQueryFuncs; any other source fails as the base does.
  void Assign(const TROComplexType& source) override;

 private:
  mutable std::unique_ptr<TDAStringArray> definitions_;
};

}  // namespace kdx::contract

#endif  // KDX_CONTRACT_TYPES_H_
