/*
 * Checks that a WAVEFORMATEX, plain or extensible, describes consistent integer PCM and turns it
 * into the ALSA sample format, channel count, rate and bytes per frame.
 */
#include "pcm_format.h"

namespace alsa_platform {

HRESULT ToPcmFormat(const WAVEFORMATEX* format, PcmFormat* pcmFormat)
{
    if (format == nullptr) return E_POINTER;
    // Example: 16-bit stereo at 48000 Hz must give nBlockAlign 2 * 2 = 4 and nAvgBytesPerSec 48000
    // * 4 = 192000. Any other pair returns E_INVALIDARG.
    if (format->nChannels == 0 || format->nSamplesPerSec == 0 ||
        format->nBlockAlign != format->nChannels * (format->wBitsPerSample / 8) ||
        format->nAvgBytesPerSec != format->nSamplesPerSec * format->nBlockAlign) {
        return E_INVALIDARG;
    }
    WORD validBits = format->wBitsPerSample;
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // The extensible fields need cbSize of at least 40 - 18 = 22 before the cast may read
        // them.
        if (format->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) return E_INVALIDARG;
        const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
        if (!IsEqualGUID(extensible->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        validBits = extensible->Samples.wValidBitsPerSample;
    } else if (format->wFormatTag != WAVE_FORMAT_PCM) {
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }

    snd_pcm_format_t sampleFormat = SND_PCM_FORMAT_UNKNOWN;
    if (format->wBitsPerSample == 16 && validBits == 16) sampleFormat = SND_PCM_FORMAT_S16_LE;
    if (format->wBitsPerSample == 24 && validBits == 24) sampleFormat = SND_PCM_FORMAT_S24_3LE;
    // A 32-bit container with 24 valid bits still goes out as S32_LE. Every other pairing stays
    // UNKNOWN.
    if (format->wBitsPerSample == 32 && (validBits == 32 || validBits == 24)) sampleFormat = SND_PCM_FORMAT_S32_LE;
    if (sampleFormat == SND_PCM_FORMAT_UNKNOWN) return AUDCLNT_E_UNSUPPORTED_FORMAT;

    *pcmFormat = {sampleFormat, format->nChannels, format->nSamplesPerSec, format->nBlockAlign};
    return S_OK;
}

}  // namespace alsa_platform
