// A thread's scheduling as the kernel describes it (sched_getattr, sched_setattr), which
// unlike sched_setscheduler carries the reset-on-fork flag and SCHED_DEADLINE's times. The C
// library of this system wraps neither call.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

namespace alsa_platform {

constexpr std::uint32_t kSchedDeadline = 6;         // SCHED_DEADLINE
constexpr std::uint64_t kSchedResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

struct SchedulingAttributes {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};

// Thread 0 is the calling thread.
inline bool GetScheduling(pid_t thread, SchedulingAttributes* attributes)
{
    *attributes = SchedulingAttributes{};
    return syscall(SYS_sched_getattr, thread, attributes, sizeof *attributes, 0) == 0;
}

inline bool SetScheduling(pid_t thread, SchedulingAttributes attributes)
{
    attributes.size = sizeof attributes;
    return syscall(SYS_sched_setattr, thread, &attributes, 0) == 0;
}

}  // namespace alsa_platform
