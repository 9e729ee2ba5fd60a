// When the next buffer event is due: pure arithmetic over times and the room the device
// reports, with no clock and no device of its own.
#pragma once

#include <cstdint>

namespace alsa_platform {

// Events follow a schedule of one every 63/64 of a period, so a PCM that takes data faster
// than real time (ALSA's null PCM, or a chain over it) is held to real time. Not a whole
// period: a sound card's clock may run a little fast (crystals are good to about 100 ppm),
// and a schedule slower than the card would fall behind it until the ring ran dry. The
// schedule lags real time by at most the ring less one period, so after a stall (a sound
// server that was starved, or this program) the events that are due come at once, up to a
// ring's worth, and the ring fills again.
class EventSchedule {
public:
    static constexpr std::int64_t kEventGapPerPeriod64ths = 63;

    EventSchedule() = default;
    EventSchedule(std::int64_t periodNs, std::uint32_t periodFrames, std::uint64_t ringFrames);

    // The schedule starts as far behind as it may lag, so that a device ring larger than the
    // one buffer queued before the start fills at once, as it stays in steady state, rather
    // than over the hundreds of periods the schedule takes to gain a ring on the device.
    void Start(std::int64_t nowNs);

    // Whether an event is due at `nowNs` with `roomFrames` free in the device ring; a due
    // event is taken, and the next one is scheduled from it.
    bool TakeDueEvent(std::int64_t nowNs, std::uint64_t roomFrames);

    // The earliest time at which the schedule allows the next event.
    std::int64_t NextEventNs() const { return nextEventNs_; }

private:
    std::int64_t eventGapNs_ = 0;
    std::int64_t lagLimitNs_ = 0;
    std::uint32_t periodFrames_ = 0;
    std::int64_t nextEventNs_ = 0;
};

}  // namespace alsa_platform
