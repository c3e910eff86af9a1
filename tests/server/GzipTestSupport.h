#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>


namespace gziptest {

// Inflates a whole gzip stream with zlib's own gzip reader, which checks the
// header, the CRC-32 and the length in the trailer. Returns false when the
// reader refuses the stream or it does not end exactly at the trailer.
inline bool gunzip(const std::vector<uint8_t>& stream, std::vector<uint8_t>* out) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    std::vector<uint8_t> area(65536);
    int status;
    do {
        z.next_out = area.data();
        z.avail_out = static_cast<uInt>(area.size());
        status = inflate(&z, Z_NO_FLUSH);
        out->insert(out->end(), area.data(), area.data() + (area.size() - z.avail_out));
    } while (status == Z_OK);
    const bool whole = status == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

inline std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The little-endian word that starts fromEnd bytes before the stream's end.
inline uint32_t trailerWord(const std::vector<uint8_t>& stream, size_t fromEnd) {
    const size_t at = stream.size() - fromEnd;
    return stream[at] | stream[at + 1] << 8 | stream[at + 2] << 16 | static_cast<uint32_t>(stream[at + 3]) << 24;
}

}  // namespace gziptest
