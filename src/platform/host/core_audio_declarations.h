// Declarations of the Windows COM, Core Audio, scheduler and kernel operations that the
// tone player uses, for hosts without the Windows SDK. Names, integer widths, parameter
// order and structure layouts follow the platform, so the same tone-player source builds
// against these and against the real SDK headers. An implementation is linked separately:
// the scripted fake device in the tests, or an implementation over the host's audio stack.
#pragma once

#include <cstddef>
#include <cstdint>

// Methods and functions use the platform's calling conventions on Windows; here there is
// only one, so the macros are empty but keep the spelling that the SDK uses.
#define STDMETHODCALLTYPE
#define WINAPI

using HRESULT = std::int32_t;  // never `long`: that is 64-bit on this host
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using ULONG = std::uint32_t;
using BOOL = std::int32_t;
using SIZE_T = std::size_t;
using REFERENCE_TIME = std::int64_t;
using HANDLE = void*;
using LPVOID = void*;
using LPDWORD = DWORD*;
using WCHAR = wchar_t;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;

// BOOL is a plain 32-bit integer, so only these two values are named, and any nonzero result is
// still true to a C++ condition.
constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

// The field widths 4 + 2 + 2 + 8 add to 16 bytes with no padding, which the static_assert below
// holds the compiler to.
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCGUID = const GUID*;

// Two identifiers are equal only when Data1, Data2, Data3 and all eight Data4 bytes match. The
// first differing field ends the comparison.
inline bool IsEqualGUID(REFGUID a, REFGUID b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}
// Both operators forward to IsEqualGUID, so equality has one definition whichever spelling the
// caller uses.
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// ---- Result codes -------------------------------------------------------------------------

constexpr HRESULT MakeHresult(std::uint32_t bits) { return static_cast<HRESULT>(bits); }

// An HRESULT is a failure exactly when it is negative. S_OK (0) and S_FALSE (1) both succeed, so a
// caller that must tell them apart compares with S_OK.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
// Each code here has its top bit set, so after MakeHresult converts it to the signed type it is
// negative and FAILED reports it.
constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHresult(0x80004003u);
constexpr HRESULT E_FAIL = MakeHresult(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057u);
constexpr HRESULT E_NOTFOUND = MakeHresult(0x80070490u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHresult(0x800401F0u);

// The Core Audio client codes are also negative, so SUCCEEDED and FAILED treat them like the
// generic ones.
constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = MakeHresult(0x88890001u);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = MakeHresult(0x88890002u);
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = MakeHresult(0x88890004u);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = MakeHresult(0x88890005u);
constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = MakeHresult(0x88890006u);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = MakeHresult(0x88890007u);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = MakeHresult(0x88890008u);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = MakeHresult(0x88890009u);
constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = MakeHresult(0x8889000Au);
constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_ONLY = MakeHresult(0x88890012u);
constexpr HRESULT AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL = MakeHresult(0x88890013u);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = MakeHresult(0x88890014u);
constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED = MakeHresult(0x88890019u);
constexpr HRESULT AUDCLNT_E_INVALID_DEVICE_PERIOD = MakeHresult(0x88890020u);

// A plain Win32 error number, not a failure HRESULT.
constexpr HRESULT ERROR_TIMEOUT = 1460;

// ---- Kernel objects -------------------------------------------------------------------------

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// INFINITE and WAIT_FAILED share one bit pattern. The first is a timeout argument to
// WaitForSingleObject and the second is one of its results, so the two never meet in the same
// position.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
// WaitForSingleObject returns WAIT_OBJECT_0 when the handle is signalled and WAIT_TIMEOUT when the
// wait runs out first.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

extern "C" {
// C linkage lets the separately linked implementation be found by the plain, unmangled name.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES eventAttributes, BOOL manualReset, BOOL initialState,
                           LPCWSTR name);
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL WINAPI CloseHandle(HANDLE handle);
void WINAPI Sleep(DWORD milliseconds);

// The Linux implementation returns a null handle when the set call fails. The revert returns FALSE
// for a handle that was never given out or was already reverted.
HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex);
BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE avrtHandle);
}

// ---- Wave formats -------------------------------------------------------------------------

constexpr WORD WAVE_FORMAT_PCM = 1;
// WAVE_FORMAT_EXTENSIBLE marks a header followed by the extra WAVEFORMATEXTENSIBLE fields, whose
// length cbSize gives.
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
// The channel mask has one bit per speaker, so stereo is SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT
// = 0x3.
constexpr DWORD SPEAKER_FRONT_LEFT = 0x1;
constexpr DWORD SPEAKER_FRONT_RIGHT = 0x2;

// The platform packs these to single bytes: the header is 18 bytes, not 20.
#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    // nBlockAlign is the bytes per frame, channels times container bytes. ToPcmFormat refuses a
    // header where it or nAvgBytesPerSec disagrees with the other fields.
    WORD nBlockAlign;
    WORD wBitsPerSample;
    // cbSize counts the bytes after this 18-byte header: 22 for the extensible form, which is 40 -
    // 18.
    WORD cbSize;
};

struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    // Which member applies depends on the format. For integer PCM it is the valid bit count, which
    // may be less than wBitsPerSample, for example 24 valid bits in a 32-bit container.
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    // SubFormat names the sample encoding, and ToPcmFormat accepts only KSDATAFORMAT_SUBTYPE_PCM.
    GUID SubFormat;
};
#pragma pack(pop)

// These checks stop the build if packing changes. The cast from WAVEFORMATEX to
// WAVEFORMATEXTENSIBLE in ToPcmFormat relies on Samples starting at byte 18, right after the
// header.
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX layout");
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4, "WAVEFORMATEX layout");
static_assert(offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8, "WAVEFORMATEX layout");
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12, "WAVEFORMATEX layout");
static_assert(offsetof(WAVEFORMATEX, wBitsPerSample) == 14, "WAVEFORMATEX layout");
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16, "WAVEFORMATEX layout");
// The size is 18 + 2 + 4 + 16 = 40 bytes.
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE layout");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, Samples) == 18, "WAVEFORMATEXTENSIBLE layout");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20, "WAVEFORMATEXTENSIBLE layout");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24, "WAVEFORMATEXTENSIBLE layout");

// inline constexpr gives one definition across translation units without a source file of its own.
// The MinGW build instead defines this identifier by hand.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// ---- COM --------------------------------------------------------------------------------------

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
// CLSCTX_ALL combines the four contexts: 0x1 | 0x2 | 0x4 | 0x10 = 0x17.
constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Declaration order fixes the virtual table slots that an implementation fills, so methods keep
// the platform's order here. Inserting or moving one would shift every later slot.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    // AddRef and Release return the new reference count. Each interface obtained from
    // CoCreateInstance, Activate, GetDefaultAudioEndpoint or GetService owes one Release, as the
    // test's cleanup gives.
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
using LPUNKNOWN = IUnknown*;

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

extern "C" {
// Memory that Core Audio hands out, such as GetMixFormat's format or IsFormatSupported's closest
// match, is returned with CoTaskMemFree.
HRESULT WINAPI CoInitialize(LPVOID reserved);
HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* object);
LPVOID WINAPI CoTaskMemAlloc(SIZE_T size);
void WINAPI CoTaskMemFree(LPVOID block);
}

// ---- Core Audio -------------------------------------------------------------------------------

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
// The enumerators carry explicit values because they cross into a separately linked implementation
// as plain integers.
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

// With EVENTCALLBACK the client signals the handle given to SetEventHandle whenever a buffer is
// due. Start then fails with AUDCLNT_E_EVENTHANDLE_NOT_SET if no handle was set.
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
// The SILENT flag passed to ReleaseBuffer asks that the released frames be played as silence
// whatever the buffer holds.
constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;

// Interfaces that appear only in the signatures of methods the tone player never calls.
struct IMMDeviceCollection;
// Only pointers to these appear, so incomplete declarations are enough.
struct IMMNotificationClient;
struct IPropertyStore;
struct PROPVARIANT;

// Activate with IID_IAudioClient yields the audio client. The test passes null activation
// parameters.
struct IMMDevice : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD clsContext, PROPVARIANT* activationParams,
                                               void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** properties) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* state) = 0;
};

struct IMMDeviceEnumerator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD stateMask,
                                                         IMMDeviceCollection** devices) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                                              IMMDevice** endpoint) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
};

// REFERENCE_TIME counts 100-ns units. In exclusive event mode bufferDuration and periodicity are
// equal, and 500000 units is 50 ms, or 2400 frames at 48000 Hz.
struct IAudioClient : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                                 REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                                                 const WAVEFORMATEX* format, LPCGUID audioSessionGuid) = 0;
    // Counts are in frames, not bytes. Multiply by nBlockAlign for bytes: 2400 frames of 16-bit
    // stereo is 9600 bytes.
    virtual HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* bufferFrameCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* paddingFrameCount) = 0;
    // closestMatch may be null, as the test passes in exclusive mode.
    virtual HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                                                        WAVEFORMATEX** closestMatch) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** deviceFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                                      REFERENCE_TIME* minimumPeriod) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    // Call SetEventHandle after Initialize with the event flag and before Start.
    virtual HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) = 0;
};

// Each GetBuffer pairs with one ReleaseBuffer before the next GetBuffer. The released frame count
// may not exceed the number requested.
struct IAudioRenderClient : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 numFramesRequested, BYTE** data) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 numFramesWritten, DWORD flags) = 0;
};

inline constexpr CLSID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
inline constexpr IID IID_IMMDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr IID IID_IMMDevice = {
    0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
inline constexpr IID IID_IAudioClient = {
    0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
inline constexpr IID IID_IAudioRenderClient = {
    0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};
