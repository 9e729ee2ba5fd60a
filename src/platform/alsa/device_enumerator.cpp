#include "device_enumerator.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "audio_client.h"
#include "com_object.h"
#include "pcm_device.h"

namespace alsa_platform {
namespace {

constexpr char kDefaultPcm[] = "default";

// alsa-lib reports configuration trouble on standard error; the platform reports it through
// its results instead.
void QuietErrorHandler(const char*, int, const char*, int, const char*, ...) {}

// The PCM that showed the endpoint exists stays open for the first audio client: opening a
// sound server's PCM means connecting to the server, which costs a noticeable part of the
// program's start.
class Endpoint final : public ComObject<IMMDevice> {
public:
    explicit Endpoint(snd_pcm_t* openedPcm) : openedPcm_(openedPcm) {}
    ~Endpoint() override
    {
        if (openedPcm_ != nullptr) snd_pcm_close(openedPcm_);
    }

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualGUID(iid, IID_IAudioClient)) return E_NOINTERFACE;
        snd_pcm_t* const pcm = openedPcm_.exchange(nullptr);
        IAudioClient* client = CreateAudioClient(kDefaultPcm, pcm);
        if (client == nullptr) {
            if (pcm != nullptr) snd_pcm_close(pcm);
            return E_OUTOFMEMORY;
        }
        *object = client;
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

private:
    const IID& InterfaceId() const override { return IID_IMMDevice; }
    std::atomic<snd_pcm_t*> openedPcm_;
};

// An endpoint exists when its PCM can be opened for playback (then *pcm holds it), or when
// another program holds it (then *pcm is null).
bool DefaultPcmExists(snd_pcm_t** pcm)
{
    const int error = OpenPcmForPlayback(pcm, kDefaultPcm);
    if (error != 0) *pcm = nullptr;
    return error == 0 || error == -EBUSY;
}

class Enumerator final : public ComObject<IMMDeviceEnumerator> {
public:
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole, IMMDevice** endpoint) override
    {
        if (endpoint == nullptr) return E_POINTER;
        *endpoint = nullptr;
        snd_pcm_t* pcm = nullptr;
        if (dataFlow != eRender || !DefaultPcmExists(&pcm)) return E_NOTFOUND;
        *endpoint = new (std::nothrow) Endpoint(pcm);
        if (*endpoint != nullptr) return S_OK;
        if (pcm != nullptr) snd_pcm_close(pcm);
        return E_OUTOFMEMORY;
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

private:
    const IID& InterfaceId() const override { return IID_IMMDeviceEnumerator; }
};

}  // namespace

IMMDeviceEnumerator* CreateDeviceEnumerator()
{
    snd_lib_error_set_handler(QuietErrorHandler);
    return new (std::nothrow) Enumerator;
}

}  // namespace alsa_platform
