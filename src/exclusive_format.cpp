/*
 * Builds stereo 48 kHz PCM candidates and returns a task-memory copy of the first one the client
 * accepts in exclusive mode. Candidates are tried in array order, and MakeCandidate derives every
 * size field from each shape's bit widths.
 */
#include "exclusive_format.h"

#include <cstring>

namespace {

struct CandidateShape {
    WORD bitsPerSample;
    WORD validBitsPerSample;
};

// Order is preference; the last shape keeps 24 valid bits in a 32-bit container.
constexpr CandidateShape kCandidates[] = {{16, 16}, {24, 24}, {32, 32}, {32, 24}};

constexpr WORD kChannels = 2;
constexpr DWORD kSampleRate = 48000;

WAVEFORMATEXTENSIBLE MakeCandidate(CandidateShape shape)
{
    WAVEFORMATEXTENSIBLE candidate;
    std::memset(&candidate, 0, sizeof candidate);
    // For example, 24-bit stereo gives 2 * 24 / 8 = 6 bytes per frame, so nAvgBytesPerSec is 48000
    // * 6 = 288000.
    const WORD blockAlign = static_cast<WORD>(kChannels * shape.bitsPerSample / 8);
    candidate.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    candidate.Format.nChannels = kChannels;
    candidate.Format.nSamplesPerSec = kSampleRate;
    candidate.Format.nAvgBytesPerSec = kSampleRate * blockAlign;
    candidate.Format.nBlockAlign = blockAlign;
    candidate.Format.wBitsPerSample = shape.bitsPerSample;
    // cbSize counts only the extension bytes that follow the WAVEFORMATEX header.
    candidate.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    candidate.Samples.wValidBitsPerSample = shape.validBitsPerSample;
    candidate.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    candidate.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return candidate;
}

}  // namespace

HRESULT ChooseExclusiveFormat(IAudioClient* audioClient, WAVEFORMATEX** format)
{
    for (const CandidateShape shape : kCandidates) {
        WAVEFORMATEXTENSIBLE candidate = MakeCandidate(shape);
        // Only S_OK means usable: S_FALSE offers a closest match, which exclusive mode never has.
        if (audioClient->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &candidate.Format, nullptr) != S_OK) {
            continue;
        }
        void* copy = CoTaskMemAlloc(sizeof candidate);
        if (copy == nullptr) return E_OUTOFMEMORY;
        std::memcpy(copy, &candidate, sizeof candidate);
        *format = static_cast<WAVEFORMATEX*>(copy);
        return S_OK;
    }
    // Reached only when every candidate is refused; `format` is left untouched.
    return E_FAIL;
}
