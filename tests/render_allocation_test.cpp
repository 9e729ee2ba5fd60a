// The render loop runs under a real-time registration once per device event; it must not
// allocate. Global allocation is counted from the first buffer event to the last.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "counting_allocator.h"
#include "exclusive_stream.h"
#include "fake_platform.h"
#include "sine_tone_source.h"

namespace {

constexpr int kEvents = 200;

void CountDuringTheLoop(int waitNumber) { counting_allocator::SetCounting(waitNumber <= kEvents); }

TEST(RenderLoop, AllocatesNothingWhilePlaying)
{
    counting_allocator::SetCounting(true);
    ::operator delete(::operator new(16));  // the counter must see an allocation for its zero to mean anything
    counting_allocator::SetCounting(false);
    ASSERT_EQ(counting_allocator::Allocations(), 1);
    counting_allocator::ResetCount();
    fake::Script script;
    script.signalledWaits = kEvents;
    script.onWait = CountDuringTheLoop;
    fake::Reset(script);
    std::ostringstream output;
    std::streambuf* const console = std::cout.rdbuf(output.rdbuf());
    SineToneSource source = {};
    const HRESULT result = PlayExclusiveStream(&source);
    std::cout.rdbuf(console);

    ASSERT_EQ(result, 1460);
    ASSERT_EQ(fake::CallCount(fake::Op::ReleaseBuffer), kEvents + 1);
    EXPECT_EQ(counting_allocator::Allocations(), 0);
}

}  // namespace
