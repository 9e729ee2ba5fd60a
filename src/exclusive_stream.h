#pragma once

#include "platform/core_audio.h"
#include "sine_tone_source.h"

// Plays `source` on the default render endpoint in exclusive, event-driven mode with a 50 ms
// buffer, one whole buffer per device event, until a device call fails (its code is
// returned), the event stays unsignalled for 2000 ms (ERROR_TIMEOUT) or the source marks a
// buffer as its last by reporting exactly AUDCLNT_BUFFERFLAGS_SILENT (the result of Stop).
// Writes the buffer duration to standard output once the stream is initialised. Everything
// acquired is given back before it returns.
//
// A Source has the format fields and the FillFrames operation of SineToneSource; the program
// plays a SineToneSource, other sources exist to drive the paths the tone never takes.
template <typename Source>
HRESULT PlayExclusiveStream(Source* source);

namespace exclusive_stream_detail {

constexpr REFERENCE_TIME kRequestedBufferDuration = 500000;  // 50 ms
constexpr DWORD kBufferEventTimeoutMs = 2000;

// What one playback holds. Every member starts null and is given back by ReleaseStream.
struct StreamState {
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioClient* audioClient = nullptr;
    WAVEFORMATEX* format = nullptr;
    HANDLE bufferEvent = nullptr;
    IAudioRenderClient* renderClient = nullptr;
    HANDLE proAudioTask = nullptr;
    REFERENCE_TIME bufferDuration = 0;
    UINT32 bufferFrameCount = 0;
    DWORD bufferFlags = 0;  // set by the source for each buffer it fills, nowhere else
};

// Opens the default endpoint, chooses the format, initialises the stream (aligning the
// buffer once if the device asks) and reports its duration.
HRESULT OpenInitializedStream(StreamState* stream);
// Creates the buffer event, hands it to the client, reads the buffer size, gets the render client.
HRESULT PrepareBufferEvent(StreamState* stream);
HRESULT RegisterProAudioTask(StreamState* stream);
HRESULT StopAfterTimeout(StreamState* stream);
HRESULT DrainAndStop(StreamState* stream);
// Closes the event, reverts the task, frees the format and releases the interfaces, as far
// as they are held.
void ReleaseStream(StreamState* stream);

template <typename Source>
void CopyFormatInto(const WAVEFORMATEX& format, Source* source)
{
    source->sampleRate = format.nSamplesPerSec;
    source->channelCount = format.nChannels;
    source->bitsPerSample = format.wBitsPerSample;
}

template <typename Source>
HRESULT RenderWholeBuffer(StreamState* stream, Source* source)
{
    BYTE* data = nullptr;
    HRESULT hr = stream->renderClient->GetBuffer(stream->bufferFrameCount, &data);
    if (SUCCEEDED(hr)) hr = source->FillFrames(stream->bufferFrameCount, data, &stream->bufferFlags);
    if (SUCCEEDED(hr)) hr = stream->renderClient->ReleaseBuffer(stream->bufferFrameCount, stream->bufferFlags);
    return hr;
}

// Only exactly SILENT ends the stream; SILENT together with other bits means more follows.
inline bool IsLastBuffer(const StreamState& stream) { return stream.bufferFlags == AUDCLNT_BUFFERFLAGS_SILENT; }

template <typename Source>
HRESULT StartAndRender(StreamState* stream, Source* source)
{
    HRESULT hr = stream->audioClient->Start();
    if (FAILED(hr)) return hr;
    while (!IsLastBuffer(*stream)) {
        if (WaitForSingleObject(stream->bufferEvent, kBufferEventTimeoutMs) != WAIT_OBJECT_0) {
            return StopAfterTimeout(stream);
        }
        hr = RenderWholeBuffer(stream, source);
        if (FAILED(hr)) return hr;
    }
    return DrainAndStop(stream);
}

}  // namespace exclusive_stream_detail

template <typename Source>
HRESULT PlayExclusiveStream(Source* source)
{
    using namespace exclusive_stream_detail;
    StreamState stream;
    HRESULT hr = OpenInitializedStream(&stream);
    if (SUCCEEDED(hr)) {
        CopyFormatInto(*stream.format, source);
        hr = PrepareBufferEvent(&stream);
    }
    // The first buffer is queued and the thread registered before Start, so the render loop
    // runs under the scheduler's registration from its first wait.
    if (SUCCEEDED(hr)) hr = RenderWholeBuffer(&stream, source);
    if (SUCCEEDED(hr)) hr = RegisterProAudioTask(&stream);
    if (SUCCEEDED(hr)) hr = StartAndRender(&stream, source);
    ReleaseStream(&stream);
    return hr;
}

extern template HRESULT PlayExclusiveStream<SineToneSource>(SineToneSource* source);
