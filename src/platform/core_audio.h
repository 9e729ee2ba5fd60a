// The tone player's only window on the operating system: COM, Core Audio, the multimedia
// class scheduler and kernel events. On Windows this is the SDK itself; elsewhere it is our
// own declarations of the same names, implemented by whatever the program is linked with.
#pragma once

#if defined(_WIN32)
#include "platform/windows/sdk.h"
#else
#include "platform/host/core_audio_declarations.h"
#endif
