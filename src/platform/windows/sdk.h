// The Windows SDK headers the tone player needs, in the order they depend on each other.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <mmreg.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <avrt.h>
