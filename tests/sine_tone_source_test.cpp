#include "sine_tone_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;

constexpr BYTE kPoison = 0xCD;

SineToneSource Source(UINT32 bitsPerSample, UINT32 channelCount = 1, UINT64 frameIndex = 0)
{
    return SineToneSource{48000, channelCount, bitsPerSample, frameIndex};
}

// Fills frameCount frames into a poisoned buffer with room to spare, so overruns show.
std::vector<BYTE> Fill(SineToneSource& source, UINT32 frameCount, DWORD* flags = nullptr)
{
    const size_t bytes = size_t{frameCount} * source.channelCount * (source.bitsPerSample / 8);
    std::vector<BYTE> buffer(bytes + 16, kPoison);
    EXPECT_EQ(source.FillFrames(frameCount, buffer.data(), flags), S_OK);
    EXPECT_THAT(std::vector<BYTE>(buffer.begin() + static_cast<long>(bytes), buffer.end()), Each(kPoison))
        << "wrote past " << bytes << " bytes";
    buffer.resize(bytes);
    return buffer;
}

std::vector<BYTE> FrameBytes(const std::vector<BYTE>& buffer, size_t frame, size_t bytesPerFrame)
{
    return {buffer.begin() + static_cast<long>(frame * bytesPerFrame),
            buffer.begin() + static_cast<long>((frame + 1) * bytesPerFrame)};
}

struct KnownSample {
    UINT32 bitsPerSample;
    size_t frame;
    std::vector<BYTE> bytes;
};

// Values worked out by hand from the tone's definition: frame 24 is a quarter period (the
// crest), 72 the trough, 96 a whole period at 48 kHz.
const KnownSample kKnownSamples[] = {
    {16, 0, {0x00, 0x00}},
    {16, 1, {0x5F, 0x08}},  // 2143
    {16, 24, {0xFF, 0x7F}},
    {16, 48, {0x00, 0x00}},
    {16, 72, {0x01, 0x80}},  // -32767: never the most negative code
    {16, 96, {0x00, 0x00}},
    {16, 97, {0x5F, 0x08}},
    {24, 0, {0x00, 0x00, 0x00}},
    {24, 1, {0x21, 0x5F, 0x08}},  // 548641
    {24, 24, {0xFF, 0xFF, 0x7F}},
    {24, 48, {0x00, 0x00, 0x00}},
    {24, 72, {0x01, 0x00, 0x80}},
    {24, 96, {0x00, 0x00, 0x00}},
    {24, 97, {0x21, 0x5F, 0x08}},
    {32, 0, {0x00, 0x00, 0x00, 0x00}},
    {32, 1, {0x36, 0x21, 0x5F, 0x08}},  // 140452150
    {32, 24, {0xFF, 0xFF, 0xFF, 0x7F}},
    {32, 48, {0x00, 0x00, 0x00, 0x00}},
    {32, 72, {0x01, 0x00, 0x00, 0x80}},
    {32, 96, {0x00, 0x00, 0x00, 0x00}},
    {32, 97, {0x36, 0x21, 0x5F, 0x08}},
    // The phase is n * 1000 * pi / rate, in that order: the scaled sine is then
    // 1073741823.5000026 and rounds up. Computed as n * (1000 * pi) / rate, the phase is one
    // unit lower in its last place, the sample 1073741823.4999895, and the bytes FF FF FF 3F.
    {32, 584, {0x00, 0x00, 0x00, 0x40}},
};

TEST(SineToneSource, WritesTheKnownSamplesOfAFreshToneAtEveryWidth)
{
    for (const KnownSample& known : kKnownSamples) {
        SineToneSource source = Source(known.bitsPerSample);
        const std::vector<BYTE> buffer = Fill(source, 585);
        EXPECT_THAT(FrameBytes(buffer, known.frame, known.bitsPerSample / 8), ElementsAreArray(known.bytes))
            << known.bitsPerSample << "-bit frame " << known.frame;
    }
}

TEST(SineToneSource, GivesEveryChannelOfAFrameTheSameSample)
{
    for (UINT32 bits : {16u, 24u, 32u}) {
        SineToneSource mono = Source(bits);
        const std::vector<BYTE> reference = Fill(mono, 100);
        for (UINT32 channels : {2u, 3u, 8u}) {
            SineToneSource source = Source(bits, channels);
            const std::vector<BYTE> buffer = Fill(source, 100);
            const size_t bytesPerSample = bits / 8;
            for (size_t frame = 0; frame < 100; ++frame) {
                const std::vector<BYTE> sample = FrameBytes(reference, frame, bytesPerSample);
                for (UINT32 channel = 0; channel < channels; ++channel) {
                    ASSERT_EQ(FrameBytes(buffer, frame * channels + channel, bytesPerSample), sample)
                        << bits << "-bit, " << channels << " channels, frame " << frame << ", channel " << channel;
                }
            }
        }
    }
}

TEST(SineToneSource, StereoCrestIsFourBytes)
{
    SineToneSource source = Source(16, 2);
    const std::vector<BYTE> buffer = Fill(source, 25);
    EXPECT_THAT(FrameBytes(buffer, 24, 4), ElementsAreArray({0xFF, 0x7F, 0xFF, 0x7F}));
}

TEST(SineToneSource, SplitCallsContinueTheWaveformWithoutASeam)
{
    for (UINT32 bits : {16u, 24u, 32u}) {
        SineToneSource whole = Source(bits, 2);
        const std::vector<BYTE> expected = Fill(whole, 30);

        SineToneSource split = Source(bits, 2);
        std::vector<BYTE> joined = Fill(split, 10);
        const std::vector<BYTE> second = Fill(split, 20);
        joined.insert(joined.end(), second.begin(), second.end());

        EXPECT_EQ(joined, expected) << bits << "-bit";
        EXPECT_EQ(split.frameIndex, 30u);
    }
}

TEST(SineToneSource, ZeroFramesWriteNothingButStillReportTheFlags)
{
    SineToneSource source = Source(16, 2, 7);
    DWORD flags = AUDCLNT_BUFFERFLAGS_SILENT;
    EXPECT_TRUE(Fill(source, 0, &flags).empty());
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(source.frameIndex, 7u);
}

TEST(SineToneSource, ReportsSoundForEveryBuffer)
{
    SineToneSource source = Source(24, 2);
    for (int call = 0; call < 3; ++call) {
        DWORD flags = AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        Fill(source, 480, &flags);
        EXPECT_EQ(flags, 0u);
    }
    Fill(source, 480, nullptr);  // a null flags pointer is accepted
    EXPECT_EQ(source.frameIndex, 4u * 480u);
}

TEST(SineToneSource, WidthsWithoutAToneWriteZeroBytesOfTheirSize)
{
    struct Case {
        UINT32 bitsPerSample;
        size_t bytesPerSample;
    };
    for (const Case& c : {Case{20, 2}, Case{8, 1}, Case{4, 0}, Case{0, 0}, Case{31, 3}}) {
        SineToneSource source = Source(c.bitsPerSample, 2, 5);
        const std::vector<BYTE> buffer = Fill(source, 10);
        EXPECT_EQ(buffer.size(), 10 * 2 * c.bytesPerSample) << c.bitsPerSample << " bits";
        EXPECT_THAT(buffer, Each(0)) << c.bitsPerSample << " bits";
        EXPECT_EQ(source.frameIndex, 15u) << c.bitsPerSample << " bits";
    }
}

TEST(SineToneSource, NoChannelsWriteNothingAndStillAdvance)
{
    SineToneSource source = Source(16, 0);
    EXPECT_TRUE(Fill(source, 10).empty());
    EXPECT_EQ(source.frameIndex, 10u);
}

// Hours into a run the frame counter has long passed 2^32; a counter that wrapped there
// would be 64 frames off the period (2^32 mod 96 = 64) and land on another part of the wave.
TEST(SineToneSource, KeepsThePhaseFarBeyondThirtyTwoBitsOfFrames)
{
    const UINT64 start = UINT64{96} << 26;  // a whole number of periods, about 37 hours at 48 kHz
    ASSERT_GT(start, UINT64{1} << 32);
    SineToneSource source = Source(16, 1, start);
    const std::vector<BYTE> buffer = Fill(source, 97);
    EXPECT_THAT(FrameBytes(buffer, 0, 2), ElementsAreArray({0x00, 0x00}));
    EXPECT_THAT(FrameBytes(buffer, 24, 2), ElementsAreArray({0xFF, 0x7F}));
    EXPECT_THAT(FrameBytes(buffer, 48, 2), ElementsAreArray({0x00, 0x00}));
    EXPECT_THAT(FrameBytes(buffer, 72, 2), ElementsAreArray({0x01, 0x80}));
    EXPECT_EQ(source.frameIndex, start + 97);
}

}  // namespace
