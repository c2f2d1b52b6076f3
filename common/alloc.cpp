#include "common/alloc.h"

#include <cstdlib>
#include <cstring>

#include <mimalloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OMBRY_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define OMBRY_ASAN 1
#endif

namespace ombry::mem {

#ifdef OMBRY_ASAN
// Under AddressSanitizer the system heap is used so that every buffer gets
// redzones and use-after-free checks.
void* allocate(std::size_t size) { return std::malloc(size ? size : 1); }
void* allocate_aligned(std::size_t size, std::size_t alignment) {
  if (alignment < alignof(std::max_align_t)) return allocate(size);
  std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded ? rounded : alignment);
}
void* allocate_zeroed(std::size_t size) { return std::calloc(1, size ? size : 1); }
void* reallocate(void* p, std::size_t size) { return std::realloc(p, size ? size : 1); }
void deallocate(void* p) noexcept { std::free(p); }
#else
void* allocate(std::size_t size) { return mi_malloc(size); }
void* allocate_aligned(std::size_t size, std::size_t alignment) {
  return mi_malloc_aligned(size, alignment);
}
void* allocate_zeroed(std::size_t size) { return mi_zalloc(size); }
void* reallocate(void* p, std::size_t size) { return mi_realloc(p, size); }
void deallocate(void* p) noexcept { mi_free(p); }
#endif

}  // namespace ombry::mem
