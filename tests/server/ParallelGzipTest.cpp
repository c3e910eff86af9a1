#include "server/ParallelGzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "DeflateInitHook.h"
#include "GzipTestSupport.h"
#include "bench/GeneratedLevel.h"
#include "server/WorkerPool.h"
#include "tests/common/LogCapture.h"
#include "world/Random.h"

namespace {

using gziptest::bytesOf;
using gziptest::gunzip;
using gziptest::initsUntilFailure;
using gziptest::trailerWord;
using Bytes = std::vector<uint8_t>;

const Bytes kHeader = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};

// A random motif repeated with a few flipped bits: most of it compresses to
// matches one motif back, which cross every chunk border.
Bytes patterned(size_t size, size_t motifSize = 5000) {
    Random random(7);
    Bytes motif(motifSize);
    for (uint8_t& b : motif) b = static_cast<uint8_t>(random.nextInt(256));
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = motif[i % motif.size()] ^ (random.nextInt(64) == 0 ? 1 : 0);
    return out;
}

Bytes noise(size_t size) {
    Random random(99);
    Bytes out(size);
    for (uint8_t& b : out) b = static_cast<uint8_t>(random.nextInt(256));
    return out;
}

class ParallelGzipTest : public testing::Test {
protected:
    // Fewer workers than chunks in most cases, so every thread runs several.
    WorkerPool pool{3};
};

// What every stream must be: the fixed header, the input when inflated by
// zlib's gzip reader (which checks the CRC-32 and the length), and the
// CRC-32 and length in the trailer.
void expectGzipOf(const Bytes& stream, const Bytes& data) {
    ASSERT_GE(stream.size(), 18u);
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 10), kHeader);
    Bytes restored;
    EXPECT_TRUE(gunzip(stream, &restored));
    EXPECT_TRUE(restored == data) << "restored " << restored.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(trailerWord(stream, 8), static_cast<uint32_t>(crc32_z(0, data.data(), data.size())));
    EXPECT_EQ(trailerWord(stream, 4), static_cast<uint32_t>(data.size()));
}

TEST_F(ParallelGzipTest, EmptyInputGivesEmptyOutputNotABareHeader) {
    EXPECT_TRUE(gzipCompressParallel(nullptr, 0, pool).empty());
}

TEST_F(ParallelGzipTest, AbcHasTheFixedHeaderAndItsChecksumAndLength) {
    const Bytes abc = bytesOf("abc");
    const Bytes stream = gzipCompressParallel(abc.data(), abc.size(), pool);
    const Bytes trailer = {0xC2, 0x41, 0x24, 0x35, 0x03, 0x00, 0x00, 0x00};
    ASSERT_GE(stream.size(), 18u);
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 10), kHeader);
    EXPECT_EQ(Bytes(stream.end() - 8, stream.end()), trailer);
}

TEST_F(ParallelGzipTest, EveryChunkingInflatesToTheInput) {
    constexpr size_t kChunk = kGzipChunkSize;
    static const struct {
        const char* name;
        Bytes data;
        size_t chunkSize;
    } cases[] = {
        {"one byte", {0x42}, kChunk},
        {"smaller than one chunk", patterned(kChunk - 1), kChunk},
        {"exactly one chunk", patterned(kChunk), kChunk},
        {"one chunk and one byte", patterned(kChunk + 1), kChunk},
        {"exactly two chunks", patterned(2 * kChunk), kChunk},
        {"three chunks and a ragged tail", patterned(3 * kChunk + 12345), kChunk},
        // Stored blocks: each chunk needs many rounds of the output area.
        {"noise over two chunks and a tail", noise(2 * kChunk + 777), kChunk},
        {"chunks smaller than the window", patterned(100000), 1000},
        {"one-byte chunks", patterned(3000), 1},
        {"chunk size 0 counts as 1", bytesOf("hello"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = gzipCompressParallel(c.data.data(), c.data.size(), pool, c.chunkSize);
        expectGzipOf(stream, c.data);
        // One chunk is one compressor with the same settings as the single
        // stream, so the bytes are the same.
        if (c.data.size() <= c.chunkSize) {
            EXPECT_TRUE(stream == gzipCompress(c.data));
        }
    }
}

TEST_F(ParallelGzipTest, ChunksSmallerThanTheRepeatsStillFindThemBehindTheBorder) {
    // The motif is longer than a chunk: only the window before each chunk
    // holds its earlier copy.
    const Bytes data = patterned(200000, 20000);
    const size_t parallel = gzipCompressParallel(data.data(), data.size(), pool, 16384).size();
    const size_t single = gzipCompress(data).size();
    EXPECT_LE(parallel, single + single / 20) << "parallel " << parallel << " bytes, one stream " << single;
}

TEST_F(ParallelGzipTest, GeneratedLevelInflatesExactlyAndStaysWithinFivePercentOfOneStream) {
    const Bytes& level = generatedLevel();
    WorkerPool serverPool(gzipWorkerCount(8));
    const Bytes stream = gzipCompressParallel(level.data(), level.size(), serverPool);
    expectGzipOf(stream, level);
    const Bytes single = gzipCompress(level);
    EXPECT_LE(stream.size(), single.size() + single.size() / 20)
        << "parallel " << stream.size() << " bytes, one stream " << single.size();
}

TEST_F(ParallelGzipTest, AFailedSetUpIsLoggedOnceAndGivesAnEmptyResult) {
    const Bytes data = patterned(5 * 1000 + 1);
    static const struct {
        const char* name;
        int failingInit;
    } cases[] = {{"the first of six set-ups", 1}, {"the third", 3}, {"the sixth", 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        initsUntilFailure = c.failingInit;
        const logtest::LogCapture log;
        const Bytes stream = gzipCompressParallel(data.data(), data.size(), pool, 1000);
        const std::string logged = log.text();
        initsUntilFailure = -1;
        EXPECT_TRUE(stream.empty());
        EXPECT_EQ(logged, "[ERROR] Failed to init raw deflate\n");
    }
    // The pool and the compressor are fine afterwards.
    expectGzipOf(gzipCompressParallel(data.data(), data.size(), pool, 1000), data);
}

TEST(GzipWorkerCountTest, LeavesOneThreadOfTheUsefulOnesToTheCaller) {
    static const struct {
        unsigned hardwareThreads, workers;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {8, 7}, {kGzipMaxThreads + 8, kGzipMaxThreads - 1}};
    for (const auto& c : cases) EXPECT_EQ(gzipWorkerCount(c.hardwareThreads), c.workers) << c.hardwareThreads;
}

}  // namespace
