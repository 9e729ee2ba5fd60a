// Produces SECONDS of the 48 kHz 16-bit stereo tone into memory, a 2400-frame buffer at a
// time, as the program does for the device. Prints a checksum so nothing is skipped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sine_tone_source.h"

int main(int argc, char** argv)
{
    const unsigned long seconds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 600;
    constexpr UINT32 kFrames = 2400;
    SineToneSource source = {48000, 2, 16, 0};
    std::vector<BYTE> buffer(kFrames * 4);
    std::uint32_t checksum = 0;
    for (unsigned long buffers = seconds * 48000 / kFrames; buffers > 0; --buffers) {
        source.FillFrames(kFrames, buffer.data(), nullptr);
        checksum = checksum * 31 + buffer[buffers % buffer.size()];
    }
    std::printf("%u\n", checksum);
    return 0;
}
