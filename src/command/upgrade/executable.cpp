/*
 * Downloads a new quorveld, judges from its header bytes whether it is an executable, and swaps it
 * in for the installed one. classify_object picks a format by magic number and hands the bytes to
 * that format's classifier, which checks the length before it reads a field.
 * upgrade_quorveld_in_span installs only what comes back as Executable, so a bad download ends
 * before install_executable touches the disk.
 */
#include "command/upgrade/executable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "base/write_all.hpp"
#include "command/upgrade/download.hpp"
#include "tracing/log.hpp"
#include "tracing/span_executor.hpp"

QV_LOG_TARGET("quorveld::command::upgrade");

namespace quorveld::command::upgrade {

namespace {

// Bytes 12 34 give 0x1234 when `big`, else 0x3412. Nothing is bounds-checked here: the caller must
// have shown that at + 2 fits. Going through unsigned char keeps a byte such as 0xfe from being
// sign-extended where char is signed.
std::uint32_t read_u16(std::string_view b, std::size_t at, bool big) {
  auto x = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return big ? (x(0) << 8) | x(1) : x(0) | (x(1) << 8);
}

std::uint32_t read_u32(std::string_view b, std::size_t at, bool big) {
  auto x = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return big ? (x(0) << 24) | (x(1) << 16) | (x(2) << 8) | x(3) : x(0) | (x(1) << 8) | (x(2) << 16) | (x(3) << 24);
}

Classified unrecognised(std::string why) { return {ObjectKind::Unrecognised, std::move(why)}; }
Classified judged(bool executable, std::string format) {
  return {executable ? ObjectKind::Executable : ObjectKind::NotExecutable, std::move(format)};
}

Classified classify_elf(std::string_view b) {
  if (b.size() < 6) return unrecognised("truncated ELF identification");
  unsigned char cls = static_cast<unsigned char>(b[4]), data = static_cast<unsigned char>(b[5]);
  if ((cls != 1 && cls != 2) || (data != 1 && data != 2)) return unrecognised("invalid ELF class or data encoding");
  // The header is 52 bytes in a 32-bit file and 64 in a 64-bit one; e_type is at offset 16 in
  // both.
  std::size_t header = cls == 1 ? 52 : 64;
  if (b.size() < header) return unrecognised("truncated ELF header");
  // e_type: 2 is an executable; 3 (shared object) includes position-independent executables.
  return judged(read_u16(b, 16, data == 2) == 2, "ELF");
}

Classified classify_macho(std::string_view b, bool big, bool wide) {
  if (b.size() < (wide ? 32u : 28u)) return unrecognised("truncated Mach-O header");
  return judged(read_u32(b, 12, big) == 2, "Mach-O");  // MH_EXECUTE
}

Classified classify_pe(std::string_view b) {
  if (b.size() < 0x40) return unrecognised("truncated DOS header");
  std::uint32_t pe = read_u32(b, 0x3c, false);
  // The offset comes from the file, so it is compared with the size before the subtraction, which
  // could otherwise wrap. The 24 bytes are the signature and the COFF header: with pe = 0x80 the
  // file needs at least 0x98 bytes, and the characteristics are read at 0x96.
  if (pe > b.size() || b.size() - pe < 24 || b.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return unrecognised("missing PE signature");
  std::uint32_t characteristics = read_u16(b, pe + 4 + 18, false);
  // 0x2000 marks a DLL and 0x1000 a system file; either makes the image NotExecutable.
  return judged((characteristics & 0x2000) == 0 && (characteristics & 0x1000) == 0, "PE");
}

}  // namespace

Classified classify_object(std::string_view b) {
  if (b.size() >= 4 && b.substr(0, 4) == "\x7f" "ELF") return classify_elf(b);
  if (b.size() >= 4) {
    // Read as big-endian whatever the file's own order, so the value reveals that order:
    // 0xfeedface means big-endian fields, its byte-swapped form 0xcefaedfe little-endian ones.
    std::uint32_t magic = read_u32(b, 0, true);
    switch (magic) {
      case 0xfeedface: return classify_macho(b, true, false);
      case 0xfeedfacf: return classify_macho(b, true, true);
      case 0xcefaedfe: return classify_macho(b, false, false);
      case 0xcffaedfe: return classify_macho(b, false, true);
      default: break;
    }
  }
  if (b.size() >= 2 && b.substr(0, 2) == "MZ") return classify_pe(b);
  if (b.size() >= 20) {
    std::uint32_t magic = read_u16(b, 0, true);
    if (magic == 0x01df || magic == 0x01f7) {
      if (magic == 0x01f7 && b.size() < 24) return unrecognised("truncated XCOFF header");
      return judged((read_u16(b, 18, true) & 0x0002) != 0, "XCOFF");  // F_EXEC
    }
    // A bare COFF object, recognised by its machine field; never an executable.
    std::uint32_t machine = read_u16(b, 0, false);
    if (machine == 0x014c || machine == 0x8664 || machine == 0x01c4 || machine == 0xaa64) return judged(false, "COFF");
  }
  return unrecognised("unknown file magic");
}

void install_executable(std::string_view bytes, const std::filesystem::path& bin_dir) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::filesystem::path temporary;
  int fd = -1;
  // O_EXCL makes a name that is already taken fail with EEXIST, which draws another name up to a
  // limit; other errors throw at once. The file lies in bin_dir so that the rename stays within
  // one filesystem.
  for (int tries = 0; fd < 0; ++tries) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += alphabet[random() % alphabet.size()];
    temporary = bin_dir / name;
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || tries > 100)) throw sys_error(errno, "creating {}", temporary.native());
  }
  // The error number is passed in by value before close and unlink run, since either may overwrite
  // errno.
  auto fail = [&](int error, std::string what) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return sys_error(error, "{} {}", what, temporary.native());
  };
  if (!write_all(fd, bytes)) throw fail(errno, "writing");
  // Set through fchmod because, unlike the mode given to open, it is not reduced by the umask.
  if (::fchmod(fd, 0555) != 0) throw fail(errno, "setting the mode of");
  // On disk before it replaces the executable: a crash leaves the old file or the new one.
  if (::fsync(fd) != 0) throw fail(errno, "syncing");
  std::filesystem::path target = bin_dir / "quorveld";
  // Only the directory entry changes, so a running quorveld keeps its old file; writing into that
  // file in place would fail with ETXTBSY.
  if (::rename(temporary.c_str(), target.c_str()) != 0) throw fail(errno, fmt::format("renaming over {}", target.native()));
  ::close(fd);
}

namespace {

boost::asio::awaitable<void> upgrade_quorveld_in_span(std::shared_ptr<http::HttpClient> http, Url url,
                                                      std::filesystem::path bin_dir,
                                                      std::function<void(std::string_view)> out) {
  out("Upgrading Quorveld...\n");
  std::string body = co_await download(std::move(http), std::move(url), "the quorveld executable");
  Classified classified = classify_object(body);
  if (classified.kind == ObjectKind::Unrecognised)
    QV_DEBUG("failed to parse object from response, assuming it's not an executable",
             field("e", fmt::format("UnrecognisedFormat({})", debug_quoted(classified.format))));
  // An HTML page (Unrecognised) and a position-independent executable with e_type 3
  // (NotExecutable) both end here.
  if (classified.kind != ObjectKind::Executable)
    throw report("The new quorveld binary is invalid.\nPlease report this to Quorvelhaus:\n{}", contact_url);
  install_executable(body, bin_dir);
}

}  // namespace

boost::asio::awaitable<void> upgrade_quorveld(std::shared_ptr<http::HttpClient> http, Url url,
                                              std::filesystem::path bin_dir, std::function<void(std::string_view)> out) {
  co_await tracing::instrumented(
      upgrade_quorveld_in_span(std::move(http), std::move(url), std::move(bin_dir), std::move(out)),
      QV_SPAN(tracing::Level::Info, "upgrade_quorveld"));
}

}  // namespace quorveld::command::upgrade
