#include "server/ParallelGzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/Logger.h"
#include "server/WorkerPool.h"

namespace {

// Deflate's window: a chunk's matches may reach this far back into the
// chunks before it.
constexpr std::size_t kWindowSize = 32768;

struct Chunk {
    std::vector<uint8_t> deflated;  // raw deflate, ending byte-aligned
    uLong crc = 0;                  // CRC-32 of the chunk's input alone
    bool compressed = false;        // false: the compressor could not be set up
};

void appendLittleEndian32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Deflates data[start, start + length) into chunk.deflated, primed with the
// window of input before start so that matches cross the chunk border as
// they would in one stream. A chunk that is not the last ends with a sync
// flush: an empty stored block, so the next chunk's bits start on a byte
// boundary and the streams can simply be joined. Returns false when the
// compressor cannot be set up; throws std::runtime_error on an error of
// deflate itself, which a stream set up this way never reports.
bool deflateChunk(const uint8_t* data, std::size_t start, std::size_t length, bool last, Chunk& chunk) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    struct Ender {
        z_stream* stream;
        ~Ender() { deflateEnd(stream); }
    } ender{&stream};

    const std::size_t window = std::min(start, kWindowSize);
    if (window > 0 && deflateSetDictionary(&stream, data + start - window, static_cast<uInt>(window)) != Z_OK)
        return false;

    stream.next_in = const_cast<Bytef*>(data + start);
    stream.avail_in = static_cast<uInt>(length);
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    std::array<uint8_t, 32768> area;
    for (;;) {
        stream.next_out = area.data();
        stream.avail_out = static_cast<uInt>(area.size());
        const int status = deflate(&stream, flush);
        chunk.deflated.insert(chunk.deflated.end(), area.data(), area.data() + (area.size() - stream.avail_out));
        // The final block is written, or the flush is complete: deflate left
        // room in the area (and says Z_BUF_ERROR when the call before had
        // already finished the flush but filled the area exactly).
        const bool done = last ? status == Z_STREAM_END
                               : (status == Z_OK || status == Z_BUF_ERROR) && stream.avail_out > 0;
        if (done) break;
        if (status != Z_OK) throw std::runtime_error(std::string("deflate: ") + zError(status));
    }
    return true;
}

// One gzip member: the fixed header (deflate, no flags, no time, Unix), the
// chunks' deflate streams joined, the CRC-32 and the length modulo 2^32.
std::vector<uint8_t> gzipMember(const std::vector<Chunk>& chunks, uLong crc, std::size_t size) {
    std::size_t deflatedSize = 0;
    for (const Chunk& chunk : chunks) deflatedSize += chunk.deflated.size();
    std::vector<uint8_t> result = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
    result.reserve(result.size() + deflatedSize + 8);
    for (const Chunk& chunk : chunks) result.insert(result.end(), chunk.deflated.begin(), chunk.deflated.end());
    appendLittleEndian32(result, static_cast<uint32_t>(crc));
    appendLittleEndian32(result, static_cast<uint32_t>(size));
    return result;
}

}  // namespace

std::vector<uint8_t> gzipCompress(const std::vector<uint8_t>& data) {
    if (data.empty()) return {};
    // Callers' arrays hold fewer than 2^31 bytes (a level's cell count is a
    // signed 32-bit number), so one chunk takes it all.
    std::vector<Chunk> whole(1);
    if (!deflateChunk(data.data(), 0, data.size(), true, whole[0])) {
        Logger::log(Logger::ERROR, "Failed to init raw deflate");
        return {};
    }
    return gzipMember(whole, crc32_z(0, data.data(), data.size()), data.size());
}

unsigned gzipWorkerCount(unsigned hardwareThreads) {
    return std::clamp(hardwareThreads, 2u, kGzipMaxThreads) - 1;
}

std::vector<uint8_t> gzipCompressParallel(const uint8_t* data, std::size_t size, WorkerPool& pool,
                                          std::size_t chunkSize) {
    if (size == 0) return {};
    // Chunks of at most 2^30 bytes keep every length within zlib's uInt and
    // z_off_t.
    chunkSize = std::clamp<std::size_t>(chunkSize, 1, std::size_t{1} << 30);
    const std::size_t count = (size - 1) / chunkSize + 1;

    std::vector<Chunk> chunks(count);
    std::vector<std::function<void()>> tasks;
    tasks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        tasks.emplace_back([&, i] {
            const std::size_t start = i * chunkSize;
            const std::size_t length = std::min(chunkSize, size - start);
            chunks[i].compressed = deflateChunk(data, start, length, i + 1 == count, chunks[i]);
            if (chunks[i].compressed) chunks[i].crc = crc32_z(0, data + start, length);
        });
    }
    pool.runAll(tasks);

    uLong crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!chunks[i].compressed) {
            Logger::log(Logger::ERROR, "Failed to init raw deflate");
            return {};
        }
        const std::size_t length = std::min(chunkSize, size - i * chunkSize);
        crc = crc32_combine(crc, chunks[i].crc, static_cast<z_off_t>(length));
    }
    return gzipMember(chunks, crc, size);
}
