// The COM runtime as far as the tone player needs it: one creatable class, the device
// enumerator, and the task allocator.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "device_enumerator.h"
#include "platform/core_audio.h"

// A Windows console shows a program's output the moment it is written. A terminal here
// line-buffers it, and the tone player writes no line breaks, so nothing would show while
// the tone plays. COM is initialised before any output, which makes this the place to give
// a terminal the console's behaviour; files and pipes keep their full buffering.
//
// A write to a pipe whose reader has gone must fail as a write, as it does on Windows, and
// not end the process with a signal: the exit status stays the program's own.
HRESULT WINAPI CoInitialize(LPVOID)
{
    if (isatty(STDOUT_FILENO) == 1) std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::signal(SIGPIPE, SIG_IGN);
    return S_OK;
}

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
