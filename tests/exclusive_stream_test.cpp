/*
 * Drives PlayExclusiveStream against the fake platform and checks the whole call sequence, the
 * captured console line, the bytes that reached the device and the final resource ledger.
 * SineToneSource checks the real waveform. ScriptedSource writes silence and can flag or fail a
 * chosen fill, which reaches the exits the tone never takes. Play resets the fake, runs the stream
 * with std::cout redirected, and asserts that every reference, event, task and task-memory block
 * was given back. The tests then compare the full sequence or only its tail, built from the shared
 * step lists below.
 */
#include "exclusive_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "sine_tone_source.h"

namespace {

using fake::Op;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A source for the paths the tone never takes: it writes silence and can mark a given fill
// with chosen flags, or fail it.
struct ScriptedSource {
    // The stream fills in these format fields. The memset size in FillFrames depends on
    // channelCount and bitsPerSample, so they must be set before the first fill.
    UINT32 sampleRate = 0;
    UINT32 channelCount = 0;
    UINT32 bitsPerSample = 0;
    int fills = 0;
    // Fills are counted from 1 across the run, pre-fill included, so 2 is the first buffer filled
    // after an event.
    int markedFill = 0;  // 1 is the pre-fill
    DWORD markedFlags = AUDCLNT_BUFFERFLAGS_SILENT;
    int failingFill = 0;
    HRESULT failure = E_FAIL;

    // A failing fill still counts and leaves the buffer unwritten. For example, with 2400 frames,
    // 2 channels and 16 bits, each successful fill clears 9600 bytes.
    HRESULT FillFrames(UINT32 frameCount, BYTE* buffer, DWORD* flags)
    {
        ++fills;
        if (fills == failingFill) return failure;
        std::memset(buffer, 0, size_t{frameCount} * channelCount * (bitsPerSample / 8));
        *flags = fills == markedFill ? markedFlags : 0;
        return S_OK;
    }
};

struct Playback {
    HRESULT result;
    std::string output;
    std::vector<std::string> calls;
};

// Plays against a fresh fake device and checks that nothing was left held or misused.
template <typename Source>
Playback Play(const fake::Script& script, Source& source)
{
    // The fake must be reset before the stream runs, because the ledger and call log read
    // afterwards cover everything since the last Reset.
    fake::Reset(script);
    std::ostringstream output;
    // The stream's console output is captured by swapping the stream buffer. The original is
    // restored before any expectation, so failure messages still reach the console.
    std::streambuf* const console = std::cout.rdbuf(output.rdbuf());
    const HRESULT result = PlayExclusiveStream(&source);
    std::cout.rdbuf(console);

    // Every count must be zero after the run. Any reference, open event, registered task or
    // task-memory block left over fails the test.
    const fake::Ledger held = fake::Held();
    EXPECT_EQ(held.interfaceReferences, 0);
    EXPECT_EQ(held.openEvents, 0);
    EXPECT_EQ(held.registeredTasks, 0);
    EXPECT_EQ(held.taskMemoryBlocks, 0);
    EXPECT_THAT(fake::Violations(), IsEmpty());
    return {result, output.str(), fake::Calls()};
}

Playback PlayTone(const fake::Script& script)
{
    SineToneSource source = {};
    return Play(script, source);
}

Playback PlayScripted(const fake::Script& script, ScriptedSource source = {})
{
    return Play(script, source);
}

std::vector<std::string> Tail(const std::vector<std::string>& calls, size_t count)
{
    // With fewer calls than asked for, the whole log is returned, so the comparison in the caller
    // then fails on length rather than on indexing.
    if (count > calls.size()) return calls;
    return {calls.end() - static_cast<long>(count), calls.end()};
}

// This is the shared start of every run that gets as far as Initialize. The 16/16 format is
// accepted at the first query, copied into 40 bytes of task memory and passed to Initialize with a
// 500000 duration and periodicity.
const std::vector<std::string> kOpening = {
    "CoCreateInstance(MMDeviceEnumerator, outer=null, 0x17, IMMDeviceEnumerator)",
    "GetDefaultAudioEndpoint(eRender, eConsole)",
    "Activate(IAudioClient, 0x17, params=null)",
    "IsFormatSupported(exclusive, 16/16, closest=null)",
    "CoTaskMemAlloc(40)",
    "Initialize(exclusive, 0x40000, 500000, 500000, 16/16, session=null)",
};
// These steps follow a successful Initialize. The 2400 frames are 50 ms at 48000 frames per
// second, and the whole buffer is pre-filled and queued before the thread registers for Pro Audio
// and the stream starts.
const std::vector<std::string> kPreparing = {
    "CreateEventW(security=null, auto-reset, unsignalled, name=null)",
    "SetEventHandle(event)",
    "GetBufferSize",
    "GetService(IAudioRenderClient)",
    "GetBuffer(2400)",
    "ReleaseBuffer(2400, 0x0)",
    "AvSetMmThreadCharacteristicsW(Pro Audio, index=0)",
    "Start",
};
// Each signalled event leads to exactly one whole-buffer fill and release.
const std::vector<std::string> kOneBuffer = {
    "WaitForSingleObject(event, 2000)",
    "GetBuffer(2400)",
    "ReleaseBuffer(2400, 0x0)",
};
// This is the release order at the end of every full run. The format block is freed first, then
// the enumerator, device, audio client and render client.
const std::vector<std::string> kReleaseAll = {
    "CoTaskMemFree(block)",   "Release(enumerator)",    "Release(device)",
    "Release(audio client)", "Release(render client)",
};
// The event is closed before the thread's registration is reverted.
const std::vector<std::string> kCloseAndRevert = {
    "CloseHandle(event)",
    "AvRevertMmThreadCharacteristics(task)",
};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> joined;
    for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// Three signalled waits give three loop buffers after the pre-fill, so the tone advances by 4 ×
// 2400 frames. The fourth wait is not signalled, so the stream stops and reports the code 1460.
TEST(PlayExclusiveStream, PlaysOneWholeBufferPerEventUntilTheDeviceFallsSilent)
{
    fake::Script script;
    script.signalledWaits = 3;
    SineToneSource source = {};
    const Playback run = Play(script, source);

    EXPECT_EQ(run.result, 1460);
    EXPECT_EQ(run.output, "Initialized with buffer of 0.050000s");
    EXPECT_THAT(run.calls, ElementsAreArray(Join({kOpening, kPreparing, kOneBuffer, kOneBuffer, kOneBuffer,
                                                  {"WaitForSingleObject(event, 2000)", "Stop"}, kCloseAndRevert,
                                                  kReleaseAll})));
    EXPECT_EQ(source.sampleRate, 48000u);
    EXPECT_EQ(source.channelCount, 2u);
    EXPECT_EQ(source.bitsPerSample, 16u);
    EXPECT_EQ(source.frameIndex, 4u * 2400u);
}

// What reaches the device is the tone itself, from frame 0, without a seam between buffers.
TEST(PlayExclusiveStream, RendersTheToneContinuouslyInTheNegotiatedFormat)
{
    struct Case {
        fake::FormatShape accepted;
        UINT32 containerBits;
    };
    // A 32/24 format still uses a 32-bit container, so the source is told 32 bits.
    for (const Case& c : {Case{{16, 16}, 16}, Case{{24, 24}, 24}, Case{{32, 32}, 32}, Case{{32, 24}, 32}}) {
        SCOPED_TRACE(std::to_string(c.accepted.bitsPerSample) + "/" + std::to_string(c.accepted.validBitsPerSample));
        fake::Script script;
        script.Accept({c.accepted}).signalledWaits = 5;
        SineToneSource played = {};
        const Playback run = Play(script, played);
        ASSERT_EQ(run.result, 1460);
        EXPECT_EQ(played.bitsPerSample, c.containerBits);

        // A fresh source starting at frame 0 renders all six buffers (the pre-fill plus five loop
        // buffers) in one call. If the stream had restarted or skipped frames between buffers, the
        // bytes would differ.
        SineToneSource reference = {48000, 2, c.containerBits, 0};
        std::vector<BYTE> expected(6 * 2400 * 2 * c.containerBits / 8);
        reference.FillFrames(6 * 2400, expected.data(), nullptr);
        EXPECT_TRUE(fake::Rendered() == expected) << "the rendered stream is not the tone";
    }
}

TEST(PlayExclusiveStream, ContinuesTheWaveformOfASourceThatHasAlreadyPlayed)
{
    // Only the frame index carries over. Rate, channels and bits start at zero and must be
    // overwritten with the negotiated 48000, 2 and 16.
    SineToneSource played = {0, 0, 0, 1000};
    fake::Script script;
    script.signalledWaits = 1;
    Play(script, played);

    SineToneSource reference = {48000, 2, 16, 1000};
    // There are two buffers, the pre-fill and one signalled wait, each of 2400 frames at 4 bytes
    // per stereo 16-bit frame.
    std::vector<BYTE> expected(2 * 2400 * 4);
    reference.FillFrames(2 * 2400, expected.data(), nullptr);
    EXPECT_TRUE(fake::Rendered() == expected);
    EXPECT_EQ(played.frameIndex, 1000u + 2 * 2400);
}

struct AlignedBuffer {
    UINT32 alignedFrames;
    REFERENCE_TIME duration;
    const char* seconds;
    DWORD drainMilliseconds;
};

// A device that refuses the 50 ms buffer once gets the duration of its aligned size, on a
// new client of the same endpoint; that duration is printed and is the length of the drain.
TEST(PlayExclusiveStream, RetriesOnceWithTheAlignedBufferDuration)
{
    // Each duration is the aligned frame count over 48000 in 100-ns units, rounded. For example,
    // 2432 frames gives 506666.67, rounded to 506667. The drain in milliseconds drops the
    // fraction, so 506667 gives 50 ms and 5000 gives 0 ms.
    const AlignedBuffer cases[] = {
        {2432, 506667, "0.050667", 50},
        {2448, 510000, "0.051000", 51},
        {1875, 390625, "0.039063", 39},  // exactly 0.0390625 s: the half rounds up
        {24, 5000, "0.000500", 0},
    };
    for (const AlignedBuffer& c : cases) {
        SCOPED_TRACE(c.alignedFrames);
        fake::Script script;
        // Only the first Initialize is refused. The fake then reports alignedBufferFrames from
        // GetBufferSize on that same refused client.
        script.Result(Op::Initialize, AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, 1).alignedBufferFrames = c.alignedFrames;
        ScriptedSource lastAtOnce;
        // Flagging the pre-fill as silent makes it the last buffer, so the run goes straight from
        // Start to the drain and Stop without waiting.
        lastAtOnce.markedFill = 1;
        const Playback run = PlayScripted(script, lastAtOnce);

        const std::string duration = std::to_string(c.duration);
        const std::string frames = std::to_string(c.alignedFrames);
        EXPECT_EQ(run.result, S_OK);
        EXPECT_EQ(run.output, std::string("Initialized with buffer of ") + c.seconds + "s");
        // Initialize is dropped from the shared opening because both attempts are listed below.
        // The format is negotiated and copied only once and is reused on the second client.
        const std::vector<std::string> opening(kOpening.begin(), kOpening.end() - 1);
        EXPECT_THAT(run.calls,
                    ElementsAreArray(Join({opening,
                                           {"Initialize(exclusive, 0x40000, 500000, 500000, 16/16, session=null)",
                                            "GetBufferSize", "Release(audio client)",
                                            "Activate(IAudioClient, 0x17, params=null)",
                                            "Initialize(exclusive, 0x40000, " + duration + ", " + duration +
                                                ", 16/16, session=null)",
                                            "CreateEventW(security=null, auto-reset, unsignalled, name=null)",
                                            "SetEventHandle(event)", "GetBufferSize", "GetService(IAudioRenderClient)",
                                            "GetBuffer(" + frames + ")", "ReleaseBuffer(" + frames + ", 0x2)",
                                            "AvSetMmThreadCharacteristicsW(Pro Audio, index=0)", "Start",
                                            "Sleep(" + std::to_string(c.drainMilliseconds) + ")", "Stop"},
                                           kCloseAndRevert, kReleaseAll})));
    }
}

// One way the stream can end, with the script and source that force it and the expected result.
// reportsDuration is true once the console line is expected to have been printed.
struct Exit {
    const char* name;
    fake::Script script;
    ScriptedSource source;
    HRESULT result;
    bool reportsDuration;
    std::vector<std::string> lastCalls;  // from the failing call to the end
};

// Every way out: the failing call's code (or E_FAIL for a missing handle, 1460 for a silent
// device), the steps of that exit, and a release of exactly what was acquired.
std::vector<Exit> Exits()
{
    // Occurrence 0 makes every call of the operation fail. A positive occurrence counts calls of
    // that operation across all fake objects in the run.
    const auto failing = [](Op op, HRESULT hr, int occurrence = 0) {
        fake::Script script;
        script.Result(op, hr, occurrence);
        return script;
    };
    const auto failingFill = [](int fill) {
        ScriptedSource source;
        source.failingFill = fill;
        source.failure = E_POINTER;
        return source;
    };
    fake::Script nothingAccepted;
    nothingAccepted.Accept({});
    fake::Script waitFails;
    waitFails.waitEnd = WAIT_FAILED;
    // The retry is the second Initialize overall, so occurrence 2 refuses the aligned buffer on
    // the new client.
    fake::Script retryFails = failing(Op::Initialize, AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, 1);
    retryFails.Result(Op::Initialize, AUDCLNT_E_DEVICE_IN_USE, 2);
    const fake::Script retrySizeFails =
        failing(Op::Initialize, AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, 1).Result(Op::GetBufferSize, E_NOTIMPL, 1);
    const HRESULT invalidated = AUDCLNT_E_DEVICE_INVALIDATED;

    const std::vector<std::string> release = kReleaseAll;
    // Exits that end before GetService succeeds have no render client to release.
    const std::vector<std::string> noRenderClient(release.begin(), release.end() - 1);
    // These exits show the order in which things are acquired and given back. The format pointer
    // is freed even while it is null, the event is closed before the registration is reverted, and
    // a revert appears only when Pro Audio registration succeeded. Only the time-out path calls
    // Stop.
    return {
        {"no enumerator", failing(Op::CoCreateInstance, REGDB_E_CLASSNOTREG), {}, REGDB_E_CLASSNOTREG, false,
         {"CoCreateInstance(MMDeviceEnumerator, outer=null, 0x17, IMMDeviceEnumerator)", "CoTaskMemFree(null)"}},
        {"no endpoint", failing(Op::GetDefaultAudioEndpoint, E_NOTFOUND), {}, E_NOTFOUND, false,
         {"GetDefaultAudioEndpoint(eRender, eConsole)", "CoTaskMemFree(null)", "Release(enumerator)"}},
        {"no client", failing(Op::Activate, E_OUTOFMEMORY), {}, E_OUTOFMEMORY, false,
         {"Activate(IAudioClient, 0x17, params=null)", "CoTaskMemFree(null)", "Release(enumerator)",
          "Release(device)"}},
        {"no format accepted", nothingAccepted, {}, E_FAIL, false,
         {"IsFormatSupported(exclusive, 32/24, closest=null)", "CoTaskMemFree(null)", "Release(enumerator)",
          "Release(device)", "Release(audio client)"}},
        {"no memory for the format", failing(Op::CoTaskMemAlloc, E_OUTOFMEMORY), {}, E_OUTOFMEMORY, false,
         {"CoTaskMemAlloc(40)", "CoTaskMemFree(null)", "Release(enumerator)", "Release(device)",
          "Release(audio client)"}},
        {"device in use", failing(Op::Initialize, AUDCLNT_E_DEVICE_IN_USE), {}, AUDCLNT_E_DEVICE_IN_USE, false,
         Join({{"Initialize(exclusive, 0x40000, 500000, 500000, 16/16, session=null)"}, noRenderClient})},
        {"aligned size unreadable", retrySizeFails, {}, E_NOTIMPL, false, Join({{"GetBufferSize"}, noRenderClient})},
        {"no second client", failing(Op::Initialize, AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, 1)
                                 .Result(Op::Activate, E_OUTOFMEMORY, 2),
         {}, E_OUTOFMEMORY, false,
         {"Release(audio client)", "Activate(IAudioClient, 0x17, params=null)", "CoTaskMemFree(block)",
          "Release(enumerator)", "Release(device)"}},
        {"aligned buffer refused", retryFails, {}, AUDCLNT_E_DEVICE_IN_USE, false,
         Join({{"Initialize(exclusive, 0x40000, 506667, 506667, 16/16, session=null)"}, noRenderClient})},
        {"no event", failing(Op::CreateEventW, E_FAIL), {}, E_FAIL, true,
         Join({{"CreateEventW(security=null, auto-reset, unsignalled, name=null)"}, noRenderClient})},
        {"event refused", failing(Op::SetEventHandle, E_INVALIDARG), {}, E_INVALIDARG, true,
         Join({{"SetEventHandle(event)", "CloseHandle(event)"}, noRenderClient})},
        {"buffer size unreadable", failing(Op::GetBufferSize, invalidated), {}, invalidated, true,
         Join({{"GetBufferSize", "CloseHandle(event)"}, noRenderClient})},
        {"no render client", failing(Op::GetService, E_NOINTERFACE), {}, E_NOINTERFACE, true,
         Join({{"GetService(IAudioRenderClient)", "CloseHandle(event)"}, noRenderClient})},
        {"pre-fill buffer refused", failing(Op::GetBuffer, invalidated, 1), {}, invalidated, true,
         Join({{"GetBuffer(2400)", "CloseHandle(event)"}, release})},
        {"pre-fill not filled", {}, failingFill(1), E_POINTER, true,
         Join({{"GetBuffer(2400)", "CloseHandle(event)"}, release})},
        {"pre-fill not queued", failing(Op::ReleaseBuffer, invalidated, 1), {}, invalidated, true,
         Join({{"ReleaseBuffer(2400, 0x0)", "CloseHandle(event)"}, release})},
        {"no Pro Audio registration", failing(Op::AvSetMmThreadCharacteristicsW, E_FAIL), {}, E_FAIL, true,
         Join({{"AvSetMmThreadCharacteristicsW(Pro Audio, index=0)", "CloseHandle(event)"}, release})},
        {"stream refuses to start", failing(Op::Start, AUDCLNT_E_NOT_STOPPED), {}, AUDCLNT_E_NOT_STOPPED, true,
         Join({{"Start"}, kCloseAndRevert, release})},
        {"wait fails", waitFails, {}, 1460, true,
         Join({{"WaitForSingleObject(event, 2000)", "Stop"}, kCloseAndRevert, release})},
        {"loop buffer refused", failing(Op::GetBuffer, invalidated, 3), {}, invalidated, true,
         Join({{"GetBuffer(2400)"}, kCloseAndRevert, release})},
        {"loop buffer not filled", {}, failingFill(3), E_POINTER, true,
         Join({{"GetBuffer(2400)"}, kCloseAndRevert, release})},
        {"loop buffer not queued", failing(Op::ReleaseBuffer, invalidated, 3), {}, invalidated, true,
         Join({{"ReleaseBuffer(2400, 0x0)"}, kCloseAndRevert, release})},
    };
}

// Only the tail is compared, from the failing call onward. The shorter path to the failure is
// already covered by the full sequences in the other tests.
TEST(PlayExclusiveStream, LeavesEveryFailureThroughItsOwnExitAndOneReleaseSequence)
{
    for (const Exit& exit : Exits()) {
        SCOPED_TRACE(exit.name);
        const Playback run = PlayScripted(exit.script, exit.source);
        EXPECT_EQ(run.result, exit.result);
        EXPECT_EQ(run.output, exit.reportsDuration ? "Initialized with buffer of 0.050000s" : "");
        EXPECT_THAT(Tail(run.calls, exit.lastCalls.size()), ElementsAreArray(exit.lastCalls));
    }
}

// Any other Initialize failure is returned at once, with no buffer-size query and no second
// client.
TEST(PlayExclusiveStream, RetriesOnlyForTheAlignmentCode)
{
    fake::Script script;
    script.Result(Op::Initialize, AUDCLNT_E_UNSUPPORTED_FORMAT, 1);
    const Playback run = PlayTone(script);
    EXPECT_EQ(run.result, AUDCLNT_E_UNSUPPORTED_FORMAT);
    EXPECT_EQ(fake::CallCount(Op::Initialize), 1);
    EXPECT_EQ(fake::CallCount(Op::GetBufferSize), 0);
}

TEST(PlayExclusiveStream, FailureInsideTheLoopDoesNotStopTheStream)
{
    fake::Script script;
    // The second ReleaseBuffer is the first one queued after an event. Failing there must return
    // without calling Stop.
    script.Result(Op::ReleaseBuffer, AUDCLNT_E_DEVICE_INVALIDATED, 2);
    PlayTone(script);
    EXPECT_EQ(fake::CallCount(Op::Stop), 0);
}

// The fake runs each call's normal work and then replaces its result with S_FALSE. Playback must
// treat any success code as success and get through pre-fill plus four loop buffers, five releases
// in all.
TEST(PlayExclusiveStream, PositiveSuccessCodesLetPlaybackGoOn)
{
    fake::Script script;
    for (Op op : {Op::CoCreateInstance, Op::GetDefaultAudioEndpoint, Op::Activate, Op::Initialize, Op::GetBufferSize,
                  Op::SetEventHandle, Op::GetService, Op::GetBuffer, Op::ReleaseBuffer, Op::Start}) {
        script.Result(op, S_FALSE);
    }
    script.Result(Op::Stop, E_FAIL);  // dropped: the time-out is what gets reported
    script.signalledWaits = 4;
    const Playback run = PlayTone(script);
    EXPECT_EQ(run.result, 1460);
    EXPECT_EQ(run.output, "Initialized with buffer of 0.050000s");
    EXPECT_EQ(fake::CallCount(Op::ReleaseBuffer), 5);
}

TEST(PlayExclusiveStream, DrainsAndStopsAfterTheSourceMarksItsLastBuffer)
{
    struct Case {
        int markedFill;
        HRESULT stopResult;
        int waits;
    };
    // The result of Stop becomes the result of the run, including S_FALSE and failures. The number
    // of waits is one fewer than the marked fill, because the pre-fill needs none.
    for (const Case& c : {Case{1, S_OK, 0}, Case{3, S_OK, 2}, Case{2, S_FALSE, 1},
                          Case{1, AUDCLNT_E_DEVICE_INVALIDATED, 0}}) {
        SCOPED_TRACE(c.markedFill);
        fake::Script script;
        script.Result(Op::Stop, c.stopResult).signalledWaits = 10;
        ScriptedSource source;
        source.markedFill = c.markedFill;
        const Playback run = PlayScripted(script, source);

        EXPECT_EQ(run.result, c.stopResult);
        EXPECT_EQ(fake::CallCount(Op::WaitForSingleObject), c.waits);
        // A last pre-fill drains right after Start, without waiting for an event.
        std::vector<std::string> expected = {"ReleaseBuffer(2400, 0x2)"};
        if (c.markedFill == 1) expected = Join({expected, {"AvSetMmThreadCharacteristicsW(Pro Audio, index=0)", "Start"}});
        expected = Join({expected, {"Sleep(50)", "Stop"}, kCloseAndRevert, kReleaseAll});
        EXPECT_THAT(Tail(run.calls, expected.size()), ElementsAreArray(expected));
    }
}

TEST(PlayExclusiveStream, OnlyTheSilentFlagAloneMarksTheLastBuffer)
{
    fake::Script script;
    script.signalledWaits = 3;
    ScriptedSource source;
    source.markedFill = 2;
    // Extra flags alongside the silent flag do not end playback. The run goes on until the fifth
    // wait times out, after four fills, without a drain sleep.
    source.markedFlags = AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    const Playback run = Play(script, source);
    EXPECT_EQ(run.result, 1460);
    EXPECT_EQ(fake::CallCount(Op::Sleep), 0);
    EXPECT_EQ(source.fills, 4);
}

}  // namespace
