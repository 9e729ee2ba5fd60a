#include "sine_tone_source.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr double kToneFactor = 1000.0;  // twice the tone frequency
constexpr double kPi = 3.141592653589793;

// Every channel of a frame carries the same sample, so the sine is taken once per frame.
// The width is a template argument so that the per-channel copy is a fixed-size store.
template <unsigned BytesPerSample, UINT32 FixedChannelCount = 0>
void WriteTone(SineToneSource& source, UINT32 frameCount, BYTE* buffer, double scale)
{
    const double sampleRate = static_cast<double>(source.sampleRate);
    const UINT32 channelCount = FixedChannelCount != 0 ? FixedChannelCount : source.channelCount;
    // A local counter: the buffer is bytes, which may alias the record, so updating the
    // record's counter in the loop would cost a store and a reload per frame.
    UINT64 n = source.frameIndex;
    BYTE sample[4] = {};
    for (UINT32 frame = 0; frame < frameCount; ++frame, ++n) {
        const double phase = static_cast<double>(n) * kToneFactor * kPi / sampleRate;
        // lrint rounds in the current mode, which the program leaves at nearest-even.
        const auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lrint(std::sin(phase) * scale)));
        for (unsigned byte = 0; byte < BytesPerSample; ++byte) {
            sample[byte] = static_cast<BYTE>(value >> (8 * byte));
        }
        for (UINT32 channel = 0; channel < channelCount; ++channel) {
            std::memcpy(buffer, sample, BytesPerSample);
            buffer += BytesPerSample;
        }
    }
    source.frameIndex = n;
}

// Stereo, the program's only layout, gets a loop whose channel count the compiler knows.
template <unsigned BytesPerSample>
void WriteToneFor(SineToneSource& source, UINT32 frameCount, BYTE* buffer, double scale)
{
    if (source.channelCount == 2) {
        WriteTone<BytesPerSample, 2>(source, frameCount, buffer, scale);
    } else {
        WriteTone<BytesPerSample>(source, frameCount, buffer, scale);
    }
}

// Any other width has no tone to offer: each sample is that many zero bytes.
void WriteSilence(SineToneSource& source, UINT32 frameCount, BYTE* buffer)
{
    const SIZE_T bytesPerFrame = SIZE_T{source.channelCount} * (source.bitsPerSample / 8);
    std::memset(buffer, 0, bytesPerFrame * frameCount);
    source.frameIndex += frameCount;
}

}  // namespace

HRESULT SineToneSource::FillFrames(UINT32 frameCount, BYTE* buffer, DWORD* flags)
{
    if (flags != nullptr) *flags = 0;
    if (frameCount == 0) return S_OK;
    switch (bitsPerSample) {
    case 16:
        WriteToneFor<2>(*this, frameCount, buffer, 32767.0);
        break;
    case 24:
        WriteToneFor<3>(*this, frameCount, buffer, 8388607.0);
        break;
    case 32:
        WriteToneFor<4>(*this, frameCount, buffer, 2147483647.0);
        break;
    default:
        WriteSilence(*this, frameCount, buffer);
        break;
    }
    return S_OK;
}
