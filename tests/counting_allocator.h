// Replaces the global allocator of the test binary that links it, counting allocations
// while counting is switched on.
#pragma once

namespace counting_allocator {

void SetCounting(bool on);
long Allocations();
void ResetCount();

}  // namespace counting_allocator
