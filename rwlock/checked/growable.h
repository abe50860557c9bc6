// Growable tables for the checked build, on malloc, realloc and free: the
// library needs no C++ runtime (no exceptions, no operator new), so the
// standard containers are not used. Elements are trivially copyable and are
// moved by memcpy. Running out of memory stops the process with a message.
#ifndef RWLOCK_CHECKED_GROWABLE_H
#define RWLOCK_CHECKED_GROWABLE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace rwlock {
namespace checked {

[[noreturn]] inline void OutOfMemory(std::size_t bytes) {
  std::fprintf(stderr,
               "rwlock checked: out of memory (%llu bytes wanted for the checker's tables)\n",
               static_cast<unsigned long long>(bytes));
  std::fflush(stderr);
  std::abort();
}

// `newBytes` at `old` (or fresh, if null), kept up to `oldBytes` and zero
// beyond.
inline void *Reallocate(void *old, std::size_t oldBytes, std::size_t newBytes) {
  void *grown = std::realloc(old, newBytes);
  if (grown == nullptr) OutOfMemory(newBytes);
  if (newBytes > oldBytes)
    std::memset(static_cast<char *>(grown) + oldBytes, 0, newBytes - oldBytes);
  return grown;
}

// A vector of trivially copyable T, empty when constructed (at compile time
// for a static one).
template <class T>
class Vector {
  static_assert(std::is_trivially_copyable_v<T>, "moved by memcpy");

 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T *begin() { return data_; }
  T *end() { return data_ + size_; }
  const T *begin() const { return data_; }
  const T *end() const { return data_ + size_; }
  T &operator[](std::size_t i) { return data_[i]; }
  const T &operator[](std::size_t i) const { return data_[i]; }
  T &back() { return data_[size_ - 1]; }
  const T &back() const { return data_[size_ - 1]; }

  void push_back(const T &value) {
    if (size_ == capacity_) Reserve(capacity_ == 0 ? 8 : capacity_ * 2);
    data_[size_++] = value;
  }
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  void resize(std::size_t size) {  // new elements are zero bytes
    if (size > capacity_) Reserve(size > 2 * capacity_ ? size : 2 * capacity_);
    if (size > size_)
      std::memset(static_cast<void *>(data_ + size_), 0, (size - size_) * sizeof(T));
    size_ = size;
  }
  // Removes element i, keeping the order of the rest.
  void erase(std::size_t i) {
    if (i + 1 != size_)
      std::memmove(static_cast<void *>(data_ + i), data_ + i + 1, (size_ - i - 1) * sizeof(T));
    --size_;
  }
  // Removes element i by moving the last one into its place.
  void swap_erase(std::size_t i) {
    data_[i] = data_[size_ - 1];
    --size_;
  }
  void Reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    data_ = static_cast<T *>(Reallocate(data_, capacity_ * sizeof(T), capacity * sizeof(T)));
    capacity_ = capacity;
  }
  // Gives the memory back; the vector is empty afterwards.
  void Free() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  T *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The index of an element of `items` to fill in: the last index on `freed`
// (taken off it), else a new element at the end. The element keeps whatever
// it held when it was freed, or is zero bytes when new.
template <class T>
uint32_t TakeIndex(Vector<T> &items, Vector<uint32_t> &freed) {
  if (!freed.empty()) {
    const uint32_t index = freed.back();
    freed.pop_back();
    return index;
  }
  items.resize(items.size() + 1);
  return static_cast<uint32_t>(items.size() - 1);
}

inline uint64_t HashWord(uint64_t word) { return (word ^ (word >> 29)) * 0x9E3779B97F4A7C15ull; }

inline uint64_t HashOf(const void *address) {
  return HashWord(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) >> 2);
}

// A hash map from keys to values, both trivially copyable: open addressing,
// linear probing, deletion by shifting back the entries that follow,
// doubling at three quarters full. Each entry sits in a cell of the table;
// a key of zero bytes (Key{}) marks a free cell and is never stored;
// HashOf(key) hashes it.
template <class Key, class Value>
class HashMap {
  static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_copyable_v<Value>,
                "moved by memcpy");

 public:
  std::size_t size() const { return count_; }

  Value *Find(const Key &key) {
    if (count_ == 0) return nullptr;
    for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
      if (cells_[i].key == key) return &cells_[i].value;
      if (cells_[i].key == Key{}) return nullptr;
    }
  }

  // The value for key, inserted as zero bytes if it was not there; `added`
  // (if given) says which. The pointer holds until the map next changes.
  Value *FindOrAdd(const Key &key, bool *added = nullptr) {
    if ((count_ + 1) * 4 > Cells() * 3) Grow();
    std::size_t i = Home(key);
    for (; !(cells_[i].key == Key{}); i = (i + 1) & mask_) {
      if (cells_[i].key == key) {
        if (added != nullptr) *added = false;
        return &cells_[i].value;
      }
    }
    cells_[i].key = key;
    std::memset(static_cast<void *>(&cells_[i].value), 0, sizeof(Value));
    ++count_;
    if (added != nullptr) *added = true;
    return &cells_[i].value;
  }

  bool Remove(const Key &key) {
    if (count_ == 0) return false;
    std::size_t hole = Home(key);
    for (;; hole = (hole + 1) & mask_) {
      if (cells_[hole].key == key) break;
      if (cells_[hole].key == Key{}) return false;
    }
    for (std::size_t j = (hole + 1) & mask_; !(cells_[j].key == Key{}); j = (j + 1) & mask_) {
      const std::size_t home = Home(cells_[j].key);
      // The entry at j may move back into the hole unless its home lies
      // cyclically in (hole, j].
      const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (!stays) {
        cells_[hole] = cells_[j];
        hole = j;
      }
    }
    cells_[hole].key = Key{};
    --count_;
    return true;
  }

  // visit(key, value) for every entry; the map must not change meanwhile.
  template <class Visit>
  void ForEach(Visit visit) {
    for (std::size_t i = 0; count_ != 0 && i < Cells(); ++i)
      if (!(cells_[i].key == Key{})) visit(cells_[i].key, cells_[i].value);
  }

  void Free() {
    std::free(cells_);
    cells_ = nullptr;
    mask_ = 0;
    count_ = 0;
  }

 private:
  struct Cell {
    Key key;
    Value value;
  };

  std::size_t Cells() const { return cells_ == nullptr ? 0 : mask_ + 1; }
  std::size_t Home(const Key &key) const {
    return static_cast<std::size_t>(HashOf(key) >> 16) & mask_;
  }

  void Grow() {
    const std::size_t oldCells = Cells();
    const std::size_t newCells = oldCells == 0 ? 16 : oldCells * 2;
    Cell *old = cells_;
    cells_ = static_cast<Cell *>(Reallocate(nullptr, 0, newCells * sizeof(Cell)));
    mask_ = newCells - 1;
    for (std::size_t i = 0; i < oldCells; ++i) {
      if (old[i].key == Key{}) continue;
      std::size_t j = Home(old[i].key);
      while (!(cells_[j].key == Key{})) j = (j + 1) & mask_;
      cells_[j] = old[i];
    }
    std::free(old);
  }

  Cell *cells_ = nullptr;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

template <class Value>
using AddressMap = HashMap<const void *, Value>;

// A pair of locks: an edge of the lock order, from the held lock to the
// awaited one.
struct LockPair {
  const void *from;
  const void *to;
  bool operator==(const LockPair &other) const { return from == other.from && to == other.to; }
};
inline uint64_t HashOf(const LockPair &pair) {
  return HashOf(pair.from) ^ HashWord(reinterpret_cast<uintptr_t>(pair.to) + 0x9E37);
}

}  // namespace checked
}  // namespace rwlock

#endif  // RWLOCK_CHECKED_GROWABLE_H
