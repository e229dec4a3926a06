// Compression of whole buffers: gzip (one RFC 1952 member with a bare header) and zstd.
// Decompression takes a size limit so that a small hostile input cannot fill memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorveld {

// level 0-9. The header carries no name, no comment and modification time 0.
std::string gzip_compress(std::string_view data, int level = 6);
// Throws a Report on corrupt input, trailing data or output beyond max_size.
std::string gzip_decompress(std::string_view data, std::size_t max_size);

// level 0 selects zstd's default level.
std::string zstd_compress(std::string_view data, int level = 0);
std::string zstd_decompress(std::string_view data, std::size_t max_size);

}  // namespace quorveld
