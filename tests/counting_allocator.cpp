#include "counting_allocator.h"

#include <cstdlib>
#include <new>

namespace {

bool counting = false;
long allocations = 0;
long failing = 0;

}  // namespace

namespace counting_allocator {

void SetCounting(bool on) { counting = on; }
long Allocations() { return allocations; }
void ResetCount() { allocations = 0; }
void FailAllocation(long number) { failing = number; }

}  // namespace counting_allocator

// Every form is replaced, so that all of them count and fail alike (a sanitizer's runtime
// brings forms of its own otherwise) and every block comes from malloc.
namespace {

void* Allocate(std::size_t size)
{
    if (counting && ++allocations == failing) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size)
{
    if (void* block = Allocate(size)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
