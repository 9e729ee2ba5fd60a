#include "audio_client.h"

#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "com_object.h"
#include "event_schedule.h"
#include "kernel_objects.h"
#include "pcm_device.h"
#include "pcm_format.h"

namespace alsa_platform {
namespace {

constexpr double kHundredNanosecondsPerSecond = 10000000.0;
// How long a call other than the wait may spend on the device: waiting for room to write,
// or for a suspended device to resume. A device that needs longer has stopped.
constexpr std::int64_t kDeviceCallLimitNs = 2000 * std::int64_t{1000000};

class AudioClient;

class RenderClient final : public ComObject<IAudioRenderClient> {
public:
    explicit RenderClient(AudioClient* client);
    ~RenderClient() override;

    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override;

private:
    const IID& InterfaceId() const override { return IID_IAudioRenderClient; }
    AudioClient* client_;
};

// The stream's data path: the application writes one buffer at a time into a staging block,
// which ReleaseBuffer copies into the device's ring. There is no engine thread: the thread
// that waits for the buffer event polls the PCM itself (AwaitDue), and the event is due once
// a period of room is free and the event schedule allows it, and not again until a buffer
// has been queued, so one event asks for one buffer.
//
// The mutex guards the device and the state below it; nothing blocks while holding it but a
// write that has to wait for room the device has not yet freed.
class AudioClient final : public ComObject<IAudioClient>, public EventSource {
public:
    AudioClient(const char* pcmName, snd_pcm_t* openedPcm) : device_(pcmName, openedPcm) {}

    ~AudioClient() override
    {
        if (event_ != nullptr) {
            DetachEventSource(event_, this);
            CloseHandle(event_);
        }
    }

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                                         REFERENCE_TIME periodicity, const WAVEFORMATEX* format, LPCGUID) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (shareMode != AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_EXCLUSIVE_MODE_ONLY;
        if (streamFlags != AUDCLNT_STREAMFLAGS_EVENTCALLBACK) return E_INVALIDARG;
        if (bufferDuration != periodicity) return AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL;
        PcmFormat pcmFormat{};
        HRESULT hr = ToPcmFormat(format, &pcmFormat);
        if (FAILED(hr)) return hr;
        const long long requestedFrames = std::llround(static_cast<double>(bufferDuration) * pcmFormat.rate /
                                                       kHundredNanosecondsPerSecond);
        if (requestedFrames <= 0 || requestedFrames > UINT32{0x7FFFFFFF}) return AUDCLNT_E_INVALID_DEVICE_PERIOD;
        const auto periodFrames = static_cast<UINT32>(requestedFrames);
        staging_.reset(new (std::nothrow) BYTE[std::size_t{periodFrames} * pcmFormat.bytesPerFrame]());
        if (staging_ == nullptr) return E_OUTOFMEMORY;
        hr = device_.Open();
        if (FAILED(hr)) return hr;
        hr = device_.Configure(pcmFormat, periodFrames, &alignedFrames_);
        if (FAILED(hr)) return hr;
        format_ = pcmFormat;
        periodFrames_ = periodFrames;
        const auto periodNs = static_cast<std::int64_t>(std::llround(static_cast<double>(bufferDuration) * 100.0));
        schedule_ = EventSchedule(periodNs, periodFrames_, device_.RingFrames());
        initialized_ = true;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override
    {
        if (frames == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (initialized_) {
            *frames = periodFrames_;
        } else if (alignedFrames_ != 0) {
            *frames = alignedFrames_;  // after AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED: what the device can run
        } else {
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closestMatch) override
    {
        if (closestMatch != nullptr) *closestMatch = nullptr;  // exclusive mode never offers one
        if (shareMode != AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_EXCLUSIVE_MODE_ONLY;
        PcmFormat pcmFormat{};
        HRESULT hr = ToPcmFormat(format, &pcmFormat);
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        hr = device_.Open();
        // A device that another program holds cannot be asked about its formats; Initialize
        // settles it and reports the device in use, as the platform does.
        if (hr == AUDCLNT_E_DEVICE_IN_USE) return S_OK;
        if (FAILED(hr)) return hr;
        return device_.TakesFormat(pcmFormat) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
    }

    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) override
    {
        if (!IsEvent(eventHandle)) return E_INVALIDARG;
        HANDLE previous = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
            if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
            previous = event_;
            event_ = DuplicateEvent(eventHandle);
        }
        if (previous != nullptr) {
            DetachEventSource(previous, this);
            CloseHandle(previous);
        }
        AttachEventSource(eventHandle, this);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) override
    {
        if (service == nullptr) return E_POINTER;
        *service = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
            if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        }
        if (!IsEqualGUID(riid, IID_IAudioRenderClient)) return E_NOINTERFACE;
        IAudioRenderClient* renderClient = new (std::nothrow) RenderClient(this);
        if (renderClient == nullptr) return E_OUTOFMEMORY;
        *service = renderClient;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Start() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (event_ == nullptr) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        if (started_) return AUDCLNT_E_NOT_STOPPED;
        started_ = true;
        const std::int64_t now = MonotonicNanoseconds();
        schedule_.Start(now);
        DeviceCall call{now + kDeviceCallLimitNs};
        device_.StartIfFed(call);
        if (device_.Lost()) return Invalidate();
        WakeEventWaiters(event_);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Stop() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (!started_) return S_FALSE;
        // The ring is not dropped: a stalled sound server would hold the caller until it
        // answers. What is queued plays out and the PCM stops itself at the underrun.
        started_ = false;
        awaitingRelease_ = false;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return AUDCLNT_E_EXCLUSIVE_MODE_ONLY; }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }

    HRESULT GetBuffer(UINT32 frames, BYTE** data)
    {
        if (data == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (pendingFrames_ != 0) return AUDCLNT_E_OUT_OF_ORDER;
        // After an event the room is known: it can only have grown since.
        snd_pcm_uframes_t room = periodFrames_;
        if (!awaitingRelease_) {
            DeviceCall call{MonotonicNanoseconds() + kDeviceCallLimitNs};
            room = device_.Room(call);
            if (device_.Lost()) return Invalidate();
        }
        if (frames > periodFrames_ || frames > room) return AUDCLNT_E_BUFFER_TOO_LARGE;
        pendingFrames_ = frames;
        *data = frames != 0 ? staging_.get() : nullptr;
        return S_OK;
    }

    HRESULT ReleaseBuffer(UINT32 frames, DWORD flags)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (frames > pendingFrames_) return pendingFrames_ == 0 ? AUDCLNT_E_OUT_OF_ORDER : AUDCLNT_E_INVALID_SIZE;
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
            snd_pcm_format_set_silence(format_.sampleFormat, staging_.get(), frames * format_.channels);
        }
        pendingFrames_ = 0;
        DeviceCall call{MonotonicNanoseconds() + kDeviceCallLimitNs};
        device_.Write(staging_.get(), frames, call);
        if (started_) device_.StartIfFed(call);
        if (device_.Lost()) return Invalidate();
        awaitingRelease_ = false;
        WakeEventWaiters(event_);  // a waiter on another thread may be due now
        return S_OK;
    }

    // Each round asks the PCM's own descriptors whether a period can be written, and reads
    // the room only when they say so: every call into a sound server's plugin may cost its
    // thread a wake-up. Once a period is free it stays free until a buffer is queued, and
    // only the schedule is waited for.
    Outcome AwaitDue(std::int64_t deadlineNs, int wakeFd) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        DeviceCall call{deadlineNs >= 0 ? deadlineNs : MonotonicNanoseconds() + kDeviceCallLimitNs};
        snd_pcm_uframes_t room = 0;
        for (;;) {
            if (invalidated_) return Outcome::kDue;  // the next call tells the waiter what happened
            pollfd descriptors[PcmDevice::kMaxPollDescriptors + 1];
            descriptors[0] = pollfd{wakeFd, POLLIN, 0};
            nfds_t count = 1;
            const std::int64_t now = MonotonicNanoseconds();
            std::int64_t wakeAt = deadlineNs;
            if (started_ && !awaitingRelease_) {
                if (schedule_.TakeDueEvent(now, room)) {
                    awaitingRelease_ = true;
                    return Outcome::kDue;
                }
                if (room >= periodFrames_) {
                    if (wakeAt < 0 || schedule_.NextEventNs() < wakeAt) wakeAt = schedule_.NextEventNs();
                } else {
                    count += device_.PollDescriptors(descriptors + 1, PcmDevice::kMaxPollDescriptors);
                }
            }
            // A deadline already past still looks at the device once: a zero time-out tests.
            const int timeoutMs = wakeAt < 0     ? -1
                                  : wakeAt <= now ? 0
                                                  : static_cast<int>((wakeAt - now + 999999) / 1000000);  // never early

            lock.unlock();
            const int ready = poll(descriptors, count, timeoutMs);
            lock.lock();
            if (ready < 0 && errno != EINTR) {
                Invalidate();
                continue;
            }
            if (ready > 0 && descriptors[0].revents != 0) return Outcome::kWoken;
            if (ready > 0 && count > 1 && started_ && !awaitingRelease_) {
                room = device_.RoomAfterPoll(descriptors + 1, static_cast<unsigned>(count - 1), call);
                if (device_.Lost()) {
                    Invalidate();
                    continue;
                }
            }
            const std::int64_t polledAt = MonotonicNanoseconds();
            const bool eventDue = room >= periodFrames_ && polledAt >= schedule_.NextEventNs();
            if (deadlineNs >= 0 && polledAt >= deadlineNs && !eventDue) return Outcome::kTimedOut;
        }
    }

private:
    const IID& InterfaceId() const override { return IID_IAudioClient; }

    // Marks the device as gone for good and wakes whoever waits for the next buffer, so that
    // its next call learns it.
    HRESULT Invalidate()
    {
        invalidated_ = true;
        if (event_ != nullptr) SignalEvent(event_);
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }

    std::mutex mutex_;
    PcmDevice device_;
    PcmFormat format_{};
    UINT32 periodFrames_ = 0;
    UINT32 alignedFrames_ = 0;
    std::unique_ptr<BYTE[]> staging_;
    UINT32 pendingFrames_ = 0;
    HANDLE event_ = nullptr;
    EventSchedule schedule_;
    bool initialized_ = false;
    bool started_ = false;
    bool awaitingRelease_ = false;
    bool invalidated_ = false;
};

RenderClient::RenderClient(AudioClient* client) : client_(client) { client_->AddRef(); }
RenderClient::~RenderClient() { client_->Release(); }
HRESULT RenderClient::GetBuffer(UINT32 frames, BYTE** data) { return client_->GetBuffer(frames, data); }
HRESULT RenderClient::ReleaseBuffer(UINT32 frames, DWORD flags) { return client_->ReleaseBuffer(frames, flags); }

}  // namespace

IAudioClient* CreateAudioClient(const char* pcmName, snd_pcm_t* openedPcm)
{
    return new (std::nothrow) AudioClient(pcmName, openedPcm);
}

}  // namespace alsa_platform
