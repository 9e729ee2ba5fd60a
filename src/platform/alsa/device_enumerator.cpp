#include "device_enumerator.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <new>

#include "audio_client.h"
#include "com_object.h"

namespace alsa_platform {
namespace {

constexpr char kDefaultPcm[] = "default";

// alsa-lib reports configuration trouble on standard error; the platform reports it through
// its results instead.
void QuietErrorHandler(const char*, int, const char*, int, const char*, ...) {}

class Endpoint final : public ComObject<IMMDevice> {
public:
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualGUID(iid, IID_IAudioClient)) return E_NOINTERFACE;
        IAudioClient* client = CreateAudioClient(kDefaultPcm);
        if (client == nullptr) return E_OUTOFMEMORY;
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
};

// An endpoint exists when its PCM can be opened for playback, or when another program holds it.
bool DefaultPcmExists()
{
    snd_pcm_t* pcm = nullptr;
    const int error = snd_pcm_open(&pcm, kDefaultPcm, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (error == 0) snd_pcm_close(pcm);
    return error == 0 || error == -EBUSY;
}

class Enumerator final : public ComObject<IMMDeviceEnumerator> {
public:
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole, IMMDevice** endpoint) override
    {
        if (endpoint == nullptr) return E_POINTER;
        *endpoint = nullptr;
        if (dataFlow != eRender || !DefaultPcmExists()) return E_NOTFOUND;
        *endpoint = new (std::nothrow) Endpoint;
        return *endpoint != nullptr ? S_OK : E_OUTOFMEMORY;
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
