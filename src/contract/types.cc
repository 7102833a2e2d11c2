/*
 * Implements copying, bounds checks and deletion for the contract's arrays, and the lazily created
 * definitions of kdxQueryFuncs. Each Assign override tests the source's runtime type and falls
 * back to the base version, which throws, before anything in the target has changed.
 */
#include "contract/types.h"

#include "kdx/exception.h"

namespace kdx::contract {

TROComplexType::~TROComplexType() = default;

void TROComplexType::Assign(const TROComplexType& source) {
  throw Exception(std::string("Cannot assign a ") + source.ClassName() + " to a " + ClassName() +
                  ".");
}

template <typename T>
size_t TROArray<T>::Check(int32_t index) const {
  // Tests against the count, not the capacity: after one Add to an empty array the store has 4
  // slots, yet index 1 is refused.
  if (index < 0 || index >= count_)
    throw Exception("Array index out of bounds (" + std::to_string(index) + ").");
  return static_cast<size_t>(index);
}

template <typename T>
void TROArray<T>::Delete(int32_t index) {
  if (index < 0 || index >= count_) throw Exception("Invalid index " + std::to_string(index));
  for (int32_t i = index; i + 1 < count_; ++i) items_[i] = std::move(items_[i + 1]);
  --count_;
  items_.resize(static_cast<size_t>(count_));
}

template <typename T>
void TROArray<T>::Assign(const TROComplexType& source) {
  auto* same = dynamic_cast<const TROArray<T>*>(&source);
  // The cast only proves an equal element type; the name comparison also demands the same contract
  // class.
  if (!same || std::string(same->ClassName()) != ClassName()) {
    TROComplexType::Assign(source);
    return;
  }
  // Without this, Clear would empty the source before it is copied.
  if (same == this) return;
  Clear();
  Resize(same->count_);
  for (int32_t i = 0; i < count_; ++i) items_[i] = same->items_[i];
}

// The member templates defined above are visible only here, so another element type needs its own
// instantiation line.
template class TROArray<int32_t>;
template class TROArray<std::string>;

std::unique_ptr<TDAStringArray> TDAStringArray::From(const std::vector<std::string>& items) {
  auto a = std::make_unique<TDAStringArray>();
  for (const auto& s : items) a->Add(s);
  return a;
}

kdxQueryFuncs::kdxQueryFuncs() = default;
kdxQueryFuncs::~kdxQueryFuncs() = default;

TDAStringArray& kdxQueryFuncs::Definitions() const {
  if (!definitions_) definitions_ = std::make_unique<TDAStringArray>();
  return *definitions_;
}

void kdxQueryFuncs::SetDefinitions(std::unique_ptr<TDAStringArray> definitions) {
  definitions_ = std::move(definitions);
}

void kdxQueryFuncs::Assign(const TROComplexType& source) {
  auto* src = dynamic_cast<const kdxQueryFuncs*>(&source);
  if (!src) {
    TROComplexType::Assign(source);
    return;
  }
  if (src == this) return;
  AuthorityName = src->AuthorityName;
  AuthorityID = src->AuthorityID;
  IntDBType = src->IntDBType;
  // Reading through Definitions() creates an empty array on either side that had none, so
  // HasDefinitions() is true for both afterwards.
  Definitions().Assign(src->Definitions());
}

}  // namespace kdx::contract
