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

void* operator new(std::size_t size)
{
    if (counting && ++allocations == failing) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
