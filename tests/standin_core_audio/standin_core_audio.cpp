// A stand-in for the system's Core Audio, loaded by Wine in place of its own mmdevapi.dll so
// that the real program runs its whole render loop on Windows' COM, events and waits. It
// offers one default render endpoint that behaves as a strict exclusive-mode device, is
// scripted per run through the environment, and reports at unload what was left behind.
//
//   TONE_STANDIN_FORMATS         the candidates the device takes, of 16 24 32 24in32
//                                (separated by commas; all of them when unset)
//   TONE_STANDIN_ALIGNED_FRAMES  the only buffer size the device runs; any other is refused
//                                with AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED
//   TONE_STANDIN_STRICT          1: a client that refused a size refuses every later Initialize
//   TONE_STANDIN_FAIL            Method@k=code,...: the k-th call of Method returns the code
//                                (hexadecimal) instead of doing its work
//   TONE_STANDIN_BUFFERS         the device plays this many buffers, then falls silent
//   TONE_STANDIN_CAPTURE         a file that receives every released byte, in order
//   TONE_STANDIN_REPORT          a file that receives, at unload, lines of "name value":
//                                alive (objects not released), calls.<Method>, consumed,
//                                underruns, signal-failures, first-signal-ms (from Start)
#include <windows.h>
#include <objbase.h>
#include <mmreg.h>
#include <mmdeviceapi.h>
#include <audioclient.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each value indexes calls[] and kMethodNames, and kMethodCount sizes both arrays, so a new method
// must be added before kMethodCount and given its name at the same position in kMethodNames.
enum Method {
    kGetDefaultAudioEndpoint,
    kActivate,
    kIsFormatSupported,
    kInitialize,
    kGetBufferSize,
    kSetEventHandle,
    kGetService,
    kStart,
    kStop,
    kReset,
    kGetBuffer,
    kReleaseBuffer,
    kMethodCount
};

// These names serve two purposes: the text before '@' in a TONE_STANDIN_FAIL entry must equal one
// of them exactly, and the report prints each one as calls.<name>.
const char* const kMethodNames[kMethodCount] = {
    "GetDefaultAudioEndpoint", "Activate", "IsFormatSupported", "Initialize", "GetBufferSize", "SetEventHandle",
    "GetService",              "Start",    "Stop",              "Reset",      "GetBuffer",     "ReleaseBuffer"};

// One entry parsed from TONE_STANDIN_FAIL. Occurrence is compared with the call count after it has
// been incremented, so it is 1-based: ReleaseBuffer@2=80004005 makes only the second ReleaseBuffer
// call return 0x80004005.
struct ScriptedFailure {
    Method method;
    long occurrence;
    HRESULT result;
};

// Bits is the container width and validBits the bits that carry the sample; 24in32 is {32, 24},
// and the other formats have equal values.
struct Shape {
    WORD bits;
    WORD validBits;
};

// Three cases all read as the empty string: a variable that is unset, one set to an empty value,
// and one whose value needs 1024 bytes or more. In the last case GetEnvironmentVariableA returns
// the size it needs, which is at least sizeof value.
std::string Environment(const char* name)
{
    char value[1024];
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

// Empty parts are dropped, so "16,,24," gives two parts and empty text gives none. A trailing
// separator leaves start at text.size(), and the loop then ends on the npos branch.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(separator, start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// The device's script, read once when the DLL is loaded, and what it saw since.
struct Device {
    // Empty when TONE_STANDIN_FORMATS names no shape that Load recognises, and then Accepts
    // refuses every format.
    std::vector<Shape> formats;
    // Zero, which is what strtoul gives for an unset variable, means Initialize accepts any buffer
    // size.
    UINT32 alignedFrames = 0;
    bool strict = false;
    std::vector<ScriptedFailure> failures;
    long buffersToPlay = -1;  // -1: for ever
    std::string capturePath;
    std::string reportPath;

    // Guards calls[], every client's queuedFrames_, and the consumed, underruns, signalFailures
    // and firstSignalMs counters, which the clock threads update.
    CRITICAL_SECTION lock;
    HANDLE capture = INVALID_HANDLE_VALUE;
    long calls[kMethodCount] = {};
    // Atomic because COM objects are created and released on whatever thread the program uses,
    // without taking the lock.
    std::atomic<long> alive{0};
    long consumed = 0;
    long underruns = 0;
    long signalFailures = 0;
    long firstSignalMs = -1;

    void Load()
    {
        InitializeCriticalSection(&lock);
        const std::string formatList = Environment("TONE_STANDIN_FORMATS");
        // Unknown names are skipped, and a repeated name adds its shape twice; Accepts only needs
        // one match.
        for (const std::string& name : Split(formatList.empty() ? "16,24,32,24in32" : formatList, ',')) {
            if (name == "16") formats.push_back({16, 16});
            if (name == "24") formats.push_back({24, 24});
            if (name == "32") formats.push_back({32, 32});
            if (name == "24in32") formats.push_back({32, 24});
        }
        alignedFrames = static_cast<UINT32>(std::strtoul(Environment("TONE_STANDIN_ALIGNED_FRAMES").c_str(), nullptr, 10));
        strict = Environment("TONE_STANDIN_STRICT") == "1";
        const std::string buffers = Environment("TONE_STANDIN_BUFFERS");
        // An unset variable keeps -1, so the device plays for ever; 0 means no buffer is taken and
        // no event is ever signalled.
        if (!buffers.empty()) buffersToPlay = std::strtol(buffers.c_str(), nullptr, 10);
        for (const std::string& entry : Split(Environment("TONE_STANDIN_FAIL"), ',')) {
            const size_t at = entry.find('@');
            const size_t equals = entry.find('=');
            if (at == std::string::npos || equals == std::string::npos) continue;
            for (int method = 0; method < kMethodCount; ++method) {
                if (entry.compare(0, at, kMethodNames[method]) != 0) continue;
                // strtol reads the decimal occurrence and stops at '=', and strtoul reads the code
                // after '=' as hexadecimal. An entry whose name matches no method adds nothing.
                failures.push_back({static_cast<Method>(method), std::strtol(entry.c_str() + at + 1, nullptr, 10),
                                    static_cast<HRESULT>(std::strtoul(entry.c_str() + equals + 1, nullptr, 16))});
            }
        }
        capturePath = Environment("TONE_STANDIN_CAPTURE");
        reportPath = Environment("TONE_STANDIN_REPORT");
    }

    // Counts the call; true with the scripted result when this call is to fail.
    bool Fails(Method method, HRESULT* result)
    {
        // The count rises before any argument check, so the report also counts calls that returned
        // an error.
        EnterCriticalSection(&lock);
        const long occurrence = ++calls[method];
        LeaveCriticalSection(&lock);
        // When two entries name the same method and occurrence, the first one in TONE_STANDIN_FAIL
        // wins. Failures is only written in Load, so it is read here without the lock.
        for (const ScriptedFailure& failure : failures) {
            if (failure.method == method && failure.occurrence == occurrence) {
                *result = failure.result;
                return true;
            }
        }
        return false;
    }

    bool Accepts(const WAVEFORMATEX* format) const
    {
        if (format->wFormatTag != WAVE_FORMAT_EXTENSIBLE || format->cbSize != 22) return false;
        const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
        for (const Shape& shape : formats) {
            // Builds the one exact description each accepted shape allows and compares it byte for
            // byte with the caller's. The memset zeroes the padding so that those bytes compare as
            // zero.
            WAVEFORMATEXTENSIBLE expected;
            std::memset(&expected, 0, sizeof expected);
            // Two channels: 16-bit gives 4 bytes per frame and 192000 bytes per second; 24in32
            // gives 8 bytes and 384000.
            const WORD blockAlign = static_cast<WORD>(2 * shape.bits / 8);
            expected.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 48000u * blockAlign, blockAlign, shape.bits, 22};
            expected.Samples.wValidBitsPerSample = shape.validBits;
            expected.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
            expected.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            if (std::memcmp(&expected, extensible, sizeof expected) == 0) return true;
        }
        return false;
    }

    void Capture(const BYTE* data, DWORD bytes)
    {
        if (capturePath.empty()) return;
        // The file is opened lazily, on the first released buffer, and CREATE_ALWAYS truncates it.
        // If opening fails, the handle stays invalid and every later call tries again. Buffers
        // from all clients go into this one file in release order.
        if (capture == INVALID_HANDLE_VALUE) {
            capture = CreateFileA(capturePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
        }
        DWORD written = 0;
        if (capture != INVALID_HANDLE_VALUE) WriteFile(capture, data, bytes, &written, nullptr);
    }

    // Written with kernel32's file calls: at process exit the C runtime's streams may be closed.
    void WriteReport()
    {
        // The capture is closed first, so its bytes are complete even when no report is requested.
        if (capture != INVALID_HANDLE_VALUE) CloseHandle(capture);
        if (reportPath.empty()) return;
        char text[2048];
        int length = std::snprintf(text, sizeof text,
                                   "alive %ld\nconsumed %ld\nunderruns %ld\nsignal-failures %ld\nfirst-signal-ms %ld\n",
                                   alive.load(), consumed, underruns, signalFailures, firstSignalMs);
        // The loop stops as soon as the text would no longer fit, so the report can lose its last
        // calls lines but never write beyond text.
        for (int method = 0; method < kMethodCount && length > 0 && length < static_cast<int>(sizeof text); ++method) {
            length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length), "calls.%s %ld\n",
                                    kMethodNames[method], calls[method]);
        }
        const HANDLE report =
            CreateFileA(reportPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (report == INVALID_HANDLE_VALUE) return;
        DWORD written = 0;
        WriteFile(report, text, static_cast<DWORD>(length), &written, nullptr);
        CloseHandle(report);
    }
};

// One object holds the script and the counts for the whole process. Every client, endpoint and
// enumerator reads and updates it.
Device device;

// A base for every COM object here. It counts live instances in device.alive and starts with one
// reference, which belongs to the code that called new.
template <class Interface>
class Object : public Interface {
public:
    Object() { ++device.alive; }
    virtual ~Object() { --device.alive; }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        // Only IUnknown and the one implemented interface are answered, and each success adds a
        // reference that the caller must release.
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, __uuidof(Interface))) {
            AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --references_;
        // The count starts at 1, so the object is deleted on the Release that balances new plus
        // each successful QueryInterface and AddRef.
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> references_{1};
};

constexpr double kHundredNanosecondsPerSecond = 10000000.0;

class AudioClient;

// Forwards both calls to the AudioClient that created it. It holds a reference to that client, so
// the client outlives every render client it has handed out.
class RenderClient final : public Object<IAudioRenderClient> {
public:
    explicit RenderClient(AudioClient* client);
    ~RenderClient() override;
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override;

private:
    AudioClient* client_;
};

// One stream. The device holds at most one queued buffer; each period its clock takes that
// buffer (or notes an underrun when there is none) and signals the event, so that a program
// answers every event with one whole buffer.
class AudioClient final : public Object<IAudioClient> {
public:
    // An auto-reset event whose only purpose is to cut the clock thread's timed wait short when
    // StopClock runs.
    AudioClient() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~AudioClient() override
    {
        // The clock thread must be joined first, because it reads event_ and the other members
        // that are released below.
        StopClock();
        if (event_ != nullptr) CloseHandle(event_);
        CloseHandle(wake_);
    }

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                                         REFERENCE_TIME periodicity, const WAVEFORMATEX* format, LPCGUID) override
    {
        HRESULT hr = S_OK;
        // A scripted failure takes precedence over every check, including the check for a client
        // that is already initialized.
        if (device.Fails(kInitialize, &hr)) return hr;
        // In strict mode, a client that once refused a size stays unusable, so the program has to
        // Activate a new client to retry.
        if (initialized_ || (device.strict && refusedSize_)) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (format == nullptr) return E_POINTER;
        if (shareMode != AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_EXCLUSIVE_MODE_ONLY;
        if ((streamFlags & ~DWORD{AUDCLNT_STREAMFLAGS_EVENTCALLBACK}) != 0) return E_INVALIDARG;
        // Flags of 0 are also accepted, which makes a timer-driven stream. Such a stream cannot
        // take an event handle, and its clock's SetEvent on a null handle is counted as a signal
        // failure.
        const bool eventDriven = streamFlags == AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
        if (eventDriven && bufferDuration != periodicity) return AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL;
        if (!device.Accepts(format)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        if (bufferDuration < 30000) return AUDCLNT_E_INVALID_DEVICE_PERIOD;
        // Accepts allows only 48000 Hz, so frames = round(duration × 48000 / 10^7). For example,
        // 100000 (10 ms) gives 480 frames, and the minimum of 30000 gives 144.
        const auto frames = static_cast<UINT32>(
            std::llround(static_cast<double>(bufferDuration) * format->nSamplesPerSec / kHundredNanosecondsPerSecond));
        if (device.alignedFrames != 0 && frames != device.alignedFrames) {
            // Remembered so that GetBufferSize can then report the aligned size, and so that
            // strict mode refuses later calls.
            refusedSize_ = true;
            return AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
        }
        bufferFrames_ = frames;
        blockAlign_ = format->nBlockAlign;
        // With 480 frames of 16-bit stereo this gives 1920 bytes. GetBuffer hands out this same
        // storage on every call.
        buffer_.assign(size_t{frames} * blockAlign_, 0);
        period_ = bufferDuration;
        eventDriven_ = eventDriven;
        initialized_ = true;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override
    {
        HRESULT hr = S_OK;
        if (device.Fails(kGetBufferSize, &hr)) return hr;
        if (frames == nullptr) return E_POINTER;
        // After a refused size and before any successful Initialize, the size the device wants is
        // reported, so the program can compute a matching duration and try again.
        if (initialized_) {
            *frames = bufferFrames_;
        } else if (refusedSize_) {
            *frames = device.alignedFrames;
        } else {
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closestMatch) override
    {
        HRESULT hr = S_OK;
        if (device.Fails(kIsFormatSupported, &hr)) return hr;
        if (format == nullptr) return E_POINTER;
        if (shareMode == AUDCLNT_SHAREMODE_SHARED && closestMatch == nullptr) return E_POINTER;
        if (closestMatch != nullptr) *closestMatch = nullptr;  // an exclusive device never offers one
        // This device runs only in exclusive mode, so shared mode never succeeds and never offers
        // a closest match.
        if (shareMode == AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        return device.Accepts(format) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
    }

    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) override
    {
        HRESULT hr = S_OK;
        if (device.Fails(kSetEventHandle, &hr)) return hr;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (!eventDriven_) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
        // The system's audio engine signals its own copy of the handle, so the program may
        // close its handle before it releases the client.
        HANDLE copy = nullptr;
        if (eventHandle == nullptr ||
            !DuplicateHandle(GetCurrentProcess(), eventHandle, GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            return E_INVALIDARG;
        }
        // Calling this again replaces the earlier copy and closes it, so the clock signals only
        // the latest handle.
        if (event_ != nullptr) CloseHandle(event_);
        event_ = copy;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) override
    {
        HRESULT hr = S_OK;
        if (device.Fails(kGetService, &hr)) return hr;
        if (service == nullptr) return E_POINTER;
        *service = nullptr;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (!IsEqualGUID(riid, __uuidof(IAudioRenderClient))) return E_NOINTERFACE;
        *service = static_cast<IAudioRenderClient*>(new RenderClient(this));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Start() override
    {
        HRESULT hr = S_OK;
        if (device.Fails(kStart, &hr)) return hr;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (eventDriven_ && event_ == nullptr) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        if (clock_ != nullptr) return AUDCLNT_E_NOT_STOPPED;
        // The flag is cleared before the thread starts, so the flag set by an earlier Stop cannot
        // end the new clock on its first wake-up.
        stopping_ = false;
        clock_ = CreateThread(nullptr, 0, RunClock, this, 0, nullptr);
        return clock_ != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT STDMETHODCALLTYPE Stop() override
    {
        HRESULT hr = S_OK;
        if (device.Fails(kStop, &hr)) return hr;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        // Stop leaves the queued buffer in place. Only Reset, which is allowed only while stopped,
        // discards it.
        if (clock_ == nullptr) return S_FALSE;
        StopClock();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Reset() override
    {
        HRESULT hr = S_OK;
        if (device.Fails(kReset, &hr)) return hr;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (clock_ != nullptr) return AUDCLNT_E_NOT_STOPPED;
        EnterCriticalSection(&device.lock);
        // The next GetBuffer then succeeds even though the clock never took the last buffer.
        queuedFrames_ = 0;
        LeaveCriticalSection(&device.lock);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override
    {
        if (frames == nullptr) return E_POINTER;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        EnterCriticalSection(&device.lock);
        *frames = queuedFrames_;
        LeaveCriticalSection(&device.lock);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override
    {
        if (latency == nullptr) return E_POINTER;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        *latency = period_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override
    {
        // Reports fixed values of 10 ms and 3 ms. The 3 ms value matches the smallest duration
        // that Initialize accepts.
        if (defaultPeriod != nullptr) *defaultPeriod = 100000;
        if (minimumPeriod != nullptr) *minimumPeriod = 30000;
        return S_OK;
    }

    // The render client's half: the whole buffer, once per queued buffer, in order.
    HRESULT GetBuffer(UINT32 frames, BYTE** data)
    {
        HRESULT hr = S_OK;
        if (device.Fails(kGetBuffer, &hr)) return hr;
        if (data == nullptr) return E_POINTER;
        // A GetBuffer must be followed by a ReleaseBuffer before the next GetBuffer.
        if (pendingFrames_ != 0) return AUDCLNT_E_OUT_OF_ORDER;
        if (frames != bufferFrames_) return AUDCLNT_E_BUFFER_SIZE_ERROR;
        EnterCriticalSection(&device.lock);
        const bool full = queuedFrames_ != 0;
        LeaveCriticalSection(&device.lock);
        // While the clock has not yet taken the previous buffer there is no room, so the client is
        // expected to write only after each event.
        if (full) return AUDCLNT_E_BUFFER_TOO_LARGE;
        std::memset(buffer_.data(), 0xCD, buffer_.size());  // bytes the program leaves unwritten show
        pendingFrames_ = frames;
        *data = buffer_.data();
        return S_OK;
    }

    HRESULT ReleaseBuffer(UINT32 frames, DWORD flags)
    {
        HRESULT hr = S_OK;
        if (device.Fails(kReleaseBuffer, &hr)) return hr;
        if (pendingFrames_ == 0) return AUDCLNT_E_OUT_OF_ORDER;
        // Zero frames releases the buffer with nothing queued, so capture writes no bytes and the
        // next tick counts an underrun.
        if (frames != pendingFrames_ && frames != 0) return AUDCLNT_E_INVALID_SIZE;
        // The silent flag clears the whole buffer, so the capture records zeros whatever the
        // program wrote.
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) std::memset(buffer_.data(), 0, buffer_.size());
        device.Capture(buffer_.data(), frames * blockAlign_);
        pendingFrames_ = 0;
        EnterCriticalSection(&device.lock);
        queuedFrames_ = frames;
        LeaveCriticalSection(&device.lock);
        return S_OK;
    }

private:
    static DWORD WINAPI RunClock(void* client)
    {
        static_cast<AudioClient*>(client)->Clock();
        return 0;
    }

    // Ticks on a fixed schedule from Start, so that a late wake-up does not shift the rest.
    void Clock()
    {
        LARGE_INTEGER frequency;
        LARGE_INTEGER start;
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&start);
        const double periodSeconds = static_cast<double>(period_) / kHundredNanosecondsPerSecond;
        for (long tick = 1;; ++tick) {
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            const double elapsed = static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
            const double wait = static_cast<double>(tick) * periodSeconds - elapsed;
            const DWORD waitMs = wait > 0 ? static_cast<DWORD>(std::ceil(wait * 1000.0)) : 0;
            // The only thing that signals wake_ is StopClock, and it sets stopping_ before doing
            // so. A plain timeout falls through to the tick.
            if (WaitForSingleObject(wake_, waitMs) == WAIT_OBJECT_0 && stopping_) return;

            EnterCriticalSection(&device.lock);
            // Once buffersToPlay buffers have been taken, ticks neither take buffers, count
            // underruns nor signal the event, so a program waiting on the event sees the device
            // fall silent. The thread keeps running until Stop.
            const bool playing = device.buffersToPlay < 0 || device.consumed < device.buffersToPlay;
            if (playing) {
                if (queuedFrames_ != 0) {
                    queuedFrames_ = 0;
                    ++device.consumed;
                } else {
                    ++device.underruns;
                }
                if (!SetEvent(event_)) ++device.signalFailures;
                // Measured from the start of the clock thread, which begins shortly after Start,
                // and truncated to whole milliseconds.
                if (device.firstSignalMs < 0) device.firstSignalMs = ElapsedMs(start, frequency);
            }
            LeaveCriticalSection(&device.lock);
        }
    }

    static long ElapsedMs(LARGE_INTEGER since, LARGE_INTEGER frequency)
    {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return static_cast<long>((now.QuadPart - since.QuadPart) * 1000 / frequency.QuadPart);
    }

    void StopClock()
    {
        if (clock_ == nullptr) return;
        // The flag must be set before the event is signalled, so that the woken thread returns
        // instead of ticking. The join guarantees the thread has finished before the handle is
        // closed and cleared.
        stopping_ = true;
        SetEvent(wake_);
        WaitForSingleObject(clock_, INFINITE);
        CloseHandle(clock_);
        clock_ = nullptr;
    }

    HANDLE wake_;
    HANDLE event_ = nullptr;
    HANDLE clock_ = nullptr;
    std::atomic<bool> stopping_{false};
    bool initialized_ = false;
    bool refusedSize_ = false;
    bool eventDriven_ = false;
    REFERENCE_TIME period_ = 0;
    UINT32 bufferFrames_ = 0;
    UINT32 blockAlign_ = 0;
    std::vector<BYTE> buffer_;
    UINT32 pendingFrames_ = 0;
    // A single lock is shared by every client on the device, so the clock threads and the
    // program's calls are serialised across streams.
    UINT32 queuedFrames_ = 0;  // guarded by device.lock
};

// The reference taken here is released in the destructor. Because of it, releasing the
// IAudioClient before the render client leaves the render client pointing at a live object.
RenderClient::RenderClient(AudioClient* client) : client_(client) { client_->AddRef(); }
RenderClient::~RenderClient() { client_->Release(); }
HRESULT RenderClient::GetBuffer(UINT32 frames, BYTE** data) { return client_->GetBuffer(frames, data); }
HRESULT RenderClient::ReleaseBuffer(UINT32 frames, DWORD flags) { return client_->ReleaseBuffer(frames, flags); }

class Endpoint final : public Object<IMMDevice> {
public:
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override
    {
        HRESULT hr = S_OK;
        if (device.Fails(kActivate, &hr)) return hr;
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualGUID(iid, __uuidof(IAudioClient))) return E_NOINTERFACE;
        *object = static_cast<IAudioClient*>(new AudioClient);  // a new client on every call
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override
    {
        if (state == nullptr) return E_POINTER;
        *state = DEVICE_STATE_ACTIVE;
        return S_OK;
    }
};

class Enumerator final : public Object<IMMDeviceEnumerator> {
public:
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole, IMMDevice** endpoint) override
    {
        HRESULT hr = S_OK;
        if (device.Fails(kGetDefaultAudioEndpoint, &hr)) return hr;
        if (endpoint == nullptr) return E_POINTER;
        *endpoint = nullptr;
        // Only the render direction has an endpoint. Each successful call returns a new Endpoint
        // object, which counts toward alive until it is released.
        if (dataFlow != eRender) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        *endpoint = new Endpoint;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override
    {
        return E_NOTIMPL;
    }
};

class EnumeratorFactory final : public Object<IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        // The new enumerator starts with one reference. After QueryInterface, the Release leaves
        // the caller as sole owner, or deletes the enumerator when the interface was refused.
        Enumerator* enumerator = new Enumerator;
        const HRESULT hr = enumerator->QueryInterface(riid, object);
        enumerator->Release();
        return hr;
    }
    // Does nothing, so unloading depends only on device.alive.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    // The script is read once, when the DLL is attached. The report and the capture file are
    // finished when it is detached.
    if (reason == DLL_PROCESS_ATTACH) device.Load();
    if (reason == DLL_PROCESS_DETACH) device.WriteReport();
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** object)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(clsid, CLSID_MMDeviceEnumerator)) return CLASS_E_CLASSNOTAVAILABLE;
    // The factory follows the same create, query and release pattern as CreateInstance, so a
    // failed query leaves no live object behind.
    EnumeratorFactory* factory = new EnumeratorFactory;
    const HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}

// Every object built on Object counts here, including the factories, so the DLL can be unloaded
// only once the program has released all of them.
extern "C" HRESULT WINAPI DllCanUnloadNow() { return device.alive == 0 ? S_OK : S_FALSE; }
