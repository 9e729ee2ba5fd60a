// The Linux implementation of the platform, on ALSA's null PCM (unpaced: it takes every
// write at once) and on no PCM at all. The paced, real-server behaviour is covered by the
// end-to-end tests.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "platform/alsa/kernel_objects.h"
#include "platform/alsa/pcm_format.h"
#include "platform/alsa/thread_scheduling.h"
#include "platform/core_audio.h"

namespace {

WAVEFORMATEXTENSIBLE Candidate(WORD bits, WORD validBits)
{
    WAVEFORMATEXTENSIBLE format{};
    format.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 48000u * 2 * bits / 8, static_cast<WORD>(2 * bits / 8), bits, 22};
    format.Samples.wValidBitsPerSample = validBits;
    format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

// The program's own Initialize: exclusive, event-driven, 50 ms as buffer and period.
HRESULT InitializeAsTheProgramDoes(IAudioClient* client, const WAVEFORMATEXTENSIBLE& format)
{
    return client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 500000, 500000,
                              &format.Format, nullptr);
}

TEST(AlsaEvents, AutoResetEventReleasesOneWaitPerSignal)
{
    HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);

    std::thread signaller([event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        alsa_platform::SignalEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    signaller.join();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(CloseHandle(event), TRUE);
}

TEST(AlsaEvents, ManualResetEventStaysSignalled)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    alsa_platform::SignalEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST(AlsaEvents, ADuplicateOutlivesTheCreatorsHandle)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE engineCopy = alsa_platform::DuplicateEvent(event);
    EXPECT_EQ(CloseHandle(event), TRUE);
    alsa_platform::SignalEvent(engineCopy);  // must not touch freed memory (the sanitizer build checks)
    EXPECT_EQ(CloseHandle(engineCopy), TRUE);
}

TEST(AlsaEvents, RefusesWhatItDoesNotOffer)
{
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"named"), nullptr);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(CloseHandle(nullptr), FALSE);
}

TEST(AlsaPcmFormat, TakesEachCandidateExactly)
{
    struct Case {
        WORD bits;
        WORD validBits;
        snd_pcm_format_t expected;
    };
    // 24 valid bits in 32 are aligned to the top, so to the device they are a 32-bit sample.
    for (const Case& c : {Case{16, 16, SND_PCM_FORMAT_S16_LE}, Case{24, 24, SND_PCM_FORMAT_S24_3LE},
                          Case{32, 32, SND_PCM_FORMAT_S32_LE}, Case{32, 24, SND_PCM_FORMAT_S32_LE}}) {
        const WAVEFORMATEXTENSIBLE format = Candidate(c.bits, c.validBits);
        alsa_platform::PcmFormat pcm{};
        ASSERT_EQ(alsa_platform::ToPcmFormat(&format.Format, &pcm), S_OK) << c.bits << "/" << c.validBits;
        EXPECT_EQ(pcm.sampleFormat, c.expected) << c.bits << "/" << c.validBits;
        EXPECT_EQ(pcm.channels, 2u);
        EXPECT_EQ(pcm.rate, 48000u);
        EXPECT_EQ(pcm.bytesPerFrame, 2u * c.bits / 8);
    }
}

TEST(AlsaPcmFormat, RefusesOtherAndInconsistentFormats)
{
    alsa_platform::PcmFormat pcm{};
    WAVEFORMATEXTENSIBLE twentyIn24 = Candidate(24, 20);
    EXPECT_EQ(alsa_platform::ToPcmFormat(&twentyIn24.Format, &pcm), AUDCLNT_E_UNSUPPORTED_FORMAT);
    WAVEFORMATEXTENSIBLE floating = Candidate(32, 32);
    floating.SubFormat.Data1 = 3;  // IEEE float
    EXPECT_EQ(alsa_platform::ToPcmFormat(&floating.Format, &pcm), AUDCLNT_E_UNSUPPORTED_FORMAT);
    WAVEFORMATEXTENSIBLE badBlock = Candidate(16, 16);
    badBlock.Format.nBlockAlign = 3;
    EXPECT_EQ(alsa_platform::ToPcmFormat(&badBlock.Format, &pcm), E_INVALIDARG);
    EXPECT_EQ(alsa_platform::ToPcmFormat(nullptr, &pcm), E_POINTER);
}

// A thread's scheduling as the kernel reports it (sched_getattr), in the terms the
// registration deals in.
struct Scheduling {
    int policy;
    int priority;
    bool resetOnFork;
    bool operator==(const Scheduling& other) const
    {
        return policy == other.policy && priority == other.priority && resetOnFork == other.resetOnFork;
    }
};

std::ostream& operator<<(std::ostream& out, const Scheduling& s)
{
    return out << "policy " << s.policy << " priority " << s.priority << (s.resetOnFork ? " reset-on-fork" : "");
}

using alsa_platform::kSchedDeadline;
using alsa_platform::kSchedResetOnFork;

Scheduling SchedulingOf(pid_t thread)
{
    alsa_platform::SchedulingAttributes attributes{};
    if (!alsa_platform::GetScheduling(thread, &attributes)) return {-1, -1, false};
    return {static_cast<int>(attributes.policy), static_cast<int>(attributes.priority),
            (attributes.flags & kSchedResetOnFork) != 0};
}

bool SetOwnScheduling(const Scheduling& wanted)
{
    alsa_platform::SchedulingAttributes attributes{};
    attributes.policy = static_cast<std::uint32_t>(wanted.policy);
    attributes.priority = static_cast<std::uint32_t>(wanted.priority);
    attributes.flags = wanted.resetOnFork ? kSchedResetOnFork : 0;
    if (attributes.policy == kSchedDeadline) {
        attributes.runtime = 1000000;
        attributes.deadline = attributes.period = 100000000;
    }
    return alsa_platform::SetScheduling(0, attributes);
}

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A thread that takes a scheduling of its own and waits until told to finish.
class WaitingThread {
public:
    explicit WaitingThread(const Scheduling& wanted)
        : thread_([this, wanted] {
              const bool set = SetOwnScheduling(wanted);
              id_ = ThisThread();
              state_ = set ? 1 : -1;
              while (!finish_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          })
    {
        while (state_ == 0) std::this_thread::yield();
    }
    ~WaitingThread()
    {
        finish_ = true;
        thread_.join();
    }
    bool HasItsScheduling() const { return state_ == 1; }
    pid_t Id() const { return id_; }

private:
    std::atomic<int> state_{0};
    std::atomic<pid_t> id_{0};
    std::atomic<bool> finish_{false};
    std::thread thread_;
};

// The audio path runs on every thread of the process (the pulse plugin has a main loop
// thread of its own): the registration raises each that runs below it, lowers none, leaves
// SCHED_DEADLINE alone, and the revert puts back exactly what it changed. A thread born while
// registered does not inherit the raise (the test runs as root, which may clear the
// reset-on-fork flag that makes it so).
TEST(AlsaScheduler, ProAudioRaisesWhatRunsBelowItAndTheRevertRestoresExactly)
{
    if (geteuid() != 0) GTEST_SKIP() << "setting real-time policies needs root";
    constexpr int kTask = 70;
    struct Row {
        const char* name;
        Scheduling before;
        Scheduling during;
    };
    const Row rows[] = {
        {"normal", {SCHED_OTHER, 0, false}, {SCHED_FIFO, kTask, true}},
        {"FIFO 10", {SCHED_FIFO, 10, false}, {SCHED_FIFO, kTask, true}},
        {"FIFO 10, reset-on-fork", {SCHED_FIFO, 10, true}, {SCHED_FIFO, kTask, true}},
        {"FIFO 90", {SCHED_FIFO, 90, false}, {SCHED_FIFO, 90, false}},
        {"RR 80, reset-on-fork", {SCHED_RR, 80, true}, {SCHED_RR, 80, true}},
        {"DEADLINE", {int{kSchedDeadline}, 0, false}, {int{kSchedDeadline}, 0, false}},
    };
    std::vector<std::unique_ptr<WaitingThread>> threads;
    for (const Row& row : rows) threads.push_back(std::make_unique<WaitingThread>(row.before));
    const Scheduling callerBefore = SchedulingOf(ThisThread());

    DWORD taskIndex = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
    ASSERT_NE(task, nullptr);
    std::vector<Scheduling> during;
    for (const auto& thread : threads) during.push_back(SchedulingOf(thread->Id()));
    const Scheduling callerDuring = SchedulingOf(ThisThread());
    Scheduling bornDuring{};
    std::atomic<bool> finishBorn{false};
    std::atomic<pid_t> bornId{0};
    std::thread bornWhileRegistered([&] {
        bornDuring = SchedulingOf(ThisThread());
        bornId = ThisThread();
        while (!finishBorn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (bornId == 0) std::this_thread::yield();

    EXPECT_EQ(AvRevertMmThreadCharacteristics(task), TRUE);
    EXPECT_EQ(AvRevertMmThreadCharacteristics(task), FALSE) << "a handle that is no longer registered";
    const Scheduling bornAfter = SchedulingOf(bornId);
    finishBorn = true;
    bornWhileRegistered.join();

    EXPECT_EQ(callerDuring, (Scheduling{SCHED_FIFO, kTask, true}));
    EXPECT_EQ(SchedulingOf(ThisThread()), callerBefore);
    EXPECT_EQ(bornDuring, (Scheduling{SCHED_OTHER, 0, false})) << "born while registered";
    EXPECT_EQ(bornAfter, (Scheduling{SCHED_OTHER, 0, false})) << "born while registered";
    for (std::size_t i = 0; i < threads.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        if (!threads[i]->HasItsScheduling()) {
            std::printf("note: the row %s could not be set up here\n", rows[i].name);
            continue;
        }
        EXPECT_EQ(during[i], rows[i].during);
        EXPECT_EQ(SchedulingOf(threads[i]->Id()), rows[i].before);
    }
}

// A process without CAP_SYS_NICE: the task runs at the highest priority RLIMIT_RTPRIO allows
// (an audio group usually gets some), and the raised thread does not get the reset-on-fork
// flag, which such a process could not take away again; with no real-time priority allowed,
// the registration succeeds and changes nothing. Run in a child process, which gives up the
// capability for good. (Where the limit cannot be raised, as in a container without
// CAP_SYS_RESOURCE, only the second case is seen.)
TEST(AlsaScheduler, ProAudioWithinTheRealTimeLimitOfAnUnprivilegedProcess)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs a capability to give up";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{50, 50};
        const bool limitRaised = setrlimit(RLIMIT_RTPRIO, &limit) == 0;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        syscall(SYS_capget, &header, data);
        data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
        if (syscall(SYS_capset, &header, data) != 0) _exit(10);
        const Scheduling before = SchedulingOf(ThisThread());
        const Scheduling expected = limitRaised ? Scheduling{SCHED_FIFO, 50, false} : before;
        DWORD taskIndex = 0;
        HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
        if (task == nullptr) _exit(11);
        if (!(SchedulingOf(ThisThread()) == expected)) _exit(12);
        if (AvRevertMmThreadCharacteristics(task) != TRUE) _exit(13);
        _exit(SchedulingOf(ThisThread()) == before ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: set-up, 11: no task, 12: not as expected while registered, "
                                         "13: revert, 14: not restored";
}

TEST(AlsaScheduler, KnowsOnlyTheAudioTasks)
{
    DWORD taskIndex = 0;
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(L"Games", &taskIndex), nullptr);
    EXPECT_EQ(AvRevertMmThreadCharacteristics(nullptr), FALSE);
    int notAHandle = 0;
    EXPECT_EQ(AvRevertMmThreadCharacteristics(&notAHandle), FALSE);
}

TEST(AlsaCom, CreatesOnlyTheDeviceEnumerator)
{
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(IID_IAudioClient, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, reinterpret_cast<IUnknown*>(&object), CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IAudioClient, &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
}

// ALSA's whole configuration comes from ALSA_CONFIG_PATH; the fixture points it at a file
// of its own. alsa-lib reloads its configuration when the list of files changes, but not
// reliably when a file is rewritten within the same second, so each test gets a new name.
class AlsaDevice : public ::testing::Test {
protected:
    void UseAlsaConfiguration(const char* text)
    {
        static int configurations = 0;
        path_ = "/tmp/alsa_platform_test." + std::to_string(getpid()) + "." + std::to_string(++configurations) + ".conf";
        std::FILE* file = std::fopen(path_.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(text, file);
        std::fclose(file);
        setenv("ALSA_CONFIG_PATH", path_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("ALSA_CONFIG_PATH");
        std::remove(path_.c_str());
    }

    HRESULT ActivateDefault(IAudioClient** client)
    {
        IMMDeviceEnumerator* enumerator = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                      reinterpret_cast<void**>(&enumerator));
        if (FAILED(hr)) return hr;
        IMMDevice* device = nullptr;
        hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
        if (SUCCEEDED(hr)) hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client));
        if (device != nullptr) device->Release();
        enumerator->Release();
        return hr;
    }

    // A client of ALSA's null PCM, initialised as the program does (16-bit); null if not.
    IAudioClient* InitializedNullPcmClient()
    {
        UseAlsaConfiguration("pcm.!default { type null }\n");
        IAudioClient* client = nullptr;
        if (ActivateDefault(&client) != S_OK) return nullptr;
        if (InitializeAsTheProgramDoes(client, Candidate(16, 16)) != S_OK) {
            client->Release();
            return nullptr;
        }
        return client;
    }

    std::string path_;
};

TEST_F(AlsaDevice, NoPcmMeansNoEndpoint)
{
    UseAlsaConfiguration("");
    IAudioClient* client = nullptr;
    EXPECT_EQ(ActivateDefault(&client), E_NOTFOUND);
    EXPECT_EQ(client, nullptr);
}

TEST_F(AlsaDevice, RefusesWhatTheProgramDoesNotUseWithThePlatformsCodes)
{
    UseAlsaConfiguration("pcm.!default { type null }\n");
    IAudioClient* client = nullptr;
    ASSERT_EQ(ActivateDefault(&client), S_OK);
    const WAVEFORMATEXTENSIBLE format = Candidate(16, 16);
    UINT32 frames = 0;
    EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &format.Format, nullptr),
              AUDCLNT_E_EXCLUSIVE_MODE_ONLY);
    struct Refused {
        AUDCLNT_SHAREMODE shareMode;
        DWORD streamFlags;
        REFERENCE_TIME periodicity;  // the buffer duration is 500000 throughout
        HRESULT expected;
    };
    for (const Refused& r : {Refused{AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 500000,
                                     AUDCLNT_E_EXCLUSIVE_MODE_ONLY},
                             Refused{AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 100000,
                                     AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL},
                             Refused{AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 500000, E_INVALIDARG}}) {
        EXPECT_EQ(client->Initialize(r.shareMode, r.streamFlags, 500000, r.periodicity, &format.Format, nullptr),
                  r.expected);
    }
    EXPECT_EQ(client->Release(), 0u);
}

TEST_F(AlsaDevice, RunsAnExclusiveEventDrivenStream)
{
    UseAlsaConfiguration("pcm.!default { type null }\n");
    IAudioClient* client = nullptr;
    ASSERT_EQ(ActivateDefault(&client), S_OK);
    const WAVEFORMATEXTENSIBLE format = Candidate(16, 16);
    ASSERT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &format.Format, nullptr), S_OK);
    ASSERT_EQ(InitializeAsTheProgramDoes(client, format), S_OK);
    EXPECT_EQ(InitializeAsTheProgramDoes(client, format), AUDCLNT_E_ALREADY_INITIALIZED);
    UINT32 frames = 0;
    ASSERT_EQ(client->GetBufferSize(&frames), S_OK);
    EXPECT_EQ(frames, 2400u);
    EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);

    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(client->SetEventHandle(event), S_OK);
    IAudioRenderClient* render = nullptr;
    ASSERT_EQ(client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render)), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
    EXPECT_EQ(render->GetBuffer(frames, &data), AUDCLNT_E_OUT_OF_ORDER);
    EXPECT_EQ(render->ReleaseBuffer(frames + 1, 0), AUDCLNT_E_INVALID_SIZE);
    EXPECT_EQ(render->ReleaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    EXPECT_EQ(render->GetBuffer(frames + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);

    ASSERT_EQ(client->Start(), S_OK);
    for (int buffer = 0; buffer < 5; ++buffer) {
        ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0) << "buffer " << buffer;
        ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
        ASSERT_EQ(render->ReleaseBuffer(frames, 0), S_OK);
    }
    EXPECT_EQ(client->Stop(), S_OK);
    EXPECT_EQ(client->Stop(), S_FALSE);

    CloseHandle(event);  // before the client, as the program does: the engine holds its own reference
    EXPECT_EQ(render->Release(), 0u);
    EXPECT_EQ(client->Release(), 0u);
}

// A sound card that another program holds exists, and says so when the stream is set up.
TEST_F(AlsaDevice, ADeviceHeldByAnotherProgramIsInUse)
{
    UseAlsaConfiguration("pcm_type.busy { lib \"" BUSY_PCM_PLUGIN "\" }\npcm.!default { type busy }\n");
    IAudioClient* client = nullptr;
    ASSERT_EQ(ActivateDefault(&client), S_OK);
    const WAVEFORMATEXTENSIBLE format = Candidate(16, 16);
    EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &format.Format, nullptr), S_OK);
    EXPECT_EQ(InitializeAsTheProgramDoes(client, format), AUDCLNT_E_DEVICE_IN_USE);
    EXPECT_EQ(client->Release(), 0u);
}

// Without an event the room is what the device reports. (The null PCM reports its whole ring
// free before it starts; the faulty PCM of the test tree, with no fault, keeps count.)
TEST_F(AlsaDevice, GivesNoMoreThanTheRoomTheDeviceHas)
{
    UseAlsaConfiguration("pcm_type.faulty { lib \"" FAULTY_PCM_PLUGIN "\" }\npcm.!default { type faulty }\n");
    IAudioClient* client = nullptr;
    ASSERT_EQ(ActivateDefault(&client), S_OK);
    ASSERT_EQ(InitializeAsTheProgramDoes(client, Candidate(16, 16)), S_OK);
    IAudioRenderClient* render = nullptr;
    ASSERT_EQ(client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render)), S_OK);
    BYTE* data = nullptr;
    for (int buffer = 0; buffer < 2; ++buffer) {  // the ring holds two periods
        ASSERT_EQ(render->GetBuffer(2400, &data), S_OK) << "buffer " << buffer;
        ASSERT_EQ(render->ReleaseBuffer(2400, 0), S_OK);
    }
    EXPECT_EQ(render->GetBuffer(2400, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    EXPECT_EQ(render->GetBuffer(1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    EXPECT_EQ(render->Release(), 0u);
    EXPECT_EQ(client->Release(), 0u);
}

// ALSA's plug converts whatever it is given into what its slave takes; an exclusive stream
// must find the device's own format or nothing.
TEST_F(AlsaDevice, AcceptsOnlyWhatTheDeviceTakesWithoutConversion)
{
    struct Case {
        const char* slave;
        HRESULT expected16;
        HRESULT expected32;
    };
    for (const Case& c : {Case{"format S32_LE channels 1", AUDCLNT_E_UNSUPPORTED_FORMAT, AUDCLNT_E_UNSUPPORTED_FORMAT},
                          Case{"format S32_LE channels 2", AUDCLNT_E_UNSUPPORTED_FORMAT, S_OK},
                          Case{"format S16_LE channels 2 rate 44100", AUDCLNT_E_UNSUPPORTED_FORMAT,
                               AUDCLNT_E_UNSUPPORTED_FORMAT}}) {
        SCOPED_TRACE(c.slave);
        UseAlsaConfiguration(
            ("pcm.!default { type plug slave { pcm { type null } " + std::string(c.slave) + " } }\n").c_str());
        IAudioClient* client = nullptr;
        ASSERT_EQ(ActivateDefault(&client), S_OK);
        const WAVEFORMATEXTENSIBLE sixteen = Candidate(16, 16);
        const WAVEFORMATEXTENSIBLE thirtyTwo = Candidate(32, 32);
        EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &sixteen.Format, nullptr), c.expected16);
        EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &thirtyTwo.Format, nullptr), c.expected32);
        EXPECT_EQ(InitializeAsTheProgramDoes(client, sixteen), AUDCLNT_E_UNSUPPORTED_FORMAT);
        client->Release();
    }
}

// Closing a PCM gets a thread of its own, so that a stalled sound server cannot hold the
// caller; where the system cannot give one (seen with a huge stack limit, which every new
// thread's stack then asks for), the close happens in place, with no exception escaping.
TEST_F(AlsaDevice, ClosesInPlaceWhenNoThreadCanBeCreated)
{
    IAudioClient* client = InitializedNullPcmClient();
    ASSERT_NE(client, nullptr);

    pthread_attr_t usual;
    ASSERT_EQ(pthread_getattr_default_np(&usual), 0);
    pthread_attr_t unaffordable;
    pthread_attr_init(&unaffordable);
    pthread_attr_setstacksize(&unaffordable, size_t{1} << 46);
    ASSERT_EQ(pthread_setattr_default_np(&unaffordable), 0);
    const ULONG left = client->Release();
    pthread_setattr_default_np(&usual);
    pthread_attr_destroy(&unaffordable);
    pthread_attr_destroy(&usual);
    EXPECT_EQ(left, 0u);
}

double ThreadCpuSeconds()
{
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// ALSA's null PCM takes every write at once; the device's events still come at the pace of
// its 50 ms periods (one every 63/64 of a period, with at most the ring's 100 ms to catch up),
// and waiting for them costs next to nothing. The catching up fills the ring at Start: the
// first two events are due at once. A loaded machine can only make the later events later.
TEST_F(AlsaDevice, HoldsAPcmThatNeverBlocksToRealTime)
{
    IAudioClient* client = InitializedNullPcmClient();
    ASSERT_NE(client, nullptr);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(client->SetEventHandle(event), S_OK);
    IAudioRenderClient* render = nullptr;
    ASSERT_EQ(client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render)), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(render->GetBuffer(2400, &data), S_OK);
    ASSERT_EQ(render->ReleaseBuffer(2400, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(client->Start(), S_OK);

    const double cpuBefore = ThreadCpuSeconds();
    std::chrono::steady_clock::time_point lastEvent;
    for (int buffer = 0; buffer < 21; ++buffer) {
        const DWORD timeoutMs = buffer < 2 ? 0 : 2000;
        ASSERT_EQ(WaitForSingleObject(event, timeoutMs), WAIT_OBJECT_0) << "buffer " << buffer;
        lastEvent = std::chrono::steady_clock::now();
        ASSERT_EQ(render->GetBuffer(2400, &data), S_OK);
        ASSERT_EQ(render->ReleaseBuffer(2400, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    }
    const double cpuSeconds = ThreadCpuSeconds() - cpuBefore;
    EXPECT_GE(lastEvent - started, std::chrono::microseconds(20 * 50000 * 63 / 64 - 100000));
    EXPECT_LT(cpuSeconds, 0.25) << "20 periods of 50 ms must not keep a core busy";

    EXPECT_EQ(client->Stop(), S_OK);
    CloseHandle(event);
    render->Release();
    EXPECT_EQ(client->Release(), 0u);
}

}  // namespace
