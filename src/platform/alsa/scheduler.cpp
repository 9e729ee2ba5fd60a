// The multimedia class scheduler's "Pro Audio" task, as POSIX real-time scheduling. On
// Windows the audio engine's own threads already run at a real-time priority; here the audio
// path runs on threads of this process (the registering thread, and those that ALSA's
// plugins create, such as the pulse plugin's main loop), so every thread of the process that
// runs below the task's priority moves up to it, and the revert puts back exactly what the
// registration changed. Where the system allows no real-time scheduling (a desktop user
// without the rights), the registration still succeeds, because its purpose is priority and
// the tone must play all the same.
//
// Nothing is lowered: a thread already at a real-time priority at or above the task's (a
// sound server's data thread, brought in by its plugin, runs in the 80s), and a thread under
// SCHED_DEADLINE, keep what they have.
//
// A thread born while registered does not inherit the raise where the process may take the
// kernel's reset-on-fork flag away again (it has CAP_SYS_NICE): the raised threads carry that
// flag while registered. Without that capability the flag could not be cleared at the revert,
// so a thread born then inherits its creator's raised priority and keeps it.
#include <dirent.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <new>

#include "platform/core_audio.h"
#include "thread_scheduling.h"

namespace {

using alsa_platform::GetScheduling;
using alsa_platform::SchedulingAttributes;
using alsa_platform::SetScheduling;

// Sound servers run their data threads at real-time priorities in the 70s and 80s; the
// kernel's interrupt threads run at 50.
constexpr int kProAudioPriority = 70;
constexpr unsigned kMostThreads = 256;
constexpr unsigned kMostRegistrations = 16;

bool MayClearResetOnFork()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

// The priority the task runs at: kProAudioPriority, or the highest that RLIMIT_RTPRIO
// allows a process without the capability; 0 when it allows none.
int TaskPriority(bool privileged)
{
    if (privileged) return kProAudioPriority;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0) return 0;
    return limit.rlim_cur < static_cast<rlim_t>(kProAudioPriority) ? static_cast<int>(limit.rlim_cur)
                                                                    : kProAudioPriority;
}

struct RaisedThread {
    pid_t thread;
    SchedulingAttributes before;
    SchedulingAttributes during;
};

struct Registration {
    unsigned count = 0;
    RaisedThread raised[kMostThreads];
};

// The handles given out and not yet reverted, so that a stale or foreign handle is refused
// rather than followed.
std::mutex registrationsMutex;
Registration* registrations[kMostRegistrations];

bool Remember(Registration* registration)
{
    std::lock_guard<std::mutex> lock(registrationsMutex);
    for (Registration*& slot : registrations) {
        if (slot == nullptr) {
            slot = registration;
            return true;
        }
    }
    return false;
}

bool Forget(Registration* registration)
{
    std::lock_guard<std::mutex> lock(registrationsMutex);
    for (Registration*& slot : registrations) {
        if (slot == registration && slot != nullptr) {
            slot = nullptr;
            return true;
        }
    }
    return false;
}

bool RunsBelow(const SchedulingAttributes& attributes, int priority)
{
    switch (attributes.policy) {
    case SCHED_FIFO:
    case SCHED_RR:
        return static_cast<int>(attributes.priority) < priority;
    case SCHED_OTHER:
    case SCHED_BATCH:
    case SCHED_IDLE:
        return true;
    default:  // SCHED_DEADLINE, or a policy this code does not know: left alone
        return false;
    }
}

void RaiseIfBelow(pid_t thread, int priority, bool resetOnFork, Registration* registration)
{
    if (registration->count == kMostThreads) return;
    RaisedThread& raised = registration->raised[registration->count];
    if (!GetScheduling(thread, &raised.before) || !RunsBelow(raised.before, priority)) return;
    raised.thread = thread;
    raised.during = raised.before;
    raised.during.policy = SCHED_FIFO;
    raised.during.priority = static_cast<std::uint32_t>(priority);
    raised.during.flags = raised.before.flags & alsa_platform::kSchedResetOnFork;
    if (resetOnFork) raised.during.flags |= alsa_platform::kSchedResetOnFork;
    if (SetScheduling(thread, raised.during)) ++registration->count;
}

void RaiseEveryThreadBelow(int priority, bool resetOnFork, Registration* registration)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return;
    while (const dirent* entry = readdir(tasks)) {
        const auto thread = static_cast<pid_t>(std::atoi(entry->d_name));
        if (thread > 0) RaiseIfBelow(thread, priority, resetOnFork, registration);
    }
    closedir(tasks);
}

// Puts a thread back as it was, unless it has ended or been changed since by someone else.
bool PutBack(const RaisedThread& raised)
{
    SchedulingAttributes now{};
    if (!GetScheduling(raised.thread, &now)) return errno == ESRCH;
    if (now.policy != raised.during.policy || now.priority != raised.during.priority) return true;
    SchedulingAttributes before = raised.before;
    before.flags &= alsa_platform::kSchedResetOnFork;
    return SetScheduling(raised.thread, before) || errno == ESRCH;
}

}  // namespace

HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex)
{
    if (taskName == nullptr || taskIndex == nullptr) return nullptr;
    if (std::wcscmp(taskName, L"Pro Audio") != 0 && std::wcscmp(taskName, L"Audio") != 0) return nullptr;
    auto* registration = new (std::nothrow) Registration;
    if (registration == nullptr) return nullptr;
    if (!Remember(registration)) {
        delete registration;
        return nullptr;
    }
    const bool privileged = MayClearResetOnFork();
    const int priority = TaskPriority(privileged);
    if (priority > 0) RaiseEveryThreadBelow(priority, privileged, registration);
    *taskIndex = 1;
    return registration;
}

BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE avrtHandle)
{
    auto* registration = static_cast<Registration*>(avrtHandle);
    if (!Forget(registration)) return FALSE;
    bool restored = true;
    for (unsigned i = 0; i < registration->count; ++i) restored = PutBack(registration->raised[i]) && restored;
    delete registration;
    return restored ? TRUE : FALSE;
}
