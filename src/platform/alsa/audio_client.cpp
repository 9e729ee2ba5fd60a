#include "audio_client.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
#include "scheduler_priority.h"

namespace alsa_platform {
namespace {

constexpr double kHundredNanosecondsPerSecond = 10000000.0;
constexpr unsigned kPeriodsPerBuffer = 2;
// A stream that makes no progress is only waited for; a device that has gone is noticed
// by looking at it at least this often.
constexpr int kDeviceCheckMs = 250;
constexpr int kWriteRoomWaitMs = 2000;
// Exclusive means the device takes the stream as it is: the automatic format, channel and
// rate conversions of ALSA's plug are off. Conversions a user configures explicitly stay.
constexpr int kOpenMode = SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS | SND_PCM_NO_AUTO_FORMAT;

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
// allows: ALSA's pulse plugin makes it three). An engine thread waits on
// the PCM and signals the buffer event whenever a period of room is free, then waits for the
// application to queue a buffer before it looks again, so one signal asks for one buffer.
//
// The mutex guards the PCM handle and the state below it. The engine's poll() runs without
// it: alsa-lib is only entered with the mutex held.
class AudioClient final : public ComObject<IAudioClient> {
public:
    explicit AudioClient(const char* pcmName) : pcmName_(pcmName) {}

    ~AudioClient() override
    {
        StopEngine();
        if (pcm_ != nullptr) ClosePcm(pcm_);
        if (wakeFd_ >= 0) close(wakeFd_);
        if (event_ != nullptr) CloseHandle(event_);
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
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (event_ != nullptr) CloseHandle(event_);
        event_ = DuplicateEvent(eventHandle);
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
        std::unique_lock<std::mutex> lock(mutex_);
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (event_ == nullptr) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        if (started_) return AUDCLNT_E_NOT_STOPPED;
        if (!engineRunning_) {
            if (pthread_create(&engine_, nullptr, RunEngineThread, this) != 0) return E_OUTOFMEMORY;
            engineRunning_ = true;
        }
        started_ = true;
        StartPcmIfFed();
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        lock.unlock();
        engineWake_.notify_one();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Stop() override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (!started_) return S_FALSE;
        // The ring is not dropped: a stalled sound server would hold the caller until it
        // answers. What is queued plays out and the PCM stops itself at the underrun.
        started_ = false;
        awaitingRelease_ = false;
        WakeEngine();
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
        if (frames > periodFrames_ || frames > Room()) {
            return invalidated_ ? AUDCLNT_E_DEVICE_INVALIDATED : AUDCLNT_E_BUFFER_TOO_LARGE;
        }
        pendingFrames_ = frames;
        *data = frames != 0 ? staging_.data() : nullptr;
        return S_OK;
    }

    HRESULT ReleaseBuffer(UINT32 frames, DWORD flags)
    {
        std::unique_lock<std::mutex> lock(mutex_);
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
        lock.unlock();
        engineWake_.notify_one();
        return S_OK;
    }

private:
    const IID& InterfaceId() const override { return IID_IAudioClient; }

    HRESULT OpenPcm()
    {
        if (pcm_ != nullptr) return S_OK;
        const int error = snd_pcm_open(&pcm_, pcmName_.c_str(), SND_PCM_STREAM_PLAYBACK, kOpenMode);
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
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (descriptors <= 0 || wakeFd_ < 0) return E_OUTOFMEMORY;
        pollFds_.assign(static_cast<size_t>(descriptors) + 1, pollfd{});
        snd_pcm_poll_descriptors(pcm_, pollFds_.data(), static_cast<unsigned>(descriptors));
        pollFds_.back() = pollfd{wakeFd_, POLLIN, 0};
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

    // Recovers an underrun or a suspend; anything else means the device is gone.
    bool Recover(long error)
    {
        if (error == -ESTRPIPE) {
            int resumed = 0;
            while ((resumed = snd_pcm_resume(pcm_)) == -EAGAIN) Sleep(1);
            if (resumed == 0) return true;
        }
        if ((error == -EPIPE || error == -ESTRPIPE) && snd_pcm_prepare(pcm_) == 0) return true;
        Invalidate();
        return false;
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

    void WakeEngine()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = write(wakeFd_, &one, sizeof one);
        engineWake_.notify_one();
    }

    void StopEngine()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            engineExit_ = true;
            if (wakeFd_ >= 0) WakeEngine();
        }
        if (engineRunning_) pthread_join(engine_, nullptr);
        engineRunning_ = false;
    }

    bool EngineMayLook() const { return started_ && !awaitingRelease_ && !invalidated_; }

    static void* RunEngineThread(void* client)
    {
        static_cast<AudioClient*>(client)->RunEngine();
        return nullptr;
    }

    void RunEngine()
    {
        RaiseToRealTime(pthread_self());
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            engineWake_.wait(lock, [this] { return engineExit_ || EngineMayLook(); });
            if (engineExit_) return;

            lock.unlock();
            const int ready = poll(pollFds_.data(), static_cast<nfds_t>(pollFds_.size()), kDeviceCheckMs);
            lock.lock();
            if (engineExit_) return;
            std::uint64_t wakes = 0;
            [[maybe_unused]] const ssize_t ignored = read(wakeFd_, &wakes, sizeof wakes);
            if (!EngineMayLook()) continue;
            if (ready < 0 && errno != EINTR) {
                Invalidate();
                continue;
            }
            if (ready > 0) {
                unsigned short events = 0;
                const int checked = snd_pcm_poll_descriptors_revents(
                    pcm_, pollFds_.data(), static_cast<unsigned>(pollFds_.size() - 1), &events);
                if (checked < 0 || (events & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                    // An error state shows in avail below; a vanished device does not recover there.
                    if (snd_pcm_state(pcm_) == SND_PCM_STATE_DISCONNECTED) Invalidate();
                }
            }
            if (invalidated_) continue;
            if (Room() >= periodFrames_) {
                awaitingRelease_ = true;
                SignalEvent(event_);
            }
        }
    }

    std::string pcmName_;
    std::mutex mutex_;
    std::condition_variable engineWake_;
    pthread_t engine_{};
    bool engineRunning_ = false;
    snd_pcm_t* pcm_ = nullptr;
    PcmFormat format_{};
    snd_pcm_uframes_t bufferFrames_ = 0;
    UINT32 periodFrames_ = 0;
    UINT32 alignedFrames_ = 0;
    std::vector<BYTE> staging_;
    UINT32 pendingFrames_ = 0;
    std::vector<pollfd> pollFds_;
    int wakeFd_ = -1;
    HANDLE event_ = nullptr;
    bool initialized_ = false;
    bool started_ = false;
    bool awaitingRelease_ = false;
    bool invalidated_ = false;
    bool engineExit_ = false;
};

RenderClient::RenderClient(AudioClient* client) : client_(client) { client_->AddRef(); }
RenderClient::~RenderClient() { client_->Release(); }
HRESULT RenderClient::GetBuffer(UINT32 frames, BYTE** data) { return client_->GetBuffer(frames, data); }
HRESULT RenderClient::ReleaseBuffer(UINT32 frames, DWORD flags) { return client_->ReleaseBuffer(frames, flags); }

}  // namespace

IAudioClient* CreateAudioClient(const char* pcmName) { return new (std::nothrow) AudioClient(pcmName); }

}  // namespace alsa_platform
