#pragma once

#include "platform/core_audio.h"

// A continuous 500 Hz full-scale sine tone as interleaved integer PCM. Each sample's phase
// is computed afresh from the 64-bit frame counter, so buffers of any size join without a
// seam and no phase error builds up over hours of playback.
struct SineToneSource {
    UINT32 sampleRate;
    UINT32 channelCount;
    UINT32 bitsPerSample;  // the container size; valid bits are never looked at
    UINT64 frameIndex;     // stream index of the next frame

    // Writes frameCount frames to buffer, advancing frameIndex, and reports the buffer
    // flags for ReleaseBuffer: always 0, since the tone never ends by itself.
    HRESULT FillFrames(UINT32 frameCount, BYTE* buffer, DWORD* flags);
};
