#pragma once

#include <alsa/asoundlib.h>

#include "platform/core_audio.h"

namespace alsa_platform {

// An exclusive-mode, event-driven audio client on the ALSA PCM of that name (which must
// outlive the client). An already opened PCM (from OpenPcmForPlayback) is taken over;
// without one the PCM is opened on first use. The PCM belongs to the client until its last
// reference goes.
IAudioClient* CreateAudioClient(const char* pcmName, snd_pcm_t* openedPcm);

}  // namespace alsa_platform
