// Writes gzipCompressParallel's stream of a file, or of a generated level,
// to a file, for readers outside this program to check:
//   parallel_gzip_file compress IN OUT CHUNK_SIZE
//   parallel_gzip_file level RAW_OUT GZIP_OUT
// The level mode writes the level's blocks too, compressed with the default
// chunk size. Exits 0 on success, 1 with a line on standard error otherwise.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "GzipTestSupport.h"
#include "bench/GeneratedLevel.h"
#include "server/ParallelGzip.h"
#include "server/WorkerPool.h"

namespace {

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    WorkerPool pool(gzipWorkerCount(std::thread::hardware_concurrency()));
    if (mode == "compress" && argc == 5) {
        std::ifstream in(argv[2], std::ios::binary);
        const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::vector<uint8_t> stream = gzipCompressParallel(data.data(), data.size(), pool, std::stoul(argv[4]));
        if (in && writeFile(argv[3], stream)) return 0;
    } else if (mode == "level" && argc == 4) {
        const std::vector<uint8_t>& level = generatedLevel();
        if (writeFile(argv[2], level) && writeFile(argv[3], gzipCompressParallel(level.data(), level.size(), pool)))
            return 0;
    } else {
        std::fputs("usage: parallel_gzip_file compress IN OUT CHUNK_SIZE | level RAW_OUT GZIP_OUT\n", stderr);
        return 1;
    }
    std::fputs("parallel_gzip_file: cannot read or write a file\n", stderr);
    return 1;
}
