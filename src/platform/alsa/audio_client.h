#pragma once

#include "platform/core_audio.h"

namespace alsa_platform {

// An exclusive-mode, event-driven audio client on the ALSA PCM of that name. The PCM is
// opened on first use and belongs to the client until its last reference goes.
IAudioClient* CreateAudioClient(const char* pcmName);

}  // namespace alsa_platform
