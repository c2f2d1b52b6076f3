// The global operator new and delete over mimalloc. The extension module
// carries its own C++ runtime (linked statically) and exports nothing but its
// entry point, so every allocation of ours and of that runtime pairs with a
// release of the same heap; the host's own runtime keeps its own operators.
// A block that a shared C++ library of the host's runtime made and handed
// over (a string RE2 returns) goes back to the system heap on release. The
// other way round has no guard: a block of ours must not be released by such
// a library, so no call hands it a string or container of ours to grow or
// replace. A program that links the libraries directly gets these operators
// from the common library, ahead of the allocator's library, which replaces
// malloc for the whole process: its own operator new ends the process when
// memory runs out, where these throw std::bad_alloc, which the engine turns
// into its coded "Out of memory" error.
#include <cstddef>
#include <cstdlib>
#include <new>

#include <mimalloc.h>

namespace {

void* checked(void* p) {
  if (!p) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p && !mi_is_in_heap_region(p)) {
    std::free(p);
    return;
  }
  mi_free(p);
}

}  // namespace

// The nothrow forms: mimalloc's throwing ones abort in place of throwing.
void* operator new(std::size_t n) { return checked(mi_new_nothrow(n)); }
void* operator new[](std::size_t n) { return checked(mi_new_nothrow(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return mi_new_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return mi_new_nothrow(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return checked(mi_new_aligned_nothrow(n, static_cast<std::size_t>(a)));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return checked(mi_new_aligned_nothrow(n, static_cast<std::size_t>(a)));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_new_aligned_nothrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_new_aligned_nothrow(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&, std::align_val_t) noexcept { release(p); }
