// The Linux platform when memory runs out: every allocation it makes on the program's path
// (enumerator to Release) is failed in turn, and each failure must come back as a result
// (E_OUTOFMEMORY, or a null handle where the call gives handles), never as an exception
// across the COM surface or a terminate. The releases allocate nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "counting_allocator.h"
#include "platform/core_audio.h"

namespace {

// Stereo 16-bit at 48000 Hz: block align 2 * 2 = 4, byte rate 48000 * 4 = 192000, and cbSize 22
// for the extensible fields, so ToPcmFormat maps it to S16_LE.
WAVEFORMATEXTENSIBLE SixteenBit()
{
    WAVEFORMATEXTENSIBLE format{};
    format.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 48000u * 4, 4, 16, 22};
    format.Samples.wValidBitsPerSample = 16;
    format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

struct Playback {
    HRESULT firstFailure = S_OK;  // the first failing result; E_FAIL for a null handle or a wait that failed
    // Allocations counted while everything is given back, which the test requires to be zero.
    long releaseAllocations = 0;
};

// The program's calls, in its order, on ALSA's null PCM: set up, pre-fill, register, start,
// two buffers (due at once), stop, and give everything back.
Playback PlayBriefly()
{
    Playback run;
    // Only the first failure is kept, so later steps failing in its wake do not hide the
    // allocation that broke the run. It returns whether hr failed, which lets each chain stop at
    // the first failing step.
    const auto failed = [&run](HRESULT hr) {
        if (FAILED(hr) && run.firstFailure == S_OK) run.firstFailure = hr;
        return FAILED(hr);
    };
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioClient* client = nullptr;
    IAudioRenderClient* render = nullptr;
    HANDLE event = nullptr;
    HANDLE task = nullptr;
    const WAVEFORMATEXTENSIBLE format = SixteenBit();
    BYTE* data = nullptr;
    DWORD taskIndex = 0;
    UINT32 frames = 0;
    // do/while(false) lets any failing step break straight to the shared cleanup with whatever was
    // already obtained.
    do {
        if (failed(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                    reinterpret_cast<void**>(&enumerator))) ||
            failed(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device)) ||
            failed(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client))) ||
            failed(client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &format.Format, nullptr)) ||
            failed(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 500000, 500000,
                                      &format.Format, nullptr))) {
            break;
        }
        // An auto-reset, initially unsignalled event, so each successful wait consumes exactly one
        // buffer-due signal.
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (failed(event == nullptr ? E_FAIL : S_OK) || failed(client->SetEventHandle(event)) ||
            failed(client->GetBufferSize(&frames)) ||
            failed(client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render))) ||
            failed(render->GetBuffer(frames, &data)) || failed(render->ReleaseBuffer(frames, 0))) {
            break;
        }
        task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
        if (failed(task == nullptr ? E_FAIL : S_OK) || failed(client->Start())) break;
        for (int buffer = 0; buffer < 2; ++buffer) {
            // The zero timeout makes this a check, not a wait. An unsignalled event counts as
            // E_FAIL.
            if (failed(WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? S_OK : E_FAIL) ||
                failed(render->GetBuffer(frames, &data)) || failed(render->ReleaseBuffer(frames, 0))) {
                break;
            }
        }
        // Stop's result is recorded, but cleanup follows either way.
        failed(client->Stop());
    } while (false);

    // Counting from here isolates the releases, so a nonzero count shows that cleanup itself
    // allocates.
    const long before = counting_allocator::Allocations();
    if (event != nullptr) CloseHandle(event);
    if (task != nullptr) AvRevertMmThreadCharacteristics(task);
    if (enumerator != nullptr) enumerator->Release();
    if (device != nullptr) device->Release();
    if (client != nullptr) client->Release();
    if (render != nullptr) render->Release();
    run.releaseAllocations = counting_allocator::Allocations() - before;
    return run;
}

class AlsaOutOfMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A per-process file name keeps parallel test processes apart. The configuration makes the
        // default PCM ALSA's null device, which needs no hardware.
        path_ = "/tmp/alsa_out_of_memory_test." + std::to_string(getpid()) + ".conf";
        std::FILE* file = std::fopen(path_.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("pcm.!default { type null }\n", file);
        std::fclose(file);
        setenv("ALSA_CONFIG_PATH", path_.c_str(), 1);
    }
    void TearDown() override
    {
        // Counting and the injected failure are reset first, so an ASSERT that ended the test
        // early leaves nothing armed for the next test.
        counting_allocator::SetCounting(false);
        counting_allocator::FailAllocation(0);
        unsetenv("ALSA_CONFIG_PATH");
        std::remove(path_.c_str());
    }
    std::string path_;
};

TEST_F(AlsaOutOfMemory, EveryFailedAllocationComesBackAsAResult)
{
    counting_allocator::ResetCount();
    counting_allocator::SetCounting(true);
    // A clean run comes first: it must succeed, and its allocation count sets how many failing
    // runs follow.
    const Playback whole = PlayBriefly();
    counting_allocator::SetCounting(false);
    const long allocations = counting_allocator::Allocations();
    ASSERT_EQ(whole.firstFailure, S_OK);
    ASSERT_GT(allocations, 0) << "the path allocates nothing: the test would prove nothing";
    EXPECT_EQ(whole.releaseAllocations, 0);

    // Each pass fails a different allocation in turn, from the first to the last seen in the clean
    // run. For example, 40 allocations give 40 runs.
    for (long failing = 1; failing <= allocations; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " of " + std::to_string(allocations) + " fails");
        counting_allocator::ResetCount();
        counting_allocator::FailAllocation(failing);
        counting_allocator::SetCounting(true);
        const Playback run = PlayBriefly();
        counting_allocator::SetCounting(false);
        // E_FAIL stands for a null event or task handle, or a wait that found no signal, where the
        // call has no HRESULT of its own.
        EXPECT_TRUE(run.firstFailure == E_OUTOFMEMORY || run.firstFailure == E_FAIL)
            << "first failure " << std::hex << run.firstFailure;
        EXPECT_EQ(run.releaseAllocations, 0);
    }
}

}  // namespace
