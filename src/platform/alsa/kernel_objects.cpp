/*
 * Implements Windows events as reference-counted Event blocks whose handle is the block's address,
 * recognised by a magic field. A waiter normally blocks on the condition variable. While an
 * EventSource is attached, it waits inside the source on the device instead, with the eventfd as
 * its wake-up. SignalEvent and WakeEventWaiters write the eventfd only while some waiter is inside
 * the source. DetachEventSource blocks until that count is zero, so the source may be destroyed
 * once it returns. An auto-reset event is consumed by the wait that sees it.
 */
#include "kernel_objects.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>

namespace alsa_platform {
namespace {

constexpr unsigned kEventMagic = 0x45564E54;  // tells an event from any other pointer

struct Event {
    unsigned magic = kEventMagic;
    std::atomic<int> references{1};
    bool manualReset = false;
    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false;
    int wakeFd = -1;  // readable after a signal or a wake, for a waiter that polls a device
    EventSource* source = nullptr;
    // This counts the WaitForSingleObject calls now inside source->AwaitDue. It is guarded by the
    // mutex and is what DetachEventSource waits to see reach zero.
    int waitsInSource = 0;
};

Event* AsEvent(HANDLE handle)
{
    auto* event = static_cast<Event*>(handle);
    return event != nullptr && event->magic == kEventMagic ? event : nullptr;
}

void DropReference(Event* event)
{
    if (--event->references == 0) {
        event->magic = 0;
        close(event->wakeFd);
        delete event;
    }
}

void Wake(Event* event)
{
    // Each write adds one to the eventfd counter, and the descriptor stays readable until
    // DrainWakes reads the counter back to zero.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(event->wakeFd, &one, sizeof one);
}

void DrainWakes(Event* event)
{
    // One read resets the counter however many wakes piled up. On an empty counter the
    // non-blocking read just fails.
    std::uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t read = ::read(event->wakeFd, &wakes, sizeof wakes);
}

}  // namespace

HANDLE DuplicateEvent(HANDLE handle)
{
    Event* event = AsEvent(handle);
    // The duplicate is the same pointer with one more reference. Each CloseHandle drops one, and
    // the block is freed at zero.
    if (event != nullptr) ++event->references;
    return event;
}

bool IsEvent(HANDLE handle) { return AsEvent(handle) != nullptr; }

void SignalEvent(HANDLE handle)
{
    Event* event = AsEvent(handle);
    if (event == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        event->signalled = true;
        // Waiters inside the source do not watch the condition variable, so only they need the
        // eventfd. Writing it under the mutex orders it against the drain in WaitForSingleObject.
        if (event->waitsInSource > 0) Wake(event);
    }
    event->changed.notify_all();
}

void AttachEventSource(HANDLE handle, EventSource* source)
{
    Event* event = AsEvent(handle);
    if (event == nullptr) return;
    std::lock_guard<std::mutex> lock(event->mutex);
    event->source = source;
    // The eventfd moves waiters out of a previous source, and notify_all releases
    // condition-variable waiters, whose predicate now sees a source.
    Wake(event);
    event->changed.notify_all();
}

void DetachEventSource(HANDLE handle, EventSource* source)
{
    Event* event = AsEvent(handle);
    if (event == nullptr) return;
    std::unique_lock<std::mutex> lock(event->mutex);
    if (event->source != source) return;
    event->source = nullptr;
    Wake(event);
    // The wake makes each waiter inside the source return kWoken. It then loops, sees no source
    // and leaves, letting the count fall to zero.
    event->changed.wait(lock, [event] { return event->waitsInSource == 0; });
}

void WakeEventWaiters(HANDLE handle)
{
    Event* event = AsEvent(handle);
    if (event == nullptr) return;
    std::lock_guard<std::mutex> lock(event->mutex);
    if (event->waitsInSource > 0) Wake(event);
}

std::int64_t MonotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace alsa_platform

using alsa_platform::AsEvent;
using alsa_platform::Event;
using alsa_platform::EventSource;

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    if (name != nullptr) return nullptr;  // named events are shared between processes: not offered here
    auto* event = new (std::nothrow) Event;
    if (event == nullptr) return nullptr;
    // The descriptor is non-blocking, so DrainWakes never blocks on an empty counter.
    event->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event->wakeFd < 0) {
        delete event;
        return nullptr;
    }
    event->manualReset = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    return event;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    Event* event = AsEvent(handle);
    if (event == nullptr) return WAIT_FAILED;
    // A deadline of -1 means no deadline. For example, 250 ms gives now plus 250000000 ns on the
    // monotonic clock.
    const std::int64_t deadline =
        milliseconds == INFINITE ? -1 : alsa_platform::MonotonicNanoseconds() + std::int64_t{milliseconds} * 1000000;
    const auto deadlinePassed = [deadline] {
        return deadline >= 0 && alsa_platform::MonotonicNanoseconds() >= deadline;
    };
    std::unique_lock<std::mutex> lock(event->mutex);
    bool looked = false;  // even a zero time-out asks the event's source once
    for (;;) {
        if (event->signalled) {
            // An auto-reset event is cleared by the one wait that takes it.
            if (!event->manualReset) event->signalled = false;
            return WAIT_OBJECT_0;
        }
        if (looked && deadlinePassed()) return WAIT_TIMEOUT;
        looked = true;
        EventSource* const source = event->source;
        if (source == nullptr) {
            // The predicate also wakes on an attached source, so the waiter goes back round and
            // waits in the source instead.
            const auto signalledOrSource = [event] { return event->signalled || event->source != nullptr; };
            if (deadline < 0) {
                event->changed.wait(lock, signalledOrSource);
            } else {
                event->changed.wait_for(lock, std::chrono::nanoseconds(deadline - alsa_platform::MonotonicNanoseconds()),
                                        signalledOrSource);
            }
            continue;
        }
        // Raising the count and draining the eventfd both happen before the unlock. Any wake
        // written after this point is therefore still readable when AwaitDue polls.
        ++event->waitsInSource;
        alsa_platform::DrainWakes(event);
        lock.unlock();
        // The source pointer was read under the lock. DetachEventSource cannot return while this
        // wait is counted, so the source outlives the call.
        const EventSource::Outcome outcome = source->AwaitDue(deadline, event->wakeFd);
        lock.lock();
        // The last waiter out lets a blocked DetachEventSource finish.
        if (--event->waitsInSource == 0) event->changed.notify_all();
        if (outcome == EventSource::Outcome::kDue) {
            // A due buffer counts as the signal. On kWoken or kTimedOut the loop checks the signal
            // and the deadline again.
            if (event->manualReset) event->signalled = true;
            return WAIT_OBJECT_0;
        }
    }
}

BOOL WINAPI CloseHandle(HANDLE handle)
{
    Event* event = AsEvent(handle);
    if (event == nullptr) return FALSE;
    alsa_platform::DropReference(event);
    return TRUE;
}

void WINAPI Sleep(DWORD milliseconds)
{
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // On EINTR, nanosleep leaves the unslept time in remaining, so the retry sleeps only the rest.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}
