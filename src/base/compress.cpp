/*
 * Compresses and expands whole buffers in memory with zlib and zstd. Compression sizes the output
 * from the library's worst-case bound, runs in one call and then cuts the string to the bytes
 * written. Decompression loops through a 16 KiB stack buffer and checks the size limit before
 * appending each piece. The library contexts are plain C state, so an error path must release its
 * context before it throws.
 */
#include "base/compress.hpp"

#include <zlib.h>
#include <zstd.h>

#include <limits>

#include "base/report.hpp"

namespace quorveld {
namespace {

// zlib counts in 32 bits.
void check_zlib_size(std::string_view data) {
  // avail_in is a uInt, and the cast to it would cut a larger size, so both gzip functions call
  // this before they set up a stream.
  if (data.size() > std::numeric_limits<uInt>::max())
    throw report("gzip: input of {} bytes is too large", data.size());
}

// zlib declares next_in without const in its default build. Input is only read through it.
Bytef* in_ptr(std::string_view data) {
  return reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
}

}  // namespace

std::string gzip_compress(std::string_view data, int level) {
  if (level < 0 || level > 9) throw report("gzip level {} out of range 0-9", level);
  check_zlib_size(data);
  z_stream z{};
  // 15 + 16: a window of 32 KiB with a gzip wrapper; zlib writes a bare header (no name,
  // no comment, modification time 0).
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw report("gzip: cannot set up the compressor");
  std::string out;
  // With room for the worst case, a single deflate call with Z_FINISH can reach Z_STREAM_END, and
  // any other result counts as failure.
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = in_ptr(data);
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const auto written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw report("gzip: compression failed ({})", rc);
  out.resize(written);
  return out;
}

std::string gzip_decompress(std::string_view data, std::size_t max_size) {
  check_zlib_size(data);
  z_stream z{};
  // Adding 16 to the window bits accepts the gzip wrapper only; zlib-wrapped and raw deflate data
  // are refused.
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw report("gzip: cannot set up the decompressor");
  std::string out;
  z.next_in = in_ptr(data);
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  char buffer[16384];
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    // Each round offers an empty output buffer, so Z_BUF_ERROR means that the input ran out before
    // the end of the stream. Empty input ends this way too.
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      const std::string why = z.msg               ? z.msg
                              : rc == Z_BUF_ERROR ? "truncated input"
                                                  : "corrupt input";
      inflateEnd(&z);
      throw report("gzip: {}", why);
    }
    const std::size_t n = sizeof buffer - z.avail_out;
    // Output of exactly max_size bytes still passes.
    if (out.size() + n > max_size) {
      inflateEnd(&z);
      throw report("gzip: decompressed data exceeds the limit of {} bytes", max_size);
    }
    out.append(buffer, n);
  }
  // inflate stops after one gzip member, so a second member joined to the first counts as trailing
  // data.
  const std::size_t left = z.avail_in;
  inflateEnd(&z);
  if (left != 0) throw report("gzip: {} bytes of trailing data after the stream", left);
  return out;
}

std::string zstd_compress(std::string_view data, int level) {
  std::string out;
  out.resize(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(),
                                      level == 0 ? ZSTD_CLEVEL_DEFAULT : level);
  // The return value is either a size or an error code, so it must be tested before it is used as
  // a length.
  if (ZSTD_isError(n)) throw report("zstd: {}", ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::string zstd_decompress(std::string_view data, std::size_t max_size) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (ctx == nullptr) throw report("zstd: cannot set up the decompressor");
  std::string out;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  char buffer[16384];
  // Starting with a value other than 0 makes empty input enter the loop and be reported as
  // truncated, not returned as an empty result.
  std::size_t rc = 1;
  // rc is 0 once a frame is fully decoded and flushed. Input left after that is read as another
  // frame, so joined frames yield joined output, unlike in gzip_decompress.
  while (in.pos < in.size || rc != 0) {
    ZSTD_outBuffer o{buffer, sizeof buffer, 0};
    const std::size_t before = in.pos;
    rc = ZSTD_decompressStream(ctx, &o, &in);
    if (ZSTD_isError(rc)) {
      const std::string why = ZSTD_getErrorName(rc);
      ZSTD_freeDCtx(ctx);
      throw report("zstd: {}", why);
    }
    if (out.size() + o.pos > max_size) {
      ZSTD_freeDCtx(ctx);
      throw report("zstd: decompressed data exceeds the limit of {} bytes", max_size);
    }
    out.append(buffer, o.pos);
    // Used-up input alone does not prove truncation, since the context may still hold output to
    // flush. Only a call that neither reads nor writes shows that the frame cannot be finished.
    if (rc != 0 && in.pos == in.size && before == in.pos && o.pos == 0) {
      ZSTD_freeDCtx(ctx);
      throw report("zstd: truncated input");
    }
  }
  ZSTD_freeDCtx(ctx);
  return out;
}

}  // namespace quorveld
