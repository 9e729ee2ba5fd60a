// Counts glitches in a recording of the tone (raw 16-bit stereo): the 500 Hz tone at 48 kHz
// repeats exactly every 96 frames, so a gap, a dropped or repeated stretch or any other
// discontinuity shows as a frame that differs from the one a period before. Adjacent
// differing frames count as one glitch. Silence before the tone starts and after it ends
// is not counted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RECORDING.raw\n", argv[0]);
        return 2;
    }
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) return 2;
    std::vector<std::int16_t> samples;
    std::int16_t pair[2];
    while (std::fread(pair, sizeof pair, 1, file) == 1) {
        samples.push_back(pair[0]);
        samples.push_back(pair[1]);
    }
    std::fclose(file);
    const size_t frames = samples.size() / 2;
    constexpr size_t kPeriod = 96;

    size_t first = 0;
    while (first < frames && samples[2 * first] == 0 && samples[2 * first + 1] == 0) ++first;
    size_t last = frames;
    while (last > first && samples[2 * (last - 1)] == 0 && samples[2 * (last - 1) + 1] == 0) --last;
    // Leading and trailing zero runs may cut into the tone's own zero crossings; stay a
    // period clear of both ends.
    first += kPeriod;
    last = last > kPeriod ? last - kPeriod : 0;

    size_t glitches = 0;
    bool inGlitch = false;
    for (size_t frame = first + kPeriod; frame < last; ++frame) {
        bool differs = false;
        for (size_t channel = 0; channel < 2; ++channel) {
            const int now = samples[2 * frame + channel];
            const int before = samples[2 * (frame - kPeriod) + channel];
            differs = differs || std::abs(now - before) > 1;
        }
        if (differs && !inGlitch) ++glitches;
        inGlitch = differs;
    }
    const double seconds = last > first ? static_cast<double>(last - first) / 48000.0 : 0.0;
    std::printf("tone %.3f s, glitches %zu\n", seconds, glitches);
    return 0;
}
