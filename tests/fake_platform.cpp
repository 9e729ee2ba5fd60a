/*
 * Stands in for the COM, audio-session, synchronisation and thread-characteristics calls that the
 * code under test makes. Every call is recorded in one process-wide State, and each call's result
 * can be replaced from a Script. State also keeps the objects, event and task handles and
 * task-memory blocks that were handed out, so the tests can read a ledger of what is still held
 * and a list of misuses. Reset must run before each scenario: it frees what the last run left,
 * installs the new script and reserves the call log and the captured rendered bytes. Describe
 * turns records into the text the tests compare against.
 */
#include "fake_platform.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

namespace fake {
namespace {

// Records hold plain values so that logging a call never allocates: the render loop is
// tested for allocations while the fake records it.
struct CallRecord {
    // The meaning of each value slot depends on op, and only Describe interprets them.
    Op op;
    const char* label;  // an object, handle or identifier name, or nullptr
    std::int64_t value[6];
};

// 16384 call records and 4 MiB of rendered bytes are reserved up front. A run that stays within
// these never reallocates while being recorded.
constexpr std::size_t kReservedCalls = 1 << 14;
constexpr std::size_t kReservedRenderedBytes = 4 << 20;
constexpr BYTE kPoison = 0xCD;

// Gives State one owner type for COM objects of every interface, so that Held can sum their
// reference counts.
struct Tracked {
    virtual ~Tracked() = default;
    virtual ULONG References() const = 0;
};

// Handles given out are the addresses of these objects. Closing only clears the flag, so a later
// use of the same handle is still recognised as a closed event.
struct FakeEvent {
    bool open = true;
};
struct FakeTask {
    bool registered = true;
};

class FakeAudioClient;

struct State {
    Script script;
    std::vector<CallRecord> calls;
    // Indexed by Op and incremented by Record before any scripted result is looked up, so the
    // first call of an operation is occurrence 1.
    int counts[static_cast<int>(Op::Count)] = {};
    std::vector<std::unique_ptr<Tracked>> objects;
    std::vector<std::unique_ptr<FakeEvent>> events;
    std::vector<std::unique_ptr<FakeTask>> tasks;
    std::vector<void*> taskMemory;
    std::vector<std::string> violations;
    std::vector<BYTE> rendered;
    // This is the most recently activated audio client. WaitForSingleObject reads its event and
    // running state, and StreamFormat reads its format.
    FakeAudioClient* lastClient = nullptr;
    int waits = 0;
};

State& The()
{
    static State state;
    return state;
}

// Every call is counted and logged, including calls that then fail, are scripted or are
// violations.
void Record(Op op, const char* label = nullptr, std::int64_t v0 = 0, std::int64_t v1 = 0, std::int64_t v2 = 0,
            std::int64_t v3 = 0, std::int64_t v4 = 0, std::int64_t v5 = 0)
{
    State& state = The();
    ++state.counts[static_cast<int>(op)];
    state.calls.push_back({op, label, {v0, v1, v2, v3, v4, v5}});
}

void Violation(std::string what) { The().violations.push_back(std::move(what)); }

// The scripted result for the call just recorded, if the script has one.
bool Scripted(Op op, HRESULT* result)
{
    const State& state = The();
    const int occurrence = state.counts[static_cast<int>(op)];
    for (const ScriptedResult& scripted : state.script.results) {
        if (scripted.op == op && (scripted.occurrence == 0 || scripted.occurrence == occurrence)) {
            *result = scripted.result;
            return true;
        }
    }
    return false;
}

// A scripted failure replaces the call; a scripted success code replaces only the result of
// a call that did its normal work.
template <typename Work>
HRESULT Perform(Op op, Work work)
{
    HRESULT scripted = S_OK;
    const bool hasScript = Scripted(op, &scripted);
    if (hasScript && FAILED(scripted)) return scripted;
    const HRESULT normal = work();
    if (FAILED(normal) || !hasScript) return normal;
    return scripted;
}

const char* GuidName(REFGUID guid)
{
    if (IsEqualGUID(guid, CLSID_MMDeviceEnumerator)) return "MMDeviceEnumerator";
    if (IsEqualGUID(guid, IID_IMMDeviceEnumerator)) return "IMMDeviceEnumerator";
    if (IsEqualGUID(guid, IID_IAudioClient)) return "IAudioClient";
    if (IsEqualGUID(guid, IID_IAudioRenderClient)) return "IAudioRenderClient";
    if (IsEqualGUID(guid, IID_IUnknown)) return "IUnknown";
    return "unknown";
}

template <class Interface>
class ComObject : public Interface, public Tracked {
public:
    // The reference count starts at 1, which is the reference owned by whoever received the new
    // object.
    ComObject(const char* kind, const IID& iid) : kind_(kind), iid_(iid) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_)) {
            // AddRef is not recorded, so call logs show releases only.
            AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    // The object is never deleted here, so later calls still reach it. A release at zero is
    // reported and the count stays at zero.
    ULONG STDMETHODCALLTYPE Release() override
    {
        Record(Op::Release, kind_);
        if (references_ == 0) {
            Violation(std::string("Release of the released ") + kind_);
            return 0;
        }
        return --references_;
    }
    ULONG References() const override { return references_; }

protected:
    // Objects stay in memory until Reset, so a call after the last Release is caught here.
    bool Alive(const char* method)
    {
        if (references_ == 0) Violation(std::string(method) + " on the released " + kind_);
        return references_ != 0;
    }
    // Used by interface methods the code under test is not expected to call. The call is reported
    // as a violation and answered with E_NOTIMPL.
    HRESULT Unexpected(const char* method)
    {
        Violation(std::string("unexpected call of ") + method);
        return E_NOTIMPL;
    }

private:
    const char* kind_;
    IID iid_;
    ULONG references_ = 1;
};

// State takes ownership and keeps the object until the next Reset. Callers receive only the raw
// pointer.
template <class Object>
Object* Keep(std::unique_ptr<Object> object)
{
    Object* raw = object.get();
    The().objects.push_back(std::move(object));
    return raw;
}

bool IsOpenEvent(HANDLE handle)
{
    for (const auto& event : The().events) {
        if (event.get() == handle) return event->open;
    }
    return false;
}

class FakeRenderClient final : public ComObject<IAudioRenderClient> {
public:
    FakeRenderClient(UINT32 bufferFrames, UINT32 blockAlign)
        : ComObject("render client", IID_IAudioRenderClient),
          bufferFrames_(bufferFrames),
          blockAlign_(blockAlign),
          buffer_(SIZE_T{bufferFrames} * blockAlign)
    {
    }

    // Each call poisons the whole buffer before handing it out. Getting a buffer while one is
    // pending, or asking for more frames than the buffer holds, is refused.
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override
    {
        Record(Op::GetBuffer, nullptr, frames);
        if (!Alive("GetBuffer")) return E_FAIL;
        return Perform(Op::GetBuffer, [&]() -> HRESULT {
            if (pendingFrames_ != 0) return AUDCLNT_E_OUT_OF_ORDER;
            if (frames > bufferFrames_) return AUDCLNT_E_BUFFER_TOO_LARGE;
            // Poisoned, so that bytes the source fails to write show in the capture.
            std::memset(buffer_.data(), kPoison, buffer_.size());
            pendingFrames_ = frames;
            *data = buffer_.data();
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override
    {
        Record(Op::ReleaseBuffer, nullptr, frames, flags);
        if (!Alive("ReleaseBuffer")) return E_FAIL;
        return Perform(Op::ReleaseBuffer, [&]() -> HRESULT {
            // With nothing pending, a release of zero frames is still accepted and adds no bytes.
            if (pendingFrames_ == 0 && frames != 0) return AUDCLNT_E_OUT_OF_ORDER;
            if (frames > pendingFrames_) return AUDCLNT_E_INVALID_SIZE;
            std::vector<BYTE>& rendered = The().rendered;
            const SIZE_T bytes = SIZE_T{frames} * blockAlign_;
            // A silent release captures zeros for the released frames, whatever the buffer holds.
            // Otherwise, the first frames × blockAlign bytes of the buffer are captured.
            if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
                rendered.insert(rendered.end(), bytes, BYTE{0});
            } else {
                rendered.insert(rendered.end(), buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(bytes));
            }
            pendingFrames_ = 0;
            return S_OK;
        });
    }

private:
    UINT32 bufferFrames_;
    UINT32 blockAlign_;
    std::vector<BYTE> buffer_;
    UINT32 pendingFrames_ = 0;
};

class FakeAudioClient final : public ComObject<IAudioClient> {
public:
    FakeAudioClient() : ComObject("audio client", IID_IAudioClient) { std::memset(&format_, 0, sizeof format_); }

    HANDLE EventHandle() const { return eventHandle_; }
    bool Running() const { return running_; }
    const WAVEFORMATEXTENSIBLE& Format() const { return format_; }

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                                         REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                                         LPCGUID sessionGuid) override
    {
        // The format is read for the record before the liveness check.
        Record(Op::Initialize, sessionGuid == nullptr ? "null" : "set", shareMode, streamFlags, bufferDuration,
               periodicity, format->wBitsPerSample, ValidBits(format));
        if (!Alive("Initialize")) return E_FAIL;
        HRESULT scripted = S_OK;
        // Perform is not used here because a scripted failure must also note whether it was the
        // alignment refusal. A later scripted failure with another code clears that note.
        if (Scripted(Op::Initialize, &scripted) && FAILED(scripted)) {
            refusedUnaligned_ = scripted == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
            return scripted;
        }
        // As on a strict device, a client that refused the buffer size takes no second try.
        if (initialized_ || refusedUnaligned_) return AUDCLNT_E_ALREADY_INITIALIZED;
        // An event-driven exclusive stream must pass equal duration and periodicity, as the
        // opening sequence does with 500000 for both.
        if (shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE && (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0 &&
            bufferDuration != periodicity) {
            return AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL;
        }
        if (Acceptance(format) != S_OK) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        std::memcpy(&format_, format, sizeof format_);
        eventDriven_ = (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
        // Frames come from the duration in 100-ns units. For example, 500000 × 48000 / 10000000
        // gives 2400, and 506667 gives 2432.0016, which rounds to 2432.
        bufferFrames_ = static_cast<UINT32>(
            std::llround(static_cast<double>(bufferDuration) * format->nSamplesPerSec / 10000000.0));
        initialized_ = true;
        // This is S_OK, or a scripted success code replacing it after the client is set up.
        return scripted;
    }

    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override
    {
        Record(Op::GetBufferSize);
        if (!Alive("GetBufferSize")) return E_FAIL;
        return Perform(Op::GetBufferSize, [&]() -> HRESULT {
            // A client that refused the buffer size still reports the script's aligned frame
            // count. That is the value the stream uses for its retry on a new client.
            if (initialized_) {
                *frames = bufferFrames_;
            } else if (refusedUnaligned_) {
                *frames = The().script.alignedBufferFrames;
            } else {
                return AUDCLNT_E_NOT_INITIALIZED;
            }
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closestMatch) override
    {
        Record(Op::IsFormatSupported, closestMatch == nullptr ? "null" : "set", shareMode, format->wBitsPerSample,
               ValidBits(format));
        if (!Alive("IsFormatSupported")) return E_FAIL;
        // The same Acceptance check that Initialize uses decides the answer. The closest-match
        // argument is only logged and never written.
        return Perform(Op::IsFormatSupported, [&] { return Acceptance(format); });
    }

    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) override
    {
        Record(Op::SetEventHandle, IsOpenEvent(eventHandle) ? "event" : "unknown handle");
        if (!Alive("SetEventHandle")) return E_FAIL;
        return Perform(Op::SetEventHandle, [&]() -> HRESULT {
            if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
            // Only an event still open in State is accepted.
            if (!IsOpenEvent(eventHandle)) return E_INVALIDARG;
            eventHandle_ = eventHandle;
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) override
    {
        Record(Op::GetService, GuidName(riid));
        if (!Alive("GetService")) return E_FAIL;
        return Perform(Op::GetService, [&]() -> HRESULT {
            if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
            if (!IsEqualGUID(riid, IID_IAudioRenderClient)) return E_NOINTERFACE;
            *service = static_cast<IAudioRenderClient*>(
                Keep(std::make_unique<FakeRenderClient>(bufferFrames_, format_.Format.nBlockAlign)));
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE Start() override
    {
        Record(Op::Start);
        if (!Alive("Start")) return E_FAIL;
        return Perform(Op::Start, [&]() -> HRESULT {
            if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
            // An event-driven stream cannot start before SetEventHandle has succeeded. Starting
            // twice without a Stop is refused.
            if (eventDriven_ && eventHandle_ == nullptr) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
            if (running_) return AUDCLNT_E_NOT_STOPPED;
            running_ = true;
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE Stop() override
    {
        Record(Op::Stop);
        if (!Alive("Stop")) return E_FAIL;
        return Perform(Op::Stop, [&]() -> HRESULT {
            if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
            const bool wasRunning = running_;
            running_ = false;
            // Stopping a stream that is not running still succeeds, with S_FALSE.
            return wasRunning ? S_OK : S_FALSE;
        });
    }

    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return Unexpected("GetStreamLatency"); }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return Unexpected("GetCurrentPadding"); }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return Unexpected("GetMixFormat"); }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override
    {
        return Unexpected("GetDevicePeriod");
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return Unexpected("Reset"); }

private:
    // For a non-extensible format the container bits are reported as the valid bits.
    static WORD ValidBits(const WAVEFORMATEX* format)
    {
        if (format->wFormatTag != WAVE_FORMAT_EXTENSIBLE) return format->wBitsPerSample;
        return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format)->Samples.wValidBitsPerSample;
    }

    // Only well-formed stereo 48 kHz extensible PCM of a scripted shape is accepted.
    static HRESULT Acceptance(const WAVEFORMATEX* format)
    {
        const Script& script = The().script;
        if (format->wFormatTag != WAVE_FORMAT_EXTENSIBLE || format->cbSize != 22 || format->nChannels != 2 ||
            format->nSamplesPerSec != 48000 || format->nBlockAlign != 2 * format->wBitsPerSample / 8 ||
            format->nAvgBytesPerSec != 48000u * format->nBlockAlign) {
            return E_INVALIDARG;
        }
        const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
        if (!IsEqualGUID(extensible->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) || extensible->dwChannelMask != 3) {
            return E_INVALIDARG;
        }
        for (const FormatShape& shape : script.acceptedFormats) {
            if (shape.bitsPerSample == format->wBitsPerSample &&
                shape.validBitsPerSample == extensible->Samples.wValidBitsPerSample) {
                return S_OK;
            }
        }
        return script.formatRejection;
    }

    WAVEFORMATEXTENSIBLE format_;
    bool initialized_ = false;
    bool refusedUnaligned_ = false;
    bool eventDriven_ = false;
    bool running_ = false;
    UINT32 bufferFrames_ = 0;
    HANDLE eventHandle_ = nullptr;
};

class FakeEndpoint final : public ComObject<IMMDevice> {
public:
    FakeEndpoint() : ComObject("device", IID_IMMDevice) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD clsContext, PROPVARIANT* activationParams,
                                       void** object) override
    {
        Record(Op::Activate, GuidName(iid), clsContext, activationParams == nullptr ? 0 : 1);
        if (!Alive("Activate")) return E_FAIL;
        return Perform(Op::Activate, [&]() -> HRESULT {
            if (!IsEqualGUID(iid, IID_IAudioClient)) return E_NOINTERFACE;
            // Every activation creates a new client and makes it lastClient. After a retry, waits
            // and StreamFormat therefore follow the second client.
            FakeAudioClient* client = Keep(std::make_unique<FakeAudioClient>());
            The().lastClient = client;
            *object = static_cast<IAudioClient*>(client);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override
    {
        return Unexpected("OpenPropertyStore");
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) override { return Unexpected("GetId"); }
    HRESULT STDMETHODCALLTYPE GetState(DWORD*) override { return Unexpected("GetState"); }
};

class FakeEnumerator final : public ComObject<IMMDeviceEnumerator> {
public:
    FakeEnumerator() : ComObject("enumerator", IID_IMMDeviceEnumerator) {}

    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** endpoint) override
    {
        Record(Op::GetDefaultAudioEndpoint, nullptr, dataFlow, role);
        if (!Alive("GetDefaultAudioEndpoint")) return E_FAIL;
        return Perform(Op::GetDefaultAudioEndpoint, [&]() -> HRESULT {
            *endpoint = Keep(std::make_unique<FakeEndpoint>());
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) override
    {
        return Unexpected("EnumAudioEndpoints");
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return Unexpected("GetDevice"); }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override
    {
        return Unexpected("RegisterEndpointNotificationCallback");
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override
    {
        return Unexpected("UnregisterEndpointNotificationCallback");
    }
};

std::string Hex(std::int64_t value)
{
    static const char digits[] = "0123456789abcdef";
    auto bits = static_cast<std::uint64_t>(value);
    std::string text;
    // The do-while prints 0 as 0x0. A negative value prints as its 64-bit two's-complement
    // pattern.
    do {
        text.insert(text.begin(), digits[bits % 16]);
        bits /= 16;
    } while (bits != 0);
    return "0x" + text;
}

const char* ShareMode(std::int64_t mode)
{
    return mode == AUDCLNT_SHAREMODE_EXCLUSIVE ? "exclusive" : mode == AUDCLNT_SHAREMODE_SHARED ? "shared" : "?";
}

// The text must match the expected strings in the tests exactly. Each case reads the value slots
// in the order its Record call filled them.
std::string Describe(const CallRecord& call)
{
    const std::int64_t* v = call.value;
    const std::string label = call.label != nullptr ? call.label : "";
    const auto shape = [](std::int64_t bits, std::int64_t valid) {
        return std::to_string(bits) + "/" + std::to_string(valid);
    };
    switch (call.op) {
    case Op::CoInitialize: return "CoInitialize(" + label + ")";
    case Op::CoCreateInstance:
        return "CoCreateInstance(" + label + ", outer=" + (v[0] != 0 ? "set" : "null") + ", " + Hex(v[1]) + ", " +
               (v[2] != 0 ? "IMMDeviceEnumerator" : "other") + ")";
    case Op::CoTaskMemAlloc: return "CoTaskMemAlloc(" + std::to_string(v[0]) + ")";
    case Op::CoTaskMemFree: return "CoTaskMemFree(" + label + ")";
    case Op::GetDefaultAudioEndpoint:
        return std::string("GetDefaultAudioEndpoint(") + (v[0] == eRender ? "eRender" : "other") + ", " +
               (v[1] == eConsole ? "eConsole" : "other") + ")";
    case Op::Activate:
        return "Activate(" + label + ", " + Hex(v[0]) + ", params=" + (v[1] != 0 ? "set" : "null") + ")";
    case Op::IsFormatSupported:
        return std::string("IsFormatSupported(") + ShareMode(v[0]) + ", " + shape(v[1], v[2]) + ", closest=" + label +
               ")";
    case Op::Initialize:
        return std::string("Initialize(") + ShareMode(v[0]) + ", " + Hex(v[1]) + ", " + std::to_string(v[2]) + ", " +
               std::to_string(v[3]) + ", " + shape(v[4], v[5]) + ", session=" + label + ")";
    case Op::GetBufferSize: return "GetBufferSize";
    case Op::SetEventHandle: return "SetEventHandle(" + label + ")";
    case Op::GetService: return "GetService(" + label + ")";
    case Op::Start: return "Start";
    case Op::Stop: return "Stop";
    case Op::GetBuffer: return "GetBuffer(" + std::to_string(v[0]) + ")";
    case Op::ReleaseBuffer: return "ReleaseBuffer(" + std::to_string(v[0]) + ", " + Hex(v[1]) + ")";
    case Op::Release: return "Release(" + label + ")";
    case Op::CreateEventW:
        return std::string("CreateEventW(security=") + (v[0] != 0 ? "set" : "null") + ", " +
               (v[1] != 0 ? "manual-reset" : "auto-reset") + ", " + (v[2] != 0 ? "signalled" : "unsignalled") +
               ", name=" + (v[3] != 0 ? "set" : "null") + ")";
    case Op::WaitForSingleObject: return "WaitForSingleObject(" + label + ", " + std::to_string(v[0]) + ")";
    case Op::CloseHandle: return "CloseHandle(" + label + ")";
    case Op::Sleep: return "Sleep(" + std::to_string(v[0]) + ")";
    case Op::AvSetMmThreadCharacteristicsW:
        return "AvSetMmThreadCharacteristicsW(" + label + ", index=" + std::to_string(v[0]) + ")";
    case Op::AvRevertMmThreadCharacteristics: return "AvRevertMmThreadCharacteristics(" + label + ")";
    case Op::Count: break;
    }
    return "?";
}

const char* HandleLabel(HANDLE handle)
{
    // Events are searched before tasks. Closed or reverted handles get their own labels, so misuse
    // shows in the call text.
    for (const auto& event : The().events) {
        if (event.get() == handle) return event->open ? "event" : "closed event";
    }
    for (const auto& task : The().tasks) {
        if (task.get() == handle) return task->registered ? "task" : "reverted task";
    }
    return handle == nullptr ? "null" : "unknown handle";
}

}  // namespace

// Blocks left from the previous run were allocated with malloc, so they are returned with
// std::free. Assigning a new State then destroys every object, event and task. The reserves must
// come after that assignment, because it replaces the vectors.
void Reset(Script script)
{
    State& state = The();
    for (void* block : state.taskMemory) std::free(block);
    state = State{};
    state.script = std::move(script);
    state.calls.reserve(kReservedCalls);
    state.rendered.reserve(kReservedRenderedBytes);
}

// The strings are built only here, after the run, so the recording itself never formats text.
std::vector<std::string> Calls()
{
    std::vector<std::string> texts;
    for (const CallRecord& call : The().calls) texts.push_back(Describe(call));
    return texts;
}

int CallCount(Op op) { return The().counts[static_cast<int>(op)]; }

// References are summed over every object created since Reset, so a single reference left on any
// of them shows as non-zero.
Ledger Held()
{
    const State& state = The();
    Ledger ledger{};
    for (const auto& object : state.objects) ledger.interfaceReferences += static_cast<long>(object->References());
    for (const auto& event : state.events) ledger.openEvents += event->open ? 1 : 0;
    for (const auto& task : state.tasks) ledger.registeredTasks += task->registered ? 1 : 0;
    ledger.taskMemoryBlocks = static_cast<int>(state.taskMemory.size());
    return ledger;
}

std::vector<std::string> Violations() { return The().violations; }

const std::vector<BYTE>& Rendered() { return The().rendered; }

// This is all zeros until some client has been activated, and reflects only that client's last
// successful Initialize.
WAVEFORMATEXTENSIBLE StreamFormat()
{
    WAVEFORMATEXTENSIBLE format;
    std::memset(&format, 0, sizeof format);
    if (The().lastClient != nullptr) format = The().lastClient->Format();
    return format;
}

// Lets tests hand a client straight to code that needs one, without the enumerator and endpoint.
// The creation is not recorded, and the caller owns the single reference.
IAudioClient* ActivateAudioClient()
{
    FakeAudioClient* client = Keep(std::make_unique<FakeAudioClient>());
    The().lastClient = client;
    return client;
}

}  // namespace fake

using fake::Op;
using fake::Record;

HRESULT WINAPI CoInitialize(LPVOID reserved)
{
    Record(Op::CoInitialize, reserved == nullptr ? "null" : "set");
    return fake::Perform(Op::CoInitialize, [] {
        // A second initialisation reports S_FALSE. The flag lives in the script, so Reset decides
        // whether COM starts out initialised.
        const bool already = fake::The().script.comInitialized;
        fake::The().script.comInitialized = true;
        return already ? S_FALSE : S_OK;
    });
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* object)
{
    Record(Op::CoCreateInstance, fake::GuidName(clsid), outer != nullptr ? 1 : 0, clsContext,
           IsEqualGUID(riid, IID_IMMDeviceEnumerator) ? 1 : 0);
    // The checks run in a fixed order: COM must be initialised first, then the class, then
    // aggregation, then the requested interface.
    return fake::Perform(Op::CoCreateInstance, [&]() -> HRESULT {
        if (!fake::The().script.comInitialized) return CO_E_NOTINITIALIZED;
        if (!IsEqualGUID(clsid, CLSID_MMDeviceEnumerator)) return REGDB_E_CLASSNOTREG;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        if (!IsEqualGUID(riid, IID_IMMDeviceEnumerator)) return E_NOINTERFACE;
        *object = static_cast<IMMDeviceEnumerator*>(fake::Keep(std::make_unique<fake::FakeEnumerator>()));
        return S_OK;
    });
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T size)
{
    Record(Op::CoTaskMemAlloc, nullptr, static_cast<std::int64_t>(size));
    void* block = nullptr;
    // The Perform result is dropped. A scripted failure shows only as a null block, because the
    // work that allocates never runs.
    fake::Perform(Op::CoTaskMemAlloc, [&]() -> HRESULT {
        block = std::malloc(size);
        fake::The().taskMemory.push_back(block);
        return S_OK;
    });
    return block;
}

void WINAPI CoTaskMemFree(LPVOID block)
{
    std::vector<void*>& blocks = fake::The().taskMemory;
    Record(Op::CoTaskMemFree, block == nullptr ? "null" : "block");
    // A null block is logged as "null" and otherwise ignored, which the exit tests rely on.
    if (block == nullptr) return;
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        if (*it == block) {
            blocks.erase(it);
            std::free(block);
            return;
        }
    }
    // A block that is not tracked is reported and left alone rather than freed.
    fake::Violation("CoTaskMemFree of a block the task allocator never handed out");
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    Record(Op::CreateEventW, nullptr, security != nullptr ? 1 : 0, manualReset, initialState, name != nullptr ? 1 : 0);
    HANDLE handle = nullptr;
    // A scripted failure skips the work, so a null handle is returned.
    fake::Perform(Op::CreateEventW, [&]() -> HRESULT {
        fake::The().events.push_back(std::make_unique<fake::FakeEvent>());
        handle = fake::The().events.back().get();
        return S_OK;
    });
    return handle;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    fake::State& state = fake::The();
    Record(Op::WaitForSingleObject, fake::HandleLabel(handle), milliseconds);
    const int waitNumber = ++state.waits;
    // The hook runs with the 1-based wait number before the handle is checked. For example, with
    // signalledWaits 3, waits 1 to 3 are signalled if the stream runs on this event, and wait 4
    // returns waitEnd.
    if (state.script.onWait != nullptr) state.script.onWait(waitNumber);
    const fake::FakeAudioClient* client = state.lastClient;
    // A wait on a closed or unknown handle is reported and fails, whatever the script says.
    if (!fake::IsOpenEvent(handle)) {
        fake::Violation("wait on a handle that is not an open event");
        return WAIT_FAILED;
    }
    // The device signals only the event it was given, and only while its stream runs.
    const bool signalled = client != nullptr && client->Running() && client->EventHandle() == handle &&
                           waitNumber <= state.script.signalledWaits;
    return signalled ? WAIT_OBJECT_0 : state.script.waitEnd;
}

BOOL WINAPI CloseHandle(HANDLE handle)
{
    Record(Op::CloseHandle, fake::HandleLabel(handle));
    for (const auto& event : fake::The().events) {
        // Only an open event can be closed. Task handles and events already closed are reported as
        // violations.
        if (event.get() == handle && event->open) {
            event->open = false;
            return TRUE;
        }
    }
    fake::Violation(std::string("CloseHandle of ") + fake::HandleLabel(handle));
    return FALSE;
}

// No time passes. The requested milliseconds are only recorded, so the tests can check the drain
// length.
void WINAPI Sleep(DWORD milliseconds) { Record(Op::Sleep, nullptr, milliseconds); }

HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex)
{
    const bool proAudio = taskName != nullptr && std::wcscmp(taskName, L"Pro Audio") == 0;
    // The logged index is the value passed in, or −1 when no index pointer is given.
    Record(Op::AvSetMmThreadCharacteristicsW, proAudio ? "Pro Audio" : "other task",
           taskIndex != nullptr ? std::int64_t{*taskIndex} : -1);
    HANDLE handle = nullptr;
    fake::Perform(Op::AvSetMmThreadCharacteristicsW, [&]() -> HRESULT {
        fake::The().tasks.push_back(std::make_unique<fake::FakeTask>());
        handle = fake::The().tasks.back().get();
        *taskIndex = 1;
        return S_OK;
    });
    return handle;
}

BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE avrtHandle)
{
    Record(Op::AvRevertMmThreadCharacteristics, fake::HandleLabel(avrtHandle));
    for (const auto& task : fake::The().tasks) {
        // A task can be reverted only once. A second revert or an unknown handle is reported.
        if (task.get() == avrtHandle && task->registered) {
            task->registered = false;
            return TRUE;
        }
    }
    fake::Violation(std::string("AvRevertMmThreadCharacteristics of ") + fake::HandleLabel(avrtHandle));
    return FALSE;
}
