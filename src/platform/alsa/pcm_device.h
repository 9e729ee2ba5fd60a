// An ALSA PCM used for playback the way an exclusive stream uses it: the exact format with
// no conversion, a period of the caller's choosing, a ring of two periods (or the nearest
// the device allows) and a start that only the caller makes. Mechanism only: ALSA's calls,
// their recovery and the close; the stream's state (initialised, started, its event)
// belongs to the client.
#pragma once

#include <alsa/asoundlib.h>
#include <poll.h>

#include <cstdint>

#include "pcm_format.h"
#include "platform/core_audio.h"

namespace alsa_platform {

// Opens the PCM of that name for playback the way an exclusive stream uses it; 0 or a
// negative error code, as snd_pcm_open.
int OpenPcmForPlayback(snd_pcm_t** pcm, const char* pcmName);

// One call of the client into the device (a wait, a GetBuffer, a ReleaseBuffer). Within it
// the device may be recovered from an underrun or a suspend once; trouble again within the
// same call means the device is lost. Nothing inside the call waits past its deadline.
struct DeviceCall {
    std::int64_t deadlineNs;
    bool recovered = false;
};

class PcmDevice {
public:
    static constexpr unsigned kMaxPollDescriptors = 16;

    // `pcmName` must outlive the device. An already opened PCM (from OpenPcmForPlayback) is
    // taken over; without one the PCM is opened by Open.
    PcmDevice(const char* pcmName, snd_pcm_t* openedPcm) : pcmName_(pcmName), pcm_(openedPcm) {}
    ~PcmDevice();
    PcmDevice(const PcmDevice&) = delete;
    PcmDevice& operator=(const PcmDevice&) = delete;

    // S_OK, AUDCLNT_E_DEVICE_IN_USE when another program holds the device, E_OUTOFMEMORY, or
    // AUDCLNT_E_DEVICE_INVALIDATED.
    HRESULT Open();

    // Whether the open device takes the format exactly.
    bool TakesFormat(const PcmFormat& format);

    // Sets the device up for the format and period and leaves it prepared, not started.
    // A period the device cannot run exactly gives AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, with
    // the nearest one it can run in *alignedFrames.
    HRESULT Configure(const PcmFormat& format, snd_pcm_uframes_t periodFrames, std::uint32_t* alignedFrames);

    snd_pcm_uframes_t RingFrames() const { return ringFrames_; }
    bool Lost() const { return lost_; }

    // The PCM's own descriptors for a poll, asked for anew each time: some plugins re-arm
    // them only then. Returns how many were filled in (0 on an error).
    unsigned PollDescriptors(pollfd* descriptors, unsigned space);

    // The frames of room after a poll of those descriptors: 0 when they say no period is
    // free yet, or when the device is lost.
    snd_pcm_uframes_t RoomAfterPoll(pollfd* descriptors, unsigned count, DeviceCall& call);

    // The frames of room in the device ring; 0 when the device is lost.
    snd_pcm_uframes_t Room(DeviceCall& call);

    // Writes every frame, waiting for room until the call's deadline; false when the device
    // is lost (a wait for room that outlasts the deadline counts as that).
    bool Write(const void* data, snd_pcm_uframes_t frames, DeviceCall& call);

    // Starts the device if it is prepared and holds data: at the stream's start after the
    // pre-fill, and again after an underrun emptied the ring.
    void StartIfFed(DeviceCall& call);

private:
    struct Closing;

    void Recover(long error, DeviceCall& call);
    void MarkLost() { lost_ = true; }

    const char* pcmName_;
    snd_pcm_t* pcm_;
    Closing* closing_ = nullptr;
    PcmFormat format_{};
    snd_pcm_uframes_t ringFrames_ = 0;
    bool lost_ = false;
};

}  // namespace alsa_platform
