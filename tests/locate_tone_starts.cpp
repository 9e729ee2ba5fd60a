// Finds every stretch of sound in a recording of the sink (16-bit or 32-bit float stereo at
// 48 kHz, raw or in a WAV file) and tells, for each, which frame of the tone it starts with, found by content, and
// for how many frames it then follows the tone exactly:
//   locate_tone_starts s16|f32 RECORDING.raw
// prints one line per stretch:
//   at FRAME first TONE_FRAME lost LOST exact EXACT of LENGTH
// TONE_FRAME is the tone's frame at the stretch's first sound (see FirstToneFrame). The tone's
// frame 0 is silent, so a whole start begins with frame 1 (or 0) and LOST is 0; otherwise
// LOST is TONE_FRAME. EXACT counts the frames from the first on that follow the tone without
// a gap. A stretch that cannot be placed in the tone's first 30 s prints "first none lost -
// exact 0". Silence (a run of 10 ms of zeros) separates stretches.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "sine_tone_source.h"

namespace {

constexpr std::size_t kSilentRun = 480;
constexpr std::size_t kWindow = 2400;  // 2,400 consecutive frames are unique in the tone's first 30 s
constexpr UINT32 kReferenceFrames = 30 * 48000;

using Frame = std::int32_t;  // both channels of a 16-bit frame in one word

// Leaves a WAV file at the first byte of its samples; a raw file at its start.
void SkipWaveHeader(std::FILE* file)
{
    char riff[12];
    if (std::fread(riff, sizeof riff, 1, file) != 1 || std::memcmp(riff, "RIFF", 4) != 0) {
        std::rewind(file);
        return;
    }
    unsigned char chunk[8];
    while (std::fread(chunk, sizeof chunk, 1, file) == 1 && std::memcmp(chunk, "data", 4) != 0) {
        const long size = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | static_cast<long>(chunk[7]) << 24;
        std::fseek(file, size + (size & 1), SEEK_CUR);
    }
}

bool ReadRecording(const char* format, const char* path, std::vector<Frame>* frames)
{
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    const bool isFloat = std::strcmp(format, "f32") == 0;
    SkipWaveHeader(file);
    for (;;) {
        std::int16_t sample[2];
        if (isFloat) {
            float value[2];
            if (std::fread(value, sizeof value, 1, file) != 1) break;
            // A 16-bit sample reaches a float sink as sample / 32768, exactly. A frame holding
            // anything else is not one the program wrote: it becomes a frame whose channels
            // differ, which no frame of the tone has.
            for (int channel = 0; channel < 2; ++channel) {
                const float scaled = value[channel] * 32768.0f;
                const bool exact = scaled >= -32768.0f && scaled <= 32767.0f &&
                                   scaled == static_cast<float>(static_cast<int>(scaled));
                sample[channel] = exact ? static_cast<std::int16_t>(scaled) : std::int16_t{0};
                if (!exact) {
                    sample[0] = 1;
                    sample[1] = -1;
                    break;
                }
            }
        } else if (std::fread(sample, sizeof sample, 1, file) != 1) {
            break;
        }
        frames->push_back(static_cast<Frame>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(sample[0])) << 16 |
                                             static_cast<std::uint16_t>(sample[1])));
    }
    std::fclose(file);
    return true;
}

std::vector<Frame> Reference()
{
    SineToneSource source = {48000, 2, 16, 0};
    std::vector<std::int16_t> samples(std::size_t{kReferenceFrames} * 2);
    source.FillFrames(kReferenceFrames, reinterpret_cast<BYTE*>(samples.data()), nullptr);
    std::vector<Frame> frames(kReferenceFrames);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i] = static_cast<Frame>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(samples[2 * i])) << 16 |
                                       static_cast<std::uint16_t>(samples[2 * i + 1]));
    }
    return frames;
}

// The stretches of sound: [begin, end) pairs.
std::vector<std::pair<std::size_t, std::size_t>> Stretches(const std::vector<Frame>& frames)
{
    std::vector<std::pair<std::size_t, std::size_t>> stretches;
    std::size_t zeros = kSilentRun;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i] != 0) {
            if (zeros >= kSilentRun) begin = i;
            zeros = 0;
            continue;
        }
        if (++zeros == kSilentRun) stretches.emplace_back(begin, i + 1 - kSilentRun);
    }
    if (zeros < kSilentRun) stretches.emplace_back(begin, frames.size() - zeros);
    return stretches;
}

// The tone's frame at which a stretch starts: where its first 2,400 frames stand in the tone.
// When they are not the tone in one piece (a gap soon after the start), a stretch that begins
// as the tone begins is taken to start there; any other is placed by its next 2,400 frames.
std::optional<std::size_t> FirstToneFrame(const std::vector<Frame>& recording, std::size_t begin, std::size_t end,
                                          const std::vector<Frame>& reference)
{
    const auto windowAt = [&](std::size_t from) -> std::optional<std::size_t> {
        if (end - from < kWindow) return std::nullopt;
        const auto window = recording.begin() + static_cast<std::ptrdiff_t>(from);
        const auto found = std::search(reference.begin(), reference.end(), window, window + kWindow);
        if (found == reference.end()) return std::nullopt;
        return static_cast<std::size_t>(found - reference.begin());
    };
    if (const auto first = windowAt(begin)) return first;
    if (recording[begin] == reference[1]) return 1;
    const auto next = windowAt(begin + kWindow);
    if (next && *next >= kWindow) return *next - kWindow;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<Frame> recording;
    if (argc != 3 || !ReadRecording(argv[1], argv[2], &recording)) {
        std::fprintf(stderr, "usage: %s s16|f32 RECORDING.raw\n", argv[0]);
        return 2;
    }
    const std::vector<Frame> reference = Reference();
    for (const auto& [begin, end] : Stretches(recording)) {
        const std::optional<std::size_t> first = FirstToneFrame(recording, begin, end, reference);
        if (!first) {
            std::printf("at %zu first none lost - exact 0 of %zu\n", begin, end - begin);
            continue;
        }
        std::size_t exact = 0;
        while (begin + exact < end && *first + exact < reference.size() &&
               recording[begin + exact] == reference[*first + exact]) {
            ++exact;
        }
        std::printf("at %zu first %zu lost %zu exact %zu of %zu\n", begin, *first, *first <= 1 ? 0 : *first, exact,
                    end - begin);
    }
    return 0;
}
