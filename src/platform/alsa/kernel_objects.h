// Kernel events as this platform implements them, for the parts of the platform that signal
// them (the audio device) rather than wait on them.
#pragma once

#include <cstdint>

#include "platform/core_audio.h"

namespace alsa_platform {

// An extra reference keeps an event alive after its creator closes the handle, as the
// audio engine's own handle does on Windows.
HANDLE DuplicateEvent(HANDLE event);
bool IsEvent(HANDLE handle);
void SignalEvent(HANDLE event);

// What signals an event from inside the wait for it. Windows' audio engine signals the event
// from a thread of its own; here the waiting thread looks at the device itself, so that a
// period costs one wake-up, as it does for a program that polls its PCM.
class EventSource {
public:
    enum class Outcome { kDue, kWoken, kTimedOut };

    // Blocks until a buffer is due (kDue), `wakeFd` becomes readable (kWoken: someone
    // signalled the event, or wants the waiter to look again) or the monotonic clock reaches
    // `deadlineNs` (kTimedOut; a negative deadline never comes).
    virtual Outcome AwaitDue(std::int64_t deadlineNs, int wakeFd) = 0;

protected:
    ~EventSource() = default;
};

// While attached, waits on the event go through the source. Detaching waits until no wait is
// inside the source any more.
void AttachEventSource(HANDLE event, EventSource* source);
void DetachEventSource(HANDLE event, EventSource* source);
// Makes a waiter inside the source look again, without signalling the event.
void WakeEventWaiters(HANDLE event);

std::int64_t MonotonicNanoseconds();

}  // namespace alsa_platform
