// Kernel events as this platform implements them, for the parts of the platform that signal
// them (the audio engine) rather than wait on them.
#pragma once

#include "platform/core_audio.h"

namespace alsa_platform {

// An extra reference keeps an event alive after its creator closes the handle, as the
// audio engine's own handle does on Windows.
HANDLE DuplicateEvent(HANDLE event);
bool IsEvent(HANDLE handle);
void SignalEvent(HANDLE event);

}  // namespace alsa_platform
