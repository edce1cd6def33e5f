#pragma once
// A list that owns its elements through std::unique_ptr and hands out plain,
// non-owning pointers: indexing or iterating it gives T*.
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

template <class T>
class SOwnedList {
  using Slots = std::vector<std::unique_ptr<T>>;

public:
  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T* const*;
    using reference = T*;

    const_iterator() = default;
    explicit const_iterator(typename Slots::const_iterator at) : at_(at) {}
    T* operator*() const { return at_->get(); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++at_;
      return old;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

  private:
    typename Slots::const_iterator at_;
  };

  SOwnedList() = default;
  SOwnedList(const SOwnedList&) = delete;
  SOwnedList& operator=(const SOwnedList&) = delete;
  SOwnedList(SOwnedList&&) noexcept = default;
  SOwnedList& operator=(SOwnedList&&) noexcept = default;

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  T* operator[](size_t index) const { return slots_[index].get(); }
  T* front() const { return slots_.front().get(); }
  T* back() const { return slots_.back().get(); }
  const_iterator begin() const { return const_iterator(slots_.begin()); }
  const_iterator end() const { return const_iterator(slots_.end()); }

  T* push_back(std::unique_ptr<T> element) {
    slots_.push_back(std::move(element));
    return slots_.back().get();
  }
  T* insert(size_t index, std::unique_ptr<T> element) {
    return slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(index), std::move(element))->get();
  }
  // Replaces (and deletes) the element at index.
  T* replace(size_t index, std::unique_ptr<T> element) {
    slots_[index] = std::move(element);
    return slots_[index].get();
  }
  void erase(size_t index) { slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(index)); }
  // Takes the element at index out of the list and hands it over.
  std::unique_ptr<T> take(size_t index) {
    std::unique_ptr<T> element = std::move(slots_[index]);
    erase(index);
    return element;
  }
  // Keeps the first count elements; with count larger than size(), adds
  // empty slots.
  void resize(size_t count) { slots_.resize(count); }
  void clear() { slots_.clear(); }
  void swap(size_t a, size_t b) { std::swap(slots_[a], slots_[b]); }

private:
  Slots slots_;
};
