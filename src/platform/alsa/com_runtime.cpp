// The COM runtime as far as the tone player needs it: one creatable class, the device
// enumerator, and the task allocator.
#include <cstdlib>
#include <new>

#include "device_enumerator.h"
#include "platform/core_audio.h"

HRESULT WINAPI CoInitialize(LPVOID) { return S_OK; }

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD, REFIID riid, LPVOID* object)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(clsid, CLSID_MMDeviceEnumerator)) return REGDB_E_CLASSNOTREG;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    IMMDeviceEnumerator* enumerator = alsa_platform::CreateDeviceEnumerator();
    if (enumerator == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = enumerator->QueryInterface(riid, object);
    enumerator->Release();
    return hr;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T size) { return std::malloc(size); }

void WINAPI CoTaskMemFree(LPVOID block) { std::free(block); }
