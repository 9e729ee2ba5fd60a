/*
 * Turns a device's period and ring into an event gap of 63/64 period and a lag limit, and then
 * grants an event only when a period of room is free and the schedule's time has come.
 */
#include "event_schedule.h"

#include <algorithm>

namespace alsa_platform {

EventSchedule::EventSchedule(std::int64_t periodNs, std::uint32_t periodFrames, std::uint64_t ringFrames)
    : eventGapNs_(periodNs * kEventGapPerPeriod64ths / 64),
      lagLimitNs_(periodFrames == 0 || ringFrames < periodFrames
                      ? 0
                      : periodNs * static_cast<std::int64_t>(ringFrames - periodFrames) / periodFrames),
      periodFrames_(periodFrames)
{
}

void EventSchedule::Start(std::int64_t nowNs) { nextEventNs_ = nowNs - lagLimitNs_; }

bool EventSchedule::TakeDueEvent(std::int64_t nowNs, std::uint64_t roomFrames)
{
    if (roomFrames < periodFrames_ || nowNs < nextEventNs_) return false;
    // For example, with a 10 ms period of 1024 frames and a 2048-frame ring, the gap is 9843750 ns
    // and the lag limit is 10 ms. After a stall, the clamp leaves at most that limit of backlog.
    nextEventNs_ = std::max(nextEventNs_, nowNs - lagLimitNs_) + eventGapNs_;
    return true;
}

}  // namespace alsa_platform
