// The event schedule on a clock of its own: the program's wait loop (wake when the device
// has a period of room and the schedule allows an event, then queue one period) played
// against a modelled device, over simulated hours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/alsa/event_schedule.h"

namespace {

constexpr std::int64_t kPeriodNs = 50000000;
constexpr std::uint32_t kPeriodFrames = 2400;
constexpr std::int64_t kHour = std::int64_t{3600} * 1000000000;
// One event per 63/64 of a period at most, on average: written out here, not taken from the
// schedule, so that a schedule with another gap fails.
constexpr double kLeastGapNs = kPeriodNs * 63.0 / 64.0;

// A device ring consuming frames at its own clock's rate; one that never blocks takes every
// write at once (ALSA's null PCM). It stops when it runs dry and goes on at the next write.
class ModelledDevice {
public:
    ModelledDevice(double ppm, bool neverBlocks, std::uint64_t ringFrames)
        : framesPerNs_(48000.0 * (1.0 + ppm * 1e-6) / 1e9), neverBlocks_(neverBlocks), ringFrames_(ringFrames)
    {
    }

    // Lets the device run until `t`; true if it ran dry on the way.
    bool RunUntil(std::int64_t t)
    {
        if (neverBlocks_) return false;
        consumed_ += static_cast<double>(t - now_) * framesPerNs_;
        now_ = t;
        if (consumed_ <= static_cast<double>(queued_)) return false;
        consumed_ = static_cast<double>(queued_);
        return true;
    }

    std::uint64_t Room() const
    {
        if (neverBlocks_) return ringFrames_;
        const double queued = static_cast<double>(queued_) - consumed_;
        return static_cast<std::uint64_t>(std::floor(static_cast<double>(ringFrames_) - queued));
    }

    // When a period of room will be free, running from the device's present.
    std::int64_t PeriodFreeAt() const
    {
        if (neverBlocks_) return now_;
        const double needed =
            static_cast<double>(queued_ + kPeriodFrames) - static_cast<double>(ringFrames_) - consumed_;
        if (needed <= 0) return now_;
        return now_ + static_cast<std::int64_t>(std::ceil(needed / framesPerNs_));
    }

    void Queue(std::uint64_t frames) { queued_ += frames; }

private:
    double framesPerNs_;
    bool neverBlocks_;
    std::uint64_t ringFrames_;
    std::int64_t now_ = 0;
    double consumed_ = 0;
    std::uint64_t queued_ = 0;
};

struct Case {
    const char* name;
    double ppm;
    bool neverBlocks;
    std::int64_t simulatedNs;
    std::uint32_t ringPeriods;
    std::int64_t stallAtNs;  // the program does not run from here for stallNs (0: no stall)
    std::int64_t stallNs;
};

struct Outcome {
    std::uint64_t events = 0;
    std::uint64_t dryAfterStart = 0;  // outside the stall and the catching up after it
    std::uint64_t mostEventsAtOnce = 0;
    std::uint64_t eventsAtStallEnd = 0;
};

Outcome Simulate(const Case& c)
{
    const std::uint64_t ringFrames = std::uint64_t{c.ringPeriods} * kPeriodFrames;
    ModelledDevice device(c.ppm, c.neverBlocks, ringFrames);
    alsa_platform::EventSchedule schedule(kPeriodNs, kPeriodFrames, ringFrames);
    device.Queue(kPeriodFrames);  // the pre-fill
    schedule.Start(0);

    Outcome run;
    std::int64_t now = 0;
    std::int64_t lastEventAt = -1;
    std::uint64_t atOnce = 0;
    const std::int64_t stallEnd = c.stallAtNs + c.stallNs;
    for (;;) {
        std::int64_t wake = std::max({now, device.PeriodFreeAt(), schedule.NextEventNs()});
        if (c.stallNs > 0 && wake >= c.stallAtNs && wake < stallEnd) wake = stallEnd;
        if (wake >= c.simulatedNs) break;
        const bool dry = device.RunUntil(wake);
        const bool expectedDry = c.stallNs > 0 && wake == stallEnd;
        if (dry && !expectedDry) ++run.dryAfterStart;
        now = wake;
        EXPECT_TRUE(schedule.TakeDueEvent(now, device.Room())) << c.name << ": no event at the wake-up at " << now;
        if (::testing::Test::HasFailure()) return run;
        device.Queue(kPeriodFrames);
        ++run.events;
        atOnce = now == lastEventAt ? atOnce + 1 : 1;
        lastEventAt = now;
        run.mostEventsAtOnce = std::max(run.mostEventsAtOnce, atOnce);
        if (c.stallNs > 0 && now == stallEnd) run.eventsAtStallEnd = atOnce;
    }
    return run;
}

TEST(EventSchedule, FollowsTheDeviceAndHoldsToRealTime)
{
    const Case cases[] = {
        {"nominal rate", 0, false, kHour, 2, 0, 0},
        {"100 ppm fast, 24 h", 100, false, 24 * kHour, 2, 0, 0},
        {"100 ppm slow, 24 h", -100, false, 24 * kHour, 2, 0, 0},
        {"100 ppm fast, a ring of 3 (the pulse plugin's)", 100, false, 24 * kHour, 3, 0, 0},
        {"never blocks", 0, true, kHour, 2, 0, 0},
        {"a stall of 10 periods", 0, false, kHour, 2, kHour / 2, 10 * kPeriodNs},
        {"a stall of 10 periods, never blocks", 0, true, kHour, 3, kHour / 2, 10 * kPeriodNs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Simulate(c);
        if (HasFailure()) return;
        EXPECT_EQ(run.dryAfterStart, 0u) << "the ring ran dry";
        // The ring's worth at the start, then one event per 63/64 of a period at most.
        const double mostEvents = c.ringPeriods + static_cast<double>(c.simulatedNs) / kLeastGapNs;
        EXPECT_LE(static_cast<double>(run.events), mostEvents);
        EXPECT_LE(run.mostEventsAtOnce, c.ringPeriods) << "never more than a ring's worth at once";
        if (c.neverBlocks) {
            // Held to real time: no slower than the schedule's own pace either, but for what a
            // stall took beyond the ring's worth that comes at once after it.
            const double stalledEvents = static_cast<double>(c.stallNs) / kLeastGapNs;
            EXPECT_GE(static_cast<double>(run.events), mostEvents - c.ringPeriods - 1.0 - stalledEvents);
        } else {
            // A real device's pace, within its clock's error.
            const double devicePeriods = static_cast<double>(c.simulatedNs) * (1.0 + c.ppm * 1e-6) / kPeriodNs;
            EXPECT_NEAR(static_cast<double>(run.events), devicePeriods, c.ringPeriods + 1.0 + (c.stallNs > 0 ? 10 : 0));
        }
        if (c.stallNs > 0) {
            EXPECT_GE(run.eventsAtStallEnd, 1u) << "the due buffers come at once after the stall";
            EXPECT_LE(run.eventsAtStallEnd, c.ringPeriods);
        }
    }
}

TEST(EventSchedule, WantsNothingWithoutAPeriodOfRoom)
{
    alsa_platform::EventSchedule schedule(kPeriodNs, kPeriodFrames, 2 * kPeriodFrames);
    schedule.Start(kHour);
    EXPECT_FALSE(schedule.TakeDueEvent(kHour, kPeriodFrames - 1));
    EXPECT_TRUE(schedule.TakeDueEvent(kHour, kPeriodFrames));
}

}  // namespace
