// Writes the first FRAMES frames of the tone to FILE, or to standard output, as the program
// renders them into a stream of CHANNELS channels of BITS bits: the reference for captured
// audio. A file is written as bytes on every system; a Windows standard output would not be.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sine_tone_source.h"

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s FRAMES CHANNELS BITS [FILE]\n", argv[0]);
        return 2;
    }
    const auto frames = static_cast<UINT32>(std::strtoul(argv[1], nullptr, 10));
    SineToneSource source = {48000, static_cast<UINT32>(std::strtoul(argv[2], nullptr, 10)),
                             static_cast<UINT32>(std::strtoul(argv[3], nullptr, 10)), 0};
    std::vector<BYTE> bytes(size_t{frames} * source.channelCount * (source.bitsPerSample / 8));
    source.FillFrames(frames, bytes.data(), nullptr);
    std::FILE* output = argc == 5 ? std::fopen(argv[4], "wb") : stdout;
    if (output == nullptr) return 1;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), output) == bytes.size();
    return std::fclose(output) == 0 && written ? 0 : 1;
}
