// The multimedia class scheduler's "Pro Audio" task, as POSIX real-time scheduling: the
// thread moves to SCHED_FIFO where the system allows it. Where it does not (a desktop user
// without real-time rights), the registration still succeeds, because its purpose is
// priority and the tone must play all the same.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cwchar>
#include <new>

#include "platform/core_audio.h"
#include "scheduler_priority.h"

namespace alsa_platform {
namespace {

struct Registration {
    pthread_t thread;
    int previousPolicy;
    sched_param previousParameters;
};

}  // namespace

bool RaiseToRealTime(pthread_t thread)
{
    const int highest = sched_get_priority_max(SCHED_FIFO);
    int priority = kProAudioPriority < highest ? kProAudioPriority : highest;
    sched_param parameters{};
    parameters.sched_priority = priority;
    if (pthread_setschedparam(thread, SCHED_FIFO, &parameters) == 0) return true;

    // Without the capability, RLIMIT_RTPRIO may still allow a lower real-time priority.
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return false;
    priority = limit.rlim_cur < static_cast<rlim_t>(priority) ? static_cast<int>(limit.rlim_cur) : priority;
    parameters.sched_priority = priority;
    return pthread_setschedparam(thread, SCHED_FIFO, &parameters) == 0;
}

}  // namespace alsa_platform

HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex)
{
    if (taskName == nullptr || taskIndex == nullptr) return nullptr;
    if (std::wcscmp(taskName, L"Pro Audio") != 0 && std::wcscmp(taskName, L"Audio") != 0) return nullptr;
    auto* registration = new (std::nothrow) alsa_platform::Registration;
    if (registration == nullptr) return nullptr;
    registration->thread = pthread_self();
    if (pthread_getschedparam(registration->thread, &registration->previousPolicy,
                              &registration->previousParameters) != 0) {
        delete registration;
        return nullptr;
    }
    alsa_platform::RaiseToRealTime(registration->thread);
    *taskIndex = 1;
    return registration;
}

BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE avrtHandle)
{
    auto* registration = static_cast<alsa_platform::Registration*>(avrtHandle);
    if (registration == nullptr) return FALSE;
    const bool restored = pthread_setschedparam(registration->thread, registration->previousPolicy,
                                                &registration->previousParameters) == 0;
    delete registration;
    return restored ? TRUE : FALSE;
}
