#include "exclusive_stream.h"

#include <cmath>
#include <cstdint>
#include <iostream>

#include "exclusive_format.h"

template HRESULT PlayExclusiveStream<SineToneSource>(SineToneSource* source);

namespace exclusive_stream_detail {
namespace {

constexpr double kHundredNanosecondsPerSecond = 10000000.0;
constexpr REFERENCE_TIME kHundredNanosecondsPerMillisecond = 10000;

template <typename Interface>
void ReleaseInterface(Interface*& object)
{
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

// The exact rounding error of a * b (Dekker's product): a * b == product + error.
// Needs plain IEEE double arithmetic, which both the host and the SSE2 Windows build have.
double ProductError(double a, double b, double product)
{
    const double splitter = 134217729.0;  // 2^27 + 1 splits a double into two 26-bit halves
    const double aScaled = splitter * a;
    const double aHigh = aScaled - (aScaled - a);
    const double aLow = a - aHigh;
    const double bScaled = splitter * b;
    const double bHigh = bScaled - (bScaled - b);
    const double bLow = b - bHigh;
    return ((aHigh * bHigh - product) + aHigh * bLow + aLow * bHigh) + aLow * bLow;
}

// Rounds the exact value of non-negative `seconds` to whole microseconds, exact halves up.
// C runtimes disagree on exact halves in fixed notation (0.0390625 is printed 0.039062 by
// some, 0.039063 by others), so the rounding is done here rather than by the stream.
std::uint64_t RoundToMicroseconds(double seconds)
{
    const double scale = 1000000.0;
    const double product = seconds * scale;
    const double error = ProductError(seconds, scale, product);
    const double whole = std::floor(product);
    const double fraction = product - whole;
    // A fraction other than one half is at least one unit in the last place away from it,
    // more than the error can bridge; only at one half does the error decide.
    const bool roundUp = fraction > 0.5 || (fraction == 0.5 && error >= 0.0);
    return static_cast<std::uint64_t>(whole) + (roundUp ? 1 : 0);
}

// "Initialized with buffer of 0.050000s": fixed notation, six decimals, no line break.
void WriteBufferDuration(REFERENCE_TIME bufferDuration)
{
    const double seconds = static_cast<double>(bufferDuration) / kHundredNanosecondsPerSecond;
    const std::uint64_t microseconds = RoundToMicroseconds(seconds);
    char decimals[7] = {};
    std::uint64_t rest = microseconds % 1000000;
    for (int digit = 5; digit >= 0; --digit) {
        decimals[digit] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    std::cout << "Initialized with buffer of " << microseconds / 1000000 << '.' << decimals << 's';
}

// The duration of `frames` frames in 100-ns units, to the nearest unit with halves up.
REFERENCE_TIME DurationOfFrames(UINT32 frames, DWORD sampleRate)
{
    return static_cast<REFERENCE_TIME>(kHundredNanosecondsPerSecond / static_cast<double>(sampleRate) *
                                           static_cast<double>(frames) +
                                       0.5);
}

HRESULT InitializeExclusive(IAudioClient* audioClient, REFERENCE_TIME bufferDuration, const WAVEFORMATEX* format)
{
    // Exclusive event-driven streams take the period equal to the buffer duration.
    return audioClient->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, bufferDuration,
                                   bufferDuration, format, nullptr);
}

HRESULT ActivateAudioClient(StreamState* stream)
{
    return stream->device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                    reinterpret_cast<void**>(&stream->audioClient));
}

// A device whose buffer must fall on its own alignment refuses the 50 ms request once and
// reports the aligned size in frames. A client that has refused Initialize may refuse every
// later call, so the aligned duration goes to a new client of the same endpoint.
HRESULT InitializeWithAlignedBuffer(StreamState* stream)
{
    UINT32 alignedFrameCount = 0;
    HRESULT hr = stream->audioClient->GetBufferSize(&alignedFrameCount);
    if (FAILED(hr)) return hr;
    stream->bufferDuration = DurationOfFrames(alignedFrameCount, stream->format->nSamplesPerSec);
    ReleaseInterface(stream->audioClient);
    hr = ActivateAudioClient(stream);
    if (FAILED(hr)) return hr;
    return InitializeExclusive(stream->audioClient, stream->bufferDuration, stream->format);
}

}  // namespace

HRESULT OpenInitializedStream(StreamState* stream)
{
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&stream->enumerator));
    if (SUCCEEDED(hr)) hr = stream->enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &stream->device);
    if (SUCCEEDED(hr)) hr = ActivateAudioClient(stream);
    if (SUCCEEDED(hr)) hr = ChooseExclusiveFormat(stream->audioClient, &stream->format);
    if (FAILED(hr)) return hr;

    stream->bufferDuration = kRequestedBufferDuration;
    hr = InitializeExclusive(stream->audioClient, stream->bufferDuration, stream->format);
    if (hr == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED) hr = InitializeWithAlignedBuffer(stream);
    if (FAILED(hr)) return hr;

    WriteBufferDuration(stream->bufferDuration);
    return hr;
}

HRESULT PrepareBufferEvent(StreamState* stream)
{
    stream->bufferEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (stream->bufferEvent == nullptr) return E_FAIL;
    HRESULT hr = stream->audioClient->SetEventHandle(stream->bufferEvent);
    if (SUCCEEDED(hr)) hr = stream->audioClient->GetBufferSize(&stream->bufferFrameCount);
    if (SUCCEEDED(hr)) {
        hr = stream->audioClient->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&stream->renderClient));
    }
    return hr;
}

HRESULT RegisterProAudioTask(StreamState* stream)
{
    DWORD taskIndex = 0;
    stream->proAudioTask = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
    return stream->proAudioTask != nullptr ? S_OK : E_FAIL;
}

HRESULT StopAfterTimeout(StreamState* stream)
{
    stream->audioClient->Stop();  // the time-out is the news, not whether Stop agreed
    return ERROR_TIMEOUT;
}

// The last buffer was queued a moment ago; give the device one buffer's time to play it.
HRESULT DrainAndStop(StreamState* stream)
{
    Sleep(static_cast<DWORD>(stream->bufferDuration / kHundredNanosecondsPerMillisecond));
    return stream->audioClient->Stop();
}

void ReleaseStream(StreamState* stream)
{
    if (stream->bufferEvent != nullptr) {
        CloseHandle(stream->bufferEvent);
        stream->bufferEvent = nullptr;
    }
    if (stream->proAudioTask != nullptr) {
        AvRevertMmThreadCharacteristics(stream->proAudioTask);
        stream->proAudioTask = nullptr;
    }
    CoTaskMemFree(stream->format);
    stream->format = nullptr;
    // In the order of acquisition.
    ReleaseInterface(stream->enumerator);
    ReleaseInterface(stream->device);
    ReleaseInterface(stream->audioClient);
    ReleaseInterface(stream->renderClient);
}

}  // namespace exclusive_stream_detail
