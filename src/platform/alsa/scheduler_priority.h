#pragma once

#include <pthread.h>

namespace alsa_platform {

// Sound servers run their data threads at real-time priorities in the 70s and 80s; the
// kernel's interrupt threads run at 50.
constexpr int kProAudioPriority = 70;

// Moves the thread to SCHED_FIFO, at kProAudioPriority or the highest the limits allow.
// False, with the thread unchanged, when the system allows no real-time scheduling.
bool RaiseToRealTime(pthread_t thread);

}  // namespace alsa_platform
