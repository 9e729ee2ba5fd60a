/*
 * Checks ChooseExclusiveFormat against the fake platform: the candidates are offered in a fixed
 * order, and the first accepted one is handed back as a 40-byte task-memory copy. Each Negotiation
 * scripts which shapes the fake client accepts and which replies it gives. It also records how
 * many queries should appear, which candidate's bytes the copy must hold, and the result. The
 * single test replays every negotiation on a fresh fake. It compares the recorded calls, checks
 * the copy and frees it. It then checks that no task memory, client reference or misuse was left
 * behind.
 */
#include "exclusive_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"

namespace {

using fake::FormatShape;
using fake::Op;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The four candidates byte for byte as the platform lays them out: tag, channels, rate,
// bytes per second, block align, bits, cbSize, valid bits, channel mask, PCM sub-format.
std::vector<BYTE> CandidateBytes(BYTE avgBytes0, BYTE avgBytes1, BYTE avgBytes2, BYTE blockAlign, BYTE bits,
                                 BYTE validBits)
{
    // Only the bytes-per-second, block-align, bits and valid-bits positions come from the
    // arguments. All other bytes are shared by the four candidates, and a handed-back copy must
    // match all 40 bytes.
    return {0xFE, 0xFF, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, avgBytes0, avgBytes1, avgBytes2, 0x00, blockAlign, 0x00,
            bits, 0x00, 0x16, 0x00, validBits, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
}
// These are indexed by Negotiation::accepted. The fourth entry differs from the third only in its
// valid bits, 24 in a 32-bit container.
const std::vector<BYTE> kCandidateBytes[] = {
    CandidateBytes(0x00, 0xEE, 0x02, 4, 16, 16),  // 192000 bytes/s
    CandidateBytes(0x00, 0x65, 0x04, 6, 24, 24),  // 288000
    CandidateBytes(0x00, 0xDC, 0x05, 8, 32, 32),  // 384000
    CandidateBytes(0x00, 0xDC, 0x05, 8, 32, 24),
};

// These are the expected IsFormatSupported records, in the same order as kCandidateBytes. A
// negotiation that makes n queries expects exactly the first n of them.
const std::string kQueries[] = {
    "IsFormatSupported(exclusive, 16/16, closest=null)",
    "IsFormatSupported(exclusive, 24/24, closest=null)",
    "IsFormatSupported(exclusive, 32/32, closest=null)",
    "IsFormatSupported(exclusive, 32/24, closest=null)",
};

struct Negotiation {
    const char* name;
    fake::Script script;
    int queries;    // how many candidates were offered
    int accepted;   // index of the candidate handed back, -1 for none
    HRESULT result;
};

// Occurrence numbers in Result count IsFormatSupported calls from 1 within one run. Accept with an
// empty list makes every well-formed candidate fall through to the script's rejection code.
std::vector<Negotiation> Negotiations()
{
    using Shapes = std::vector<FormatShape>;
    fake::Script only24In32;
    only24In32.Accept(Shapes{{32, 24}});
    fake::Script onlyPacked24;
    onlyPacked24.Accept(Shapes{{24, 24}});
    fake::Script onlyS32RejectingWithSFalse;
    onlyS32RejectingWithSFalse.Accept(Shapes{{32, 32}}).formatRejection = S_FALSE;
    fake::Script firstAnsweredSFalse;
    // The first query does its normal work, but its success is replaced by S_FALSE. The chooser
    // must treat that as a refusal and go on to the 24/24 candidate.
    firstAnsweredSFalse.Result(Op::IsFormatSupported, S_FALSE, 1);
    fake::Script nothing;
    nothing.Accept(Shapes{});
    fake::Script nothingWithMixedReplies;
    nothingWithMixedReplies.Accept(Shapes{})
        .Result(Op::IsFormatSupported, S_FALSE, 2)
        .Result(Op::IsFormatSupported, E_INVALIDARG, 3);
    fake::Script noTaskMemory;
    noTaskMemory.Result(Op::CoTaskMemAlloc, E_OUTOFMEMORY);

    // The call list expects CoTaskMemAlloc(40) exactly when the result is not E_FAIL. That covers
    // every accepted case and also the out-of-memory case, where the allocation is attempted but
    // yields no block.
    return {
        {"everything accepted", fake::Script{}, 1, 0, S_OK},
        {"only 24 valid bits in 32", only24In32, 4, 3, S_OK},
        {"only packed 24-bit", onlyPacked24, 2, 1, S_OK},
        {"S_FALSE is a rejection", onlyS32RejectingWithSFalse, 3, 2, S_OK},
        {"S_FALSE for an otherwise accepted format", firstAnsweredSFalse, 2, 1, S_OK},
        {"nothing accepted", nothing, 4, -1, E_FAIL},
        {"nothing accepted, assorted replies", nothingWithMixedReplies, 4, -1, E_FAIL},
        {"no task memory for the copy", noTaskMemory, 1, -1, E_OUTOFMEMORY},
    };
}

TEST(ChooseExclusiveFormat, OffersTheCandidatesInOrderAndHandsBackACopyOfTheFirstAccepted)
{
    for (const Negotiation& n : Negotiations()) {
        SCOPED_TRACE(n.name);
        fake::Reset(n.script);
        IAudioClient* client = fake::ActivateAudioClient();
        // This address of a local is only compared and never dereferenced. It proves that a
        // failing call leaves the out-parameter as it was.
        WAVEFORMATEX* const untouched = reinterpret_cast<WAVEFORMATEX*>(&client);  // any non-null marker
        WAVEFORMATEX* format = untouched;

        EXPECT_EQ(ChooseExclusiveFormat(client, &format), n.result);

        std::vector<std::string> expectedCalls(kQueries, kQueries + n.queries);
        if (n.result != E_FAIL) expectedCalls.push_back("CoTaskMemAlloc(40)");
        EXPECT_THAT(fake::Calls(), ElementsAreArray(expectedCalls));
        if (n.accepted >= 0) {
            ASSERT_NE(format, untouched);
            const BYTE* bytes = reinterpret_cast<const BYTE*>(format);
            EXPECT_THAT(std::vector<BYTE>(bytes, bytes + 40), ElementsAreArray(kCandidateBytes[n.accepted]));
            // The copy is the only task-memory block the chooser leaves behind. The test then
            // frees it with the fake CoTaskMemFree so that the ledger returns to zero.
            EXPECT_EQ(fake::Held().taskMemoryBlocks, 1);
            CoTaskMemFree(format);
        } else {
            EXPECT_EQ(format, untouched);
        }
        EXPECT_EQ(fake::Held().taskMemoryBlocks, 0);
        // The fake client starts with one reference, which belongs to the test. A result of 0 here
        // means ChooseExclusiveFormat released everything it took.
        EXPECT_EQ(client->Release(), 0u) << "the client gained or lost a reference";
        EXPECT_THAT(fake::Violations(), IsEmpty());
    }
}

}  // namespace
