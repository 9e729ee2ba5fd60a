#pragma once

#include <alsa/asoundlib.h>

#include "platform/core_audio.h"

namespace alsa_platform {

// Opens the PCM of that name for playback the way an exclusive stream uses it; 0 or a
// negative error code, as snd_pcm_open.
int OpenPcmForPlayback(snd_pcm_t** pcm, const char* pcmName);

// An exclusive-mode, event-driven audio client on the ALSA PCM of that name. An already
// opened PCM (from OpenPcmForPlayback) is taken over; without one the PCM is opened on
// first use. The PCM belongs to the client until its last reference goes.
IAudioClient* CreateAudioClient(const char* pcmName, snd_pcm_t* openedPcm);

}  // namespace alsa_platform
