#pragma once

#include "platform/core_audio.h"

// Offers the device its four stereo 48 kHz PCM candidates in order of preference (16-bit,
// packed 24-bit, 32-bit, 24 valid bits in 32) and hands back a task-memory copy of the first
// one accepted in exclusive mode; the caller frees it with CoTaskMemFree. `format` is
// written only on success. E_FAIL when none is accepted, E_OUTOFMEMORY when the copy fails.
HRESULT ChooseExclusiveFormat(IAudioClient* audioClient, WAVEFORMATEX** format);
