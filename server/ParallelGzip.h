#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class WorkerPool;

// Input bytes per chunk. Measured on a generated 512 x 512 x 64 level
// (16 MiB, bench/GzipBench.cpp, Release, 8 cores): with every chunk primed
// with the 32 KiB before it the stream size hardly depends on the chunk size
// (64 KiB: +0.56 % against one stream, 128 KiB: +0.19 %, 256 KiB to 2 MiB:
// -0.02 to -0.05 %). The time does: the level's top half is air and
// compresses far faster than the rock below, so few large chunks leave
// threads idle at the end (2 MiB chunks on 8 threads: 89 ms), while many
// small ones add a compressor set-up each and lose ratio. 128 to 512 KiB is
// the flat bottom (8 threads: 29 to 35 ms; 4: 52 ms; 2: 103 ms); 256 KiB
// gives 64 chunks, enough to keep 8 threads evenly busy.
constexpr std::size_t kGzipChunkSize = 256 * 1024;

// Most threads worth compressing one image with, the calling thread included:
// the same measurement gives 2 threads 103 ms, 4 52 ms, 6 37 ms and 8 31 ms
// (one stream: 200 ms), so past 8 threads little is left to gain from 64
// chunks. On 2 cores (taskset -c 0,1) 2 threads take 114 ms against 219 ms
// for one stream, and 4 or 8 threads no longer than 2 (111 to 118 ms): more
// workers than cores cost nothing measurable.
constexpr unsigned kGzipMaxThreads = 8;

// The number of workers for a pool that compresses level images, for a
// machine with hardwareThreads hardware threads: one fewer than the threads
// worth using, at least 1. gzipCompressParallel makes its calling thread
// work too, so a server loop that waits for the image uses every core for
// it (2 cores: 1 worker and the loop), while a compression run from a task
// of the pool, off the loop, leaves the loop a core of its own.
// std::thread::hardware_concurrency() counts the machine's cores, not the
// ones an affinity mask leaves to the process.
unsigned gzipWorkerCount(unsigned hardwareThreads);

// The gzip stream (RFC 1952) of data: the fixed ten-byte header, one raw
// deflate stream at zlib's default level, the CRC-32 and the length modulo
// 2^32. Returns an empty array when data is empty or the compressor cannot
// be set up (logged as gzipCompressParallel does).
std::vector<uint8_t> gzipCompress(const std::vector<uint8_t>& data);

// The gzip stream (RFC 1952) of data[0, size): the same ten-byte header,
// CRC-32 and length modulo 2^32 as gzipCompress, around one raw deflate
// stream made of independently compressed chunks of chunkSize bytes (0
// counts as 1, more than 2^30 as 2^30), each at zlib's default level and
// primed with the 32 KiB of input before it; every chunk but the last ends
// on a byte boundary with an empty stored block. Any gzip reader restores
// exactly the input. The chunks are deflated and checksummed on the pool and
// on the calling thread (WorkerPool::runAll); returns once all are done.
//
// Returns an empty array when size is 0, and when a compressor cannot be
// set up, after logging "Failed to init raw deflate" at Logger::ERROR once,
// as gzipCompress does. data stays the caller's and must not change during
// the call. Throws std::bad_alloc when memory runs out, and
// std::runtime_error when deflate reports an error mid-stream, which a
// compressor set up here never does.
std::vector<uint8_t> gzipCompressParallel(const uint8_t* data, std::size_t size, WorkerPool& pool,
                                          std::size_t chunkSize = kGzipChunkSize);
