// Reference counting and interface lookup shared by this platform's COM objects.
#pragma once

#include <atomic>

#include "platform/core_audio.h"

namespace alsa_platform {

// Base for a COM object with one interface: the derived class names that interface's IID through
// InterfaceId, and a new object starts with the one reference its creator holds.
template <class Interface>
class ComObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, InterfaceId())) {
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
        // The count returned comes from the decrement itself, so it stays valid after the object
        // has deleted itself at zero.
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~ComObject() = default;
    virtual const IID& InterfaceId() const = 0;

private:
    std::atomic<ULONG> references_{1};
};

}  // namespace alsa_platform
