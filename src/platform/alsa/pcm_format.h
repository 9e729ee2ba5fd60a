#pragma once

#include <alsa/asoundlib.h>

#include "platform/core_audio.h"

namespace alsa_platform {

struct PcmFormat {
    snd_pcm_format_t sampleFormat;
    unsigned channels;
    unsigned rate;
    unsigned bytesPerFrame;
};

// The ALSA form of an integer PCM wave format, taken exactly as given: 16-bit, packed
// 24-bit, 32-bit, and 24 valid bits in a 32-bit container, which the platform aligns to the
// most significant bits and so is a 32-bit sample to the device. E_POINTER, E_INVALIDARG
// for an inconsistent description, AUDCLNT_E_UNSUPPORTED_FORMAT for anything else.
HRESULT ToPcmFormat(const WAVEFORMATEX* format, PcmFormat* pcmFormat);

}  // namespace alsa_platform
