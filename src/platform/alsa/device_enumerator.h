#pragma once

#include "platform/core_audio.h"

namespace alsa_platform {

// The enumerator knows one endpoint, ALSA's "default" PCM, for every role.
IMMDeviceEnumerator* CreateDeviceEnumerator();

}  // namespace alsa_platform
