#include <iostream>

#include "exclusive_stream.h"
#include "platform/core_audio.h"
#include "sine_tone_source.h"

// Plays the tone until the device stops or fails, then reports how playback ended as the
// result code's 32-bit pattern in hexadecimal. The exit status is 0 whatever the result:
// only the printed code tells success from failure.
int main()
{
    CoInitialize(nullptr);  // a failure here shows in the device calls that follow
    SineToneSource source = {};
    const HRESULT result = PlayExclusiveStream(&source);
    std::cout << "PlayExclusiveStream() returned " << std::hex << result;
    return 0;
}
