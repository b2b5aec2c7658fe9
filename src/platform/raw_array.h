// TRawArray: the growable raw storage behind the string grid's columns.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace talvik {

// A growable array of trivially copyable values for large control storage (the
// grid's columns). Large blocks come straight from mmap, marked for huge pages,
// and grow with mremap, so growing never copies and a listing of a million rows
// costs few page faults. Small blocks use malloc/realloc.
template <class T>
class TRawArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  static constexpr size_t kLarge = size_t{2} << 20;

  TRawArray() = default;
  TRawArray(const TRawArray&) = delete;
  TRawArray& operator=(const TRawArray&) = delete;
  TRawArray(TRawArray&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  TRawArray& operator=(TRawArray&& o) noexcept {
    if (this != &o) {
      Free();
      data_ = o.data_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.data_ = nullptr;
      o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  ~TRawArray() { Free(); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }

  void reserve(size_t n) {
    if (n > cap_) Grow(n);
  }
  void push_back(const T& v) {
    if (size_ == cap_) Grow(size_ + 1);
    data_[size_++] = v;
  }
  void append(const T* p, size_t n) {
    if (n == 0) return;
    if (cap_ - size_ < n) Grow(size_ + n);
    T* d = data_ + size_;
    const size_t bytes = n * sizeof(T);
    // Short texts (most grid cells) are copied with fixed-size moves that stay
    // inside [p, p + n); the call into memcpy would cost more than the copy.
    if constexpr (sizeof(T) == 1) {
      if (bytes <= 32) {
        auto* dst = reinterpret_cast<unsigned char*>(d);
        auto* src = reinterpret_cast<const unsigned char*>(p);
        if (bytes >= 16) {
          std::memcpy(dst, src, 16);
          std::memcpy(dst + bytes - 16, src + bytes - 16, 16);
        } else if (bytes >= 8) {
          std::memcpy(dst, src, 8);
          std::memcpy(dst + bytes - 8, src + bytes - 8, 8);
        } else if (bytes >= 4) {
          std::memcpy(dst, src, 4);
          std::memcpy(dst + bytes - 4, src + bytes - 4, 4);
        } else {
          dst[0] = src[0];
          dst[bytes / 2] = src[bytes / 2];
          dst[bytes - 1] = src[bytes - 1];
        }
        size_ += n;
        return;
      }
    }
    std::memcpy(d, p, bytes);
    size_ += n;
  }
  // New elements are set to fill.
  void resize(size_t n, const T& fill = T{}) {
    if (n > cap_) Grow(n);
    for (size_t i = size_; i < n; ++i) data_[i] = fill;
    size_ = n;
  }
  void clear() { size_ = 0; }
  void swap(TRawArray& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  static size_t PageRound(size_t bytes) { return (bytes + 4095) & ~size_t{4095}; }
  void Grow(size_t need) {
    size_t cap = std::max(need, cap_ + cap_ / 2);
    if (cap < 16) cap = 16;
    if (cap > SIZE_MAX / sizeof(T) / 2) throw std::bad_alloc();
    const size_t old_bytes = cap_ * sizeof(T);
    size_t bytes = cap * sizeof(T);
    void* p;
    if (bytes < kLarge) {
      p = std::realloc(data_, bytes);
      if (!p) throw std::bad_alloc();
    } else {
      bytes = PageRound(bytes);
      cap = bytes / sizeof(T);
      if (old_bytes >= kLarge) {
        p = ::mremap(data_, PageRound(old_bytes), bytes, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
      } else {
        p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        if (size_) std::memcpy(p, data_, size_ * sizeof(T));
        std::free(data_);
      }
      ::madvise(p, bytes, MADV_HUGEPAGE);
    }
    data_ = static_cast<T*>(p);
    cap_ = cap;
  }
  void Free() {
    if (!data_) return;
    const size_t bytes = cap_ * sizeof(T);
    if (bytes < kLarge)
      std::free(data_);
    else
      ::munmap(data_, PageRound(bytes));
    data_ = nullptr;
    size_ = cap_ = 0;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace talvik
