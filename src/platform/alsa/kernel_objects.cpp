#include "kernel_objects.h"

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
    std::condition_variable signalledChanged;
    bool signalled = false;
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
        delete event;
    }
}

}  // namespace

HANDLE DuplicateEvent(HANDLE handle)
{
    Event* event = AsEvent(handle);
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
    }
    if (event->manualReset) {
        event->signalledChanged.notify_all();
    } else {
        event->signalledChanged.notify_one();
    }
}

}  // namespace alsa_platform

using alsa_platform::AsEvent;
using alsa_platform::Event;

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    if (name != nullptr) return nullptr;  // named events are shared between processes: not offered here
    auto* event = new (std::nothrow) Event;
    if (event == nullptr) return nullptr;
    event->manualReset = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    return event;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    Event* event = AsEvent(handle);
    if (event == nullptr) return WAIT_FAILED;
    std::unique_lock<std::mutex> lock(event->mutex);
    const auto isSignalled = [event] { return event->signalled; };
    if (milliseconds == INFINITE) {
        event->signalledChanged.wait(lock, isSignalled);
    } else if (!event->signalledChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), isSignalled)) {
        return WAIT_TIMEOUT;
    }
    if (!event->manualReset) event->signalled = false;
    return WAIT_OBJECT_0;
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
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}
