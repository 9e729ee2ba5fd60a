// A scripted stand-in for COM, Core Audio, the scheduler and kernel events, linked in place
// of the platform. It plays a well-behaved exclusive-mode device unless a script says
// otherwise, records every call the tone player makes, keeps a ledger of everything it
// hands out, and captures the bytes rendered into its buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core_audio.h"

namespace fake {

enum class Op {
    CoInitialize,
    CoCreateInstance,
    CoTaskMemAlloc,
    CoTaskMemFree,
    GetDefaultAudioEndpoint,
    Activate,
    IsFormatSupported,
    Initialize,
    GetBufferSize,
    SetEventHandle,
    GetService,
    Start,
    Stop,
    GetBuffer,
    ReleaseBuffer,
    Release,
    CreateEventW,
    WaitForSingleObject,
    CloseHandle,
    Sleep,
    AvSetMmThreadCharacteristicsW,
    AvRevertMmThreadCharacteristics,
    Count
};

struct FormatShape {
    WORD bitsPerSample;
    WORD validBitsPerSample;
};

struct ScriptedResult {
    Op op;
    int occurrence;  // 1 for the first call of op, ...; 0 for every call
    HRESULT result;  // for calls that return a handle or a block, any failure means null
};

struct Script {
    // Whether COM is already initialised on the thread, as main does before playback; a
    // process that runs main starts without it.
    bool comInitialized = true;
    std::vector<FormatShape> acceptedFormats = {{16, 16}, {24, 24}, {32, 32}, {32, 24}};
    HRESULT formatRejection = AUDCLNT_E_UNSUPPORTED_FORMAT;
    // What GetBufferSize reports after Initialize refused with AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED.
    UINT32 alignedBufferFrames = 2432;
    // The device signals this many buffer events; the wait after them returns waitEnd.
    int signalledWaits = 3;
    DWORD waitEnd = WAIT_TIMEOUT;
    // Called at the start of every wait, numbered from 1.
    void (*onWait)(int waitNumber) = nullptr;
    std::vector<ScriptedResult> results;

    Script& Result(Op op, HRESULT result, int occurrence = 0)
    {
        results.push_back({op, occurrence, result});
        return *this;
    }
    Script& Accept(std::vector<FormatShape> formats)
    {
        acceptedFormats = std::move(formats);
        return *this;
    }
};

// Installs a fresh device that follows `script`, dropping all earlier state.
void Reset(Script script = Script{});

// The calls made since Reset, one text each, e.g. "GetBuffer(2400)".
std::vector<std::string> Calls();
// Whether op was called since Reset, and how often.
int CallCount(Op op);

// The ledger: what is still held after everything handed out was given back (or not).
struct Ledger {
    long interfaceReferences;
    int openEvents;
    int registeredTasks;
    int taskMemoryBlocks;
};
Ledger Held();

// Misuse the device noticed: calls on released objects, unknown handles, out-of-order calls.
std::vector<std::string> Violations();

// Every byte the tone player wrote into the device buffers, in release order.
const std::vector<BYTE>& Rendered();

// The format of the initialised stream (zeroed before Initialize succeeds).
WAVEFORMATEXTENSIBLE StreamFormat();

// An audio client of the scripted device, obtained as the program would, for tests of code
// that takes a client. The caller releases it.
IAudioClient* ActivateAudioClient();

}  // namespace fake
