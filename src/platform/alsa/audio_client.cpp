#include "audio_client.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "com_object.h"
#include "kernel_objects.h"
#include "pcm_format.h"

namespace alsa_platform {
namespace {

constexpr double kHundredNanosecondsPerSecond = 10000000.0;
constexpr unsigned kPeriodsPerBuffer = 2;
constexpr int kWriteRoomWaitMs = 2000;
// Exclusive means the device takes the stream as it is: the automatic format, channel and
// rate conversions of ALSA's plug are off. Conversions a user configures explicitly stay.
constexpr int kOpenMode = SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS | SND_PCM_NO_AUTO_FORMAT;
// Buffer events follow a schedule of one every 63/64 of a period, so a PCM that takes data
// faster than real time (ALSA's null PCM, or a chain over it) is held to real time. Not a
// whole period: a sound card's clock may run a little fast (crystals are good to about
// 100 ppm), and a schedule slower than the card would fall behind it until it ran dry. The
// schedule lags real time by at most the ring's length, so after a stall (a sound server
// that was starved, or this program) the events that are due come at once, up to a ring's
// worth, and the ring fills again.
constexpr std::int64_t kEventGapPerPeriod64ths = 63;
constexpr std::size_t kMaxPollDescriptors = 16;

class AudioClient;

// Closing a running PCM drains it through its driver, and a stalled sound server can hold
// that for a minute and more. The close gets a moment; after that it finishes on its own
// thread and the client is given back all the same.
constexpr auto kCloseWait = std::chrono::milliseconds(500);

struct Closing {
    snd_pcm_t* pcm;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

void* CloseOnItsOwnThread(void* argument)
{
    const std::unique_ptr<std::shared_ptr<Closing>> closing(static_cast<std::shared_ptr<Closing>*>(argument));
    snd_pcm_close((*closing)->pcm);
    std::lock_guard<std::mutex> lock((*closing)->mutex);
    (*closing)->done = true;
    (*closing)->finished.notify_all();
    return nullptr;
}

void ClosePcm(snd_pcm_t* pcm)
{
    const auto closing = std::make_shared<Closing>();
    closing->pcm = pcm;
    auto* threadsReference = new std::shared_ptr<Closing>(closing);
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, CloseOnItsOwnThread, threadsReference) != 0) {
        delete threadsReference;
        snd_pcm_close(pcm);  // no thread to spare: the close takes the time it needs, here
        return;
    }
    pthread_detach(thread);
    std::unique_lock<std::mutex> lock(closing->mutex);
    closing->finished.wait_for(lock, kCloseWait, [&closing] { return closing->done; });
}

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
// which ReleaseBuffer copies into the PCM's ring of two periods (or the nearest the device
// allows: ALSA's pulse plugin makes it three). There is no engine thread: the thread that
// waits for the buffer event polls the PCM itself (see EventSource) and the event is due once
// a period of room is free and the event schedule allows it (see kEventGapPerPeriod64ths),
// and not again until a buffer has been queued, so one event asks for one buffer.
//
// The mutex guards the PCM handle and the state below it; nothing blocks while holding it
// but a write that has to wait for room the device has not yet freed.
class AudioClient final : public ComObject<IAudioClient>, public EventSource {
public:
    AudioClient(const char* pcmName, snd_pcm_t* openedPcm) : pcmName_(pcmName), pcm_(openedPcm) {}

    ~AudioClient() override
    {
        if (event_ != nullptr) {
            DetachEventSource(event_, this);
            CloseHandle(event_);
        }
        if (pcm_ != nullptr) ClosePcm(pcm_);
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
        hr = OpenPcm();
        if (FAILED(hr)) return hr;
        hr = ConfigurePcm(pcmFormat, static_cast<snd_pcm_uframes_t>(requestedFrames));
        if (FAILED(hr)) return hr;
        staging_.assign(size_t{periodFrames_} * pcmFormat.bytesPerFrame, 0);
        format_ = pcmFormat;
        const auto periodNs = static_cast<std::int64_t>(std::llround(static_cast<double>(bufferDuration) * 100.0));
        eventGapNs_ = periodNs * kEventGapPerPeriod64ths / 64;
        ringNs_ = periodNs * static_cast<std::int64_t>(bufferFrames_) / periodFrames_;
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
        hr = OpenPcm();
        // A device that another program holds cannot be asked about its formats; Initialize
        // settles it and reports the device in use, as the platform does.
        if (hr == AUDCLNT_E_DEVICE_IN_USE) return S_OK;
        if (FAILED(hr)) return hr;
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        return RestrictToFormat(hw, pcmFormat) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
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
        // The schedule starts a ring behind, so that a device ring larger than the one
        // buffer queued before Start is filled at once, as it is in steady state, rather
        // than over the hundreds of periods the schedule takes to gain a ring on the device.
        nextEventNs_ = MonotonicNanoseconds() - ringNs_;
        StartPcmIfFed();
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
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
        const UINT32 room = awaitingRelease_ ? periodFrames_ : Room();
        if (frames > periodFrames_ || frames > room) {
            return invalidated_ ? AUDCLNT_E_DEVICE_INVALIDATED : AUDCLNT_E_BUFFER_TOO_LARGE;
        }
        pendingFrames_ = frames;
        *data = frames != 0 ? staging_.data() : nullptr;
        return S_OK;
    }

    HRESULT ReleaseBuffer(UINT32 frames, DWORD flags)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (frames > pendingFrames_) return pendingFrames_ == 0 ? AUDCLNT_E_OUT_OF_ORDER : AUDCLNT_E_INVALID_SIZE;
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
            snd_pcm_format_set_silence(format_.sampleFormat, staging_.data(), frames * format_.channels);
        }
        pendingFrames_ = 0;
        WriteToPcm(frames);
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        StartPcmIfFed();
        awaitingRelease_ = false;
        WakeEventWaiters(event_);  // a waiter on another thread may be due now
        return S_OK;
    }

    // Each round asks the PCM's own descriptors whether a period can be written, and reads
    // the room only when they say so: every call into a sound server's plugin may cost its
    // thread a wake-up.
    Outcome AwaitDue(std::int64_t deadlineNs, int wakeFd) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        bool periodFree = false;
        for (;;) {
            if (invalidated_) return Outcome::kDue;  // the next call tells the waiter what happened
            pollfd descriptors[kMaxPollDescriptors + 1];
            descriptors[0] = pollfd{wakeFd, POLLIN, 0};
            nfds_t count = 1;
            const std::int64_t now = MonotonicNanoseconds();
            std::int64_t wakeAt = deadlineNs;
            if (started_ && !awaitingRelease_) {
                if (periodFree) {
                    if (now >= nextEventNs_) {
                        awaitingRelease_ = true;
                        const std::int64_t lagLimit = now - ringNs_;
                        nextEventNs_ = (nextEventNs_ > lagLimit ? nextEventNs_ : lagLimit) + eventGapNs_;
                        return Outcome::kDue;
                    }
                    if (wakeAt < 0 || nextEventNs_ < wakeAt) wakeAt = nextEventNs_;
                } else {
                    // Some plugins re-arm their descriptors only when asked for them again.
                    const int filled = snd_pcm_poll_descriptors(pcm_, descriptors + 1, kMaxPollDescriptors);
                    count += filled > 0 ? static_cast<nfds_t>(filled) : 0;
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
                periodFree = DeviceCanTakeAPeriod(descriptors + 1, static_cast<unsigned>(count - 1));
            }
            const std::int64_t polledAt = MonotonicNanoseconds();
            const bool eventDue = periodFree && polledAt >= nextEventNs_;
            if (deadlineNs >= 0 && polledAt >= deadlineNs && !eventDue) return Outcome::kTimedOut;
        }
    }

private:
    const IID& InterfaceId() const override { return IID_IAudioClient; }

    HRESULT OpenPcm()
    {
        if (pcm_ != nullptr) return S_OK;
        const int error = OpenPcmForPlayback(&pcm_, pcmName_.c_str());
        if (error == 0) return S_OK;
        pcm_ = nullptr;
        return error == -EBUSY ? AUDCLNT_E_DEVICE_IN_USE : AUDCLNT_E_DEVICE_INVALIDATED;
    }

    // The exact format, with no conversion or resampling on the way to the device.
    bool RestrictToFormat(snd_pcm_hw_params_t* hw, const PcmFormat& format)
    {
        return snd_pcm_hw_params_any(pcm_, hw) >= 0 && snd_pcm_hw_params_set_rate_resample(pcm_, hw, 0) >= 0 &&
               snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
               snd_pcm_hw_params_set_format(pcm_, hw, format.sampleFormat) >= 0 &&
               snd_pcm_hw_params_set_channels(pcm_, hw, format.channels) >= 0 &&
               snd_pcm_hw_params_set_rate(pcm_, hw, format.rate, 0) >= 0 && RateIsExact(hw, format.rate);
    }

    // A driver may accept a rate and run at the nearest its clock can make: one reports
    // 48000 Hz as 1411200/29 (48662 Hz). Plugins state no fraction, and then run as asked.
    static bool RateIsExact(const snd_pcm_hw_params_t* hw, unsigned rate)
    {
        unsigned numerator = 0;
        unsigned denominator = 0;
        if (snd_pcm_hw_params_get_rate_numden(hw, &numerator, &denominator) < 0) return true;
        return denominator == 1 && numerator == rate;
    }

    HRESULT ConfigurePcm(const PcmFormat& format, snd_pcm_uframes_t requestedFrames)
    {
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        if (!RestrictToFormat(hw, format)) return AUDCLNT_E_UNSUPPORTED_FORMAT;

        // A period the device cannot run exactly is refused with the nearest one it can, which
        // GetBufferSize then reports, so that the caller can ask again for that one.
        snd_pcm_uframes_t period = requestedFrames;
        int direction = 0;
        if (snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &direction) < 0) {
            return AUDCLNT_E_INVALID_DEVICE_PERIOD;
        }
        if (period != requestedFrames) {
            alignedFrames_ = static_cast<UINT32>(period);
            return AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
        }
        if (snd_pcm_hw_params_set_periods(pcm_, hw, kPeriodsPerBuffer, 0) < 0) {
            snd_pcm_uframes_t bufferFrames = kPeriodsPerBuffer * period;
            if (snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &bufferFrames) < 0) {
                return AUDCLNT_E_INVALID_DEVICE_PERIOD;
            }
        }
        const int installed = snd_pcm_hw_params(pcm_, hw);
        if (installed < 0) return installed == -EBUSY ? AUDCLNT_E_DEVICE_IN_USE : AUDCLNT_E_UNSUPPORTED_FORMAT;
        snd_pcm_hw_params_get_buffer_size(hw, &bufferFrames_);

        // The stream starts only when Start says so, however much is queued before.
        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_uframes_t boundary = 0;
        if (snd_pcm_sw_params_current(pcm_, sw) < 0 || snd_pcm_sw_params_get_boundary(sw, &boundary) < 0 ||
            snd_pcm_sw_params_set_start_threshold(pcm_, sw, boundary) < 0 ||
            snd_pcm_sw_params_set_avail_min(pcm_, sw, period) < 0 || snd_pcm_sw_params(pcm_, sw) < 0) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        if (snd_pcm_prepare(pcm_) < 0) return AUDCLNT_E_DEVICE_INVALIDATED;
        const int descriptors = snd_pcm_poll_descriptors_count(pcm_);
        if (descriptors <= 0 || static_cast<std::size_t>(descriptors) > kMaxPollDescriptors) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        periodFrames_ = static_cast<UINT32>(period);
        return S_OK;
    }

    // Marks the device as gone for good and wakes whoever waits for the next buffer, so that
    // its next call learns it.
    void Invalidate()
    {
        invalidated_ = true;
        if (event_ != nullptr) SignalEvent(event_);
    }

    // Recovers an underrun or a suspend; anything else means the device is gone. So does an
    // underrun that is back at once: PipeWire's plugin reports a server that has gone away
    // as an underrun that preparing the stream clears only until the next look at it.
    bool Recover(long error)
    {
        if (error == -ESTRPIPE) {
            int resumed = 0;
            while ((resumed = snd_pcm_resume(pcm_)) == -EAGAIN) Sleep(1);
            if (resumed == 0) return true;
        }
        if ((error == -EPIPE || error == -ESTRPIPE) && snd_pcm_prepare(pcm_) == 0 && snd_pcm_avail_update(pcm_) >= 0) {
            return true;
        }
        Invalidate();
        return false;
    }

    // What the poll saw on the PCM's own descriptors: whether a period of room is free. An
    // error state shows in the room that is read; a vanished device does not recover there.
    bool DeviceCanTakeAPeriod(pollfd* descriptors, unsigned count)
    {
        unsigned short events = 0;
        const int checked = snd_pcm_poll_descriptors_revents(pcm_, descriptors, count, &events);
        if (checked < 0 || (events & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            if (snd_pcm_state(pcm_) == SND_PCM_STATE_DISCONNECTED) {
                Invalidate();
                return false;
            }
            return Room() >= periodFrames_;
        }
        return (events & POLLOUT) != 0 && Room() >= periodFrames_;
    }

    // Frames of room in the device ring, 0 on a failure (which may invalidate the device).
    UINT32 Room()
    {
        snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_);
        if (room < 0) {
            if (!Recover(room)) return 0;
            room = snd_pcm_avail_update(pcm_);
        }
        return room < 0 ? 0 : static_cast<UINT32>(room);
    }

    void WriteToPcm(UINT32 frames)
    {
        const BYTE* data = staging_.data();
        snd_pcm_uframes_t left = frames;
        while (left > 0 && !invalidated_) {
            const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, data, left);
            if (written >= 0) {
                data += static_cast<size_t>(written) * format_.bytesPerFrame;
                left -= static_cast<snd_pcm_uframes_t>(written);
            } else if (written == -EAGAIN) {
                if (snd_pcm_wait(pcm_, kWriteRoomWaitMs) <= 0) Invalidate();
            } else {
                Recover(written);
            }
        }
    }

    // The device ring starts playing once the stream is started and holds data: at Start
    // after the pre-fill, and again after an underrun emptied it.
    void StartPcmIfFed()
    {
        if (!started_ || snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED) return;
        const snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_);
        if (room >= 0 && static_cast<snd_pcm_uframes_t>(room) >= bufferFrames_) return;
        const int error = snd_pcm_start(pcm_);
        if (error < 0) Recover(error);
    }

    std::string pcmName_;
    std::mutex mutex_;
    snd_pcm_t* pcm_ = nullptr;
    PcmFormat format_{};
    snd_pcm_uframes_t bufferFrames_ = 0;
    UINT32 periodFrames_ = 0;
    UINT32 alignedFrames_ = 0;
    std::vector<BYTE> staging_;
    UINT32 pendingFrames_ = 0;
    HANDLE event_ = nullptr;
    std::int64_t eventGapNs_ = 0;
    std::int64_t ringNs_ = 0;
    std::int64_t nextEventNs_ = 0;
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

int OpenPcmForPlayback(snd_pcm_t** pcm, const char* pcmName)
{
    return snd_pcm_open(pcm, pcmName, SND_PCM_STREAM_PLAYBACK, kOpenMode);
}

IAudioClient* CreateAudioClient(const char* pcmName, snd_pcm_t* openedPcm)
{
    return new (std::nothrow) AudioClient(pcmName, openedPcm);
}

}  // namespace alsa_platform
