// ByteBuffer: the growable byte array every record, chunk and encoding is
// written into.
//
// The subset of std::vector<uint8_t>'s interface the writers use, with two
// differences that matter on the per-event path:
// - growth leaves the new bytes uninitialised (`resize(n)`, `grow`):
//   everything that grows a buffer writes what it grew, and zero-filling
//   every small piece of a record first cost a tenth of the record;
// - making room within the capacity is a bounds move that inlines, and
//   reallocation (through realloc, the bytes being trivially copyable) is
//   kept out of line.
//
// Not thread-safe, like a vector. Allocation failure throws std::bad_alloc.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vexa::msgpack {

namespace detail {
// `n` bytes (from sizeof(Word) to twice that) as a first and a last word.
template <class Word>
inline void copy_two_words(uint8_t* to, const uint8_t* from, size_t n) {
  Word head, tail;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}
}  // namespace detail

// Copies `n` bytes between buffers that do not overlap. Up to 16 bytes (a
// record's names and small values) this is a few moves in place instead of a
// call into the C library: two fixed-size copies that overlap in the middle.
inline void copy_bytes(uint8_t* to, const void* from, size_t n) {
  const auto* source = static_cast<const uint8_t*>(from);
  if (n > 16) {
    std::memcpy(to, source, n);
  } else if (n >= 8) {
    detail::copy_two_words<uint64_t>(to, source, n);
  } else if (n >= 4) {
    detail::copy_two_words<uint32_t>(to, source, n);
  } else if (n != 0) {
    to[0] = source[0];
    to[n / 2] = source[n / 2];
    to[n - 1] = source[n - 1];
  }
}

class ByteBuffer {
 public:
  using value_type = uint8_t;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using reference = uint8_t&;
  using const_reference = const uint8_t&;
  using pointer = uint8_t*;
  using const_pointer = const uint8_t*;
  using iterator = uint8_t*;
  using const_iterator = const uint8_t*;

  ByteBuffer() = default;
  // `size` uninitialised bytes.
  explicit ByteBuffer(size_t size) { resize(size); }
  ByteBuffer(size_t size, uint8_t value) { resize(size, value); }
  ByteBuffer(std::initializer_list<uint8_t> bytes) { append(bytes.begin(), bytes.size()); }
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  ByteBuffer(It first, It last) {
    insert(end(), first, last);
  }
  ByteBuffer(const ByteBuffer& other) { append(other.data_, other.size_); }
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(const ByteBuffer& other) {
    if (this != &other) {
      size_ = 0;
      append(other.data_, other.size_);
    }
    return *this;
  }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    ByteBuffer(std::move(other)).swap(*this);
    return *this;
  }
  ~ByteBuffer() { std::free(data_); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  const uint8_t* cbegin() const { return data_; }
  const uint8_t* cend() const { return data_ + size_; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  const uint8_t& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("ByteBuffer::at");
    return data_[i];
  }
  uint8_t& front() { return data_[0]; }
  const uint8_t& front() const { return data_[0]; }
  uint8_t& back() { return data_[size_ - 1]; }
  const uint8_t& back() const { return data_[size_ - 1]; }

  // Room for `n` more bytes at the end, uninitialised; returns where they start.
  uint8_t* grow(size_t n) {
    if (capacity_ - size_ < n) [[unlikely]] reallocate(size_ + n);
    uint8_t* at = data_ + size_;
    size_ += n;
    return at;
  }
  void append(const void* bytes, size_t n) {
    if (n != 0) copy_bytes(grow(n), bytes, n);
  }
  void push_back(uint8_t value) { *grow(1) = value; }
  void pop_back() { --size_; }

  void clear() { size_ = 0; }
  void reserve(size_t n) {
    if (n > capacity_) reallocate_exactly(n);
  }
  // Growing leaves the new bytes uninitialised.
  void resize(size_t n) {
    if (n > size_) {
      grow(n - size_);
    } else {
      size_ = n;
    }
  }
  void resize(size_t n, uint8_t value) {
    const size_t old = size_;
    resize(n);
    if (n > old) std::memset(data_ + old, value, n - old);
  }
  void shrink_to_fit() {
    if (capacity_ == size_) return;
    if (size_ == 0) {
      std::free(std::exchange(data_, nullptr));
      capacity_ = 0;
      return;
    }
    reallocate_exactly(size_);
  }
  void swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  void assign(It first, It last) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag, typename std::iterator_traits<It>::iterator_category>) {
      // The source may lie inside this buffer: copy it out first then.
      ByteBuffer copy;
      copy.insert(copy.end(), first, last);
      swap(copy);
    } else {
      clear();
      insert(end(), first, last);
    }
  }

  // Inserts [first, last) before `at`; returns where the first lies now.
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  uint8_t* insert(const uint8_t* at, It first, It last) {
    const size_t offset = size_t(at - data_);
    if constexpr (std::is_base_of_v<std::forward_iterator_tag, typename std::iterator_traits<It>::iterator_category>) {
      const size_t n = size_t(std::distance(first, last));
      if (n == 0) return data_ + offset;
      if constexpr (std::is_pointer_v<It>) {
        // A source inside this buffer would move on reallocation.
        const auto* from = reinterpret_cast<const uint8_t*>(&*first);
        if (data_ != nullptr && from >= data_ && from < data_ + size_) {
          ByteBuffer copy(first, last);
          return insert(data_ + offset, copy.begin(), copy.end());
        }
      }
      open_gap(offset, n);
      std::copy(first, last, data_ + offset);
    } else {
      // Input iterators pass once: appended, then rotated into place.
      const size_t old = size_;
      for (; first != last; ++first) push_back(uint8_t(*first));
      if (offset < old) std::rotate(data_ + offset, data_ + old, data_ + size_);
    }
    return data_ + offset;
  }
  uint8_t* insert(const uint8_t* at, size_t n, uint8_t value) {
    const size_t offset = size_t(at - data_);
    if (n != 0) {
      open_gap(offset, n);
      std::memset(data_ + offset, value, n);
    }
    return data_ + offset;
  }
  uint8_t* insert(const uint8_t* at, uint8_t value) { return insert(at, 1, value); }

  uint8_t* erase(const uint8_t* first, const uint8_t* last) {
    const size_t offset = size_t(first - data_);
    const size_t n = size_t(last - first);
    if (n != 0) {
      std::memmove(data_ + offset, data_ + offset + n, size_ - offset - n);
      size_ -= n;
    }
    return data_ + offset;
  }
  uint8_t* erase(const uint8_t* at) { return erase(at, at + 1); }

  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  // Makes room for `n` bytes at `offset`, moving what follows.
  void open_gap(size_t offset, size_t n) {
    const size_t tail = size_ - offset;
    grow(n);
    if (tail != 0) std::memmove(data_ + offset + n, data_ + offset, tail);
  }
  // Grows the capacity to at least `needed`, doubling.
  [[gnu::noinline]] void reallocate(size_t needed) {
    reallocate_exactly(std::max(needed, capacity_ * 2));
  }
  void reallocate_exactly(size_t capacity) {
    void* moved = std::realloc(data_, capacity == 0 ? 1 : capacity);
    if (moved == nullptr) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(moved);
    capacity_ = capacity;
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

inline void swap(ByteBuffer& a, ByteBuffer& b) noexcept { a.swap(b); }

}  // namespace vexa::msgpack
