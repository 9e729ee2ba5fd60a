#include "pcm_device.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "kernel_objects.h"

namespace alsa_platform {
namespace {

constexpr unsigned kPeriodsPerRing = 2;
// Exclusive means the device takes the stream as it is: the automatic format, channel and
// rate conversions of ALSA's plug are off. Conversions a user configures explicitly stay.
constexpr int kOpenMode = SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS | SND_PCM_NO_AUTO_FORMAT;
// Closing a running PCM drains it through its driver, and a stalled sound server can hold
// that for a minute and more. The close gets a moment; after that it finishes on its own
// thread and the caller goes on.
constexpr auto kCloseWait = std::chrono::milliseconds(500);

int RemainingMilliseconds(std::int64_t deadlineNs)
{
    const std::int64_t left = deadlineNs - MonotonicNanoseconds();
    return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

// A driver may accept a rate and run at the nearest its clock can make: one reports
// 48000 Hz as 1411200/29 (48662 Hz). Plugins state no fraction, and then run as asked.
bool RateIsExact(const snd_pcm_hw_params_t* hw, unsigned rate)
{
    unsigned numerator = 0;
    unsigned denominator = 0;
    if (snd_pcm_hw_params_get_rate_numden(hw, &numerator, &denominator) < 0) return true;
    return denominator == 1 && numerator == rate;
}

// The exact format, with no conversion or resampling on the way to the device.
bool RestrictToFormat(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const PcmFormat& format)
{
    return snd_pcm_hw_params_any(pcm, hw) >= 0 && snd_pcm_hw_params_set_rate_resample(pcm, hw, 0) >= 0 &&
           snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
           snd_pcm_hw_params_set_format(pcm, hw, format.sampleFormat) >= 0 &&
           snd_pcm_hw_params_set_channels(pcm, hw, format.channels) >= 0 &&
           snd_pcm_hw_params_set_rate(pcm, hw, format.rate, 0) >= 0 && RateIsExact(hw, format.rate);
}

}  // namespace

// Shared by the device and the thread that closes its PCM; whichever lets go last frees it.
// It is made when the PCM is opened, so that the close itself allocates nothing.
struct PcmDevice::Closing {
    snd_pcm_t* pcm = nullptr;
    std::atomic<int> holders{2};
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;

    void LetGo()
    {
        if (--holders == 0) delete this;
    }

    static void* CloseOnItsOwnThread(void* argument)
    {
        auto* closing = static_cast<Closing*>(argument);
        snd_pcm_close(closing->pcm);
        {
            std::lock_guard<std::mutex> lock(closing->mutex);
            closing->done = true;
            closing->finished.notify_all();
        }
        closing->LetGo();
        return nullptr;
    }
};

int OpenPcmForPlayback(snd_pcm_t** pcm, const char* pcmName)
{
    return snd_pcm_open(pcm, pcmName, SND_PCM_STREAM_PLAYBACK, kOpenMode);
}

PcmDevice::~PcmDevice()
{
    if (pcm_ == nullptr || closing_ == nullptr) {
        if (pcm_ != nullptr) snd_pcm_close(pcm_);
        delete closing_;
        return;
    }
    closing_->pcm = pcm_;
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, Closing::CloseOnItsOwnThread, closing_) != 0) {
        snd_pcm_close(pcm_);  // no thread to spare: the close takes the time it needs, here
        delete closing_;
        return;
    }
    pthread_detach(thread);
    {
        std::unique_lock<std::mutex> lock(closing_->mutex);
        closing_->finished.wait_for(lock, kCloseWait, [this] { return closing_->done; });
    }
    closing_->LetGo();
}

HRESULT PcmDevice::Open()
{
    if (closing_ == nullptr) {
        closing_ = new (std::nothrow) Closing;
        if (closing_ == nullptr) return E_OUTOFMEMORY;
    }
    if (pcm_ != nullptr) return S_OK;
    const int error = OpenPcmForPlayback(&pcm_, pcmName_);
    if (error == 0) return S_OK;
    pcm_ = nullptr;
    return error == -EBUSY ? AUDCLNT_E_DEVICE_IN_USE : AUDCLNT_E_DEVICE_INVALIDATED;
}

bool PcmDevice::TakesFormat(const PcmFormat& format)
{
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    return RestrictToFormat(pcm_, hw, format);
}

HRESULT PcmDevice::Configure(const PcmFormat& format, snd_pcm_uframes_t periodFrames, std::uint32_t* alignedFrames)
{
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (!RestrictToFormat(pcm_, hw, format)) return AUDCLNT_E_UNSUPPORTED_FORMAT;

    snd_pcm_uframes_t period = periodFrames;
    int direction = 0;
    if (snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &direction) < 0) {
        return AUDCLNT_E_INVALID_DEVICE_PERIOD;
    }
    if (period != periodFrames) {
        *alignedFrames = static_cast<std::uint32_t>(period);
        return AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
    }
    if (snd_pcm_hw_params_set_periods(pcm_, hw, kPeriodsPerRing, 0) < 0) {
        snd_pcm_uframes_t ringFrames = kPeriodsPerRing * period;
        if (snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &ringFrames) < 0) {
            return AUDCLNT_E_INVALID_DEVICE_PERIOD;
        }
    }
    // Installing the parameters leaves the PCM prepared. It is not prepared a second time:
    // ALSA's pulse plugin answers every prepare with a new stream on the server.
    const int installed = snd_pcm_hw_params(pcm_, hw);
    if (installed < 0) return installed == -EBUSY ? AUDCLNT_E_DEVICE_IN_USE : AUDCLNT_E_UNSUPPORTED_FORMAT;
    snd_pcm_uframes_t ringFrames = 0;
    snd_pcm_hw_params_get_buffer_size(hw, &ringFrames);

    // The PCM starts only when Start says so, however much is queued before: the start
    // threshold is one frame more than the ring holds. Not ALSA's boundary: the pulse plugin
    // makes the server's pre-buffer of the threshold's bytes in 32 bits, which for the
    // boundary can wrap to 0, and a server that pre-buffers nothing may skip what comes late.
    // The plugin takes it up at its next prepare, a recovery's; the stream that installing
    // the parameters made pre-buffers one period, the plugin's least.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(pcm_, sw) < 0 ||
        snd_pcm_sw_params_set_start_threshold(pcm_, sw, ringFrames + 1) < 0 ||
        snd_pcm_sw_params_set_avail_min(pcm_, sw, period) < 0 || snd_pcm_sw_params(pcm_, sw) < 0) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    const int descriptors = snd_pcm_poll_descriptors_count(pcm_);
    if (descriptors <= 0 || static_cast<unsigned>(descriptors) > kMaxPollDescriptors) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    format_ = format;
    ringFrames_ = ringFrames;
    return S_OK;
}

unsigned PcmDevice::PollDescriptors(pollfd* descriptors, unsigned space)
{
    const int filled = snd_pcm_poll_descriptors(pcm_, descriptors, space);
    return filled > 0 ? static_cast<unsigned>(filled) : 0;
}

// An error state shows in the room that is read; a vanished device does not recover there.
snd_pcm_uframes_t PcmDevice::RoomAfterPoll(pollfd* descriptors, unsigned count, DeviceCall& call)
{
    unsigned short events = 0;
    const int checked = snd_pcm_poll_descriptors_revents(pcm_, descriptors, count, &events);
    if (checked < 0 || (events & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_DISCONNECTED) {
            MarkLost();
            return 0;
        }
    } else if ((events & POLLOUT) == 0) {
        return 0;
    }
    return Room(call);
}

snd_pcm_uframes_t PcmDevice::Room(DeviceCall& call)
{
    while (!lost_) {
        const snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_);
        if (room >= 0) return static_cast<snd_pcm_uframes_t>(room);
        if (room == -EINTR && RemainingMilliseconds(call.deadlineNs) > 0) continue;
        Recover(room, call);
    }
    return 0;
}

bool PcmDevice::Write(const void* data, snd_pcm_uframes_t frames, DeviceCall& call)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (frames > 0 && !lost_) {
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, bytes, frames);
        if (written >= 0) {
            bytes += static_cast<std::size_t>(written) * format_.bytesPerFrame;
            frames -= static_cast<snd_pcm_uframes_t>(written);
            continue;
        }
        const int remainingMs = RemainingMilliseconds(call.deadlineNs);
        if (written == -EINTR) {
            if (remainingMs == 0) MarkLost();
        } else if (written == -EAGAIN) {
            // A device that takes nothing more until the deadline has stopped.
            const int waited = remainingMs == 0 ? 0 : snd_pcm_wait(pcm_, remainingMs);
            if (waited == 0) {
                MarkLost();
            } else if (waited < 0 && waited != -EINTR) {
                Recover(waited, call);
            }
        } else {
            Recover(written, call);
        }
    }
    return !lost_;
}

void PcmDevice::StartIfFed(DeviceCall& call)
{
    if (lost_ || snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED) return;
    const snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_);
    if (room >= 0 && static_cast<snd_pcm_uframes_t>(room) >= ringFrames_) return;
    const int error = snd_pcm_start(pcm_);
    if (error < 0) Recover(error, call);
}

// Recovers an underrun or a suspend, once per call; anything else means the device is gone.
// So does an underrun that is back at once: PipeWire's plugin reports a server that has gone
// away as an underrun that preparing the stream clears only until the next look at it.
void PcmDevice::Recover(long error, DeviceCall& call)
{
    const bool recoverable = error == -EPIPE || error == -ESTRPIPE;
    if (!recoverable || call.recovered) {
        MarkLost();
        return;
    }
    call.recovered = true;
    if (error == -ESTRPIPE) {
        int resumed = 0;
        while ((resumed = snd_pcm_resume(pcm_)) == -EAGAIN && RemainingMilliseconds(call.deadlineNs) > 0) Sleep(1);
        if (resumed == 0) return;
    }
    if (snd_pcm_prepare(pcm_) != 0 || snd_pcm_avail_update(pcm_) < 0) MarkLost();
}

}  // namespace alsa_platform
