// Pool allocation over the boot services, and PoolPtr, the owner that frees what a function
// allocates on every path.
//
//   PoolPtr<UINT8> buffer(AllocBootPool(size));
//   if (!buffer) return EFI_OUT_OF_RESOURCES;
//   ...
//   *out = buffer.Release();   // ownership passes to the caller explicitly
#pragma once

#include "common/type_traits.h"
#include "uefi/system_table.h"

// size bytes of pool of the given type; NULL on any failure (no boot services, exhausted pool).
void* AllocPool(EFI_MEMORY_TYPE type, UINTN size);
// size bytes of EfiBootServicesData pool; NULL on failure.
void* AllocBootPool(UINTN size);
// As AllocBootPool, filled with zero bytes.
void* AllocZeroedBootPool(UINTN size);
// size bytes of the given type holding a copy of source; NULL on failure. Callers use
// EfiBootServicesData and EfiRuntimeServicesData.
void* DuplicatePool(EFI_MEMORY_TYPE type, UINTN size, const void* source);
// Returns a buffer to the pool; NULL is ignored.
void FreePool(void* buffer);

template <class T> class PoolPtr {
 public:
  constexpr PoolPtr() = default;
  explicit PoolPtr(void* p) : p_(static_cast<T*>(p)) {}
  ~PoolPtr() { FreePool(p_); }
  PoolPtr(const PoolPtr&) = delete;
  PoolPtr& operator=(const PoolPtr&) = delete;
  PoolPtr(PoolPtr&& o) : p_(o.Release()) {}
  PoolPtr& operator=(PoolPtr&& o) {
    if (this != &o) Reset(o.Release());
    return *this;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  T& operator[](UINTN i) const { return p_[i]; }
  explicit operator bool() const { return p_ != nullptr; }

  // Gives up ownership; the caller frees the result.
  T* Release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // Frees the current buffer and takes p.
  void Reset(void* p = nullptr) {
    if (p_ != nullptr && p_ != p) FreePool(p_);
    p_ = static_cast<T*>(p);
  }
  // For out-parameters of services that allocate: frees the current buffer first.
  T** OutPtr() {
    Reset();
    return &p_;
  }
  void** OutVoid() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }

 private:
  T* p_ = nullptr;
};
