// MinGW-w64's headers only declare the Core Audio identifiers; with INITGUID defined first,
// this translation unit defines them. The PCM sub-format is declared in a way INITGUID does
// not reach, so it is defined by hand.
#include <initguid.h>

#include "platform/core_audio.h"

extern "C" const GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
