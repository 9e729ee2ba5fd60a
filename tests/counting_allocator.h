// Replaces the global allocator of the test binary that links it, counting allocations
// while counting is switched on, and failing the one of a given number if asked to.
#pragma once

namespace counting_allocator {

void SetCounting(bool on);
long Allocations();
void ResetCount();
// The allocation of that number (counted from 1 since the last reset) fails as if memory had
// run out; 0 fails none.
void FailAllocation(long number);

}  // namespace counting_allocator
