// The multimedia class scheduler's "Pro Audio" task, as POSIX real-time scheduling. On
// Windows the audio engine's own threads already run at a real-time priority; here the audio
// path runs on threads of this process (the registering thread, and those that ALSA's
// plugins create, such as the pulse plugin's main loop), so every thread of the process moves
// to SCHED_FIFO, and the revert puts each back as it was. Where the system allows no
// real-time scheduling (a desktop user without the rights), the registration still
// succeeds, because its purpose is priority and the tone must play all the same.
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <new>
#include <vector>

#include "platform/core_audio.h"

namespace {

// Sound servers run their data threads at real-time priorities in the 70s and 80s; the
// kernel's interrupt threads run at 50.
constexpr int kProAudioPriority = 70;

struct ThreadPolicy {
    pid_t thread;
    int policy;
    sched_param parameters;
};

struct Registration {
    std::vector<ThreadPolicy> previous;
};

// Moves the thread to SCHED_FIFO at kProAudioPriority, or at the highest priority that
// RLIMIT_RTPRIO allows a process without the capability; leaves it as it is otherwise.
void RaiseToRealTime(pid_t thread)
{
    sched_param parameters{};
    parameters.sched_priority = kProAudioPriority;
    if (sched_setscheduler(thread, SCHED_FIFO, &parameters) == 0) return;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return;
    if (limit.rlim_cur < static_cast<rlim_t>(kProAudioPriority)) {
        parameters.sched_priority = static_cast<int>(limit.rlim_cur);
    }
    sched_setscheduler(thread, SCHED_FIFO, &parameters);
}

// Every thread of this process, with the policy it runs under now.
std::vector<ThreadPolicy> ThreadsOfThisProcess()
{
    std::vector<ThreadPolicy> threads;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return threads;
    while (const dirent* entry = readdir(tasks)) {
        const auto thread = static_cast<pid_t>(std::atoi(entry->d_name));
        ThreadPolicy current{thread, 0, {}};
        if (thread <= 0 || (current.policy = sched_getscheduler(thread)) < 0 ||
            sched_getparam(thread, &current.parameters) != 0) {
            continue;
        }
        threads.push_back(current);
    }
    closedir(tasks);
    return threads;
}

}  // namespace

HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex)
{
    if (taskName == nullptr || taskIndex == nullptr) return nullptr;
    if (std::wcscmp(taskName, L"Pro Audio") != 0 && std::wcscmp(taskName, L"Audio") != 0) return nullptr;
    auto* registration = new (std::nothrow) Registration;
    if (registration == nullptr) return nullptr;
    registration->previous = ThreadsOfThisProcess();
    for (const ThreadPolicy& thread : registration->previous) RaiseToRealTime(thread.thread);
    *taskIndex = 1;
    return registration;
}

BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE avrtHandle)
{
    auto* registration = static_cast<Registration*>(avrtHandle);
    if (registration == nullptr) return FALSE;
    bool restored = true;
    for (const ThreadPolicy& thread : registration->previous) {
        // A thread that has ended since needs nothing back.
        if (sched_setscheduler(thread.thread, thread.policy, &thread.parameters) != 0 && errno != ESRCH) {
            restored = false;
        }
    }
    delete registration;
    return restored ? TRUE : FALSE;
}
