// The quorveld executable step of `upgrade`: the download must be an executable object file
// (ELF, Mach-O, PE or XCOFF of the executable kind) before it replaces the installed one
// through a temporary file and one rename.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/url.hpp"
#include "http_client/http_client.hpp"

namespace quorveld::command::upgrade {

inline constexpr std::string_view default_bin_dir = "/usr/local/bin";
inline constexpr std::string_view contact_url = "https://quorvelhaus.com/contact";

enum class ObjectKind {
  Unrecognised,   // not an object file at all (text, HTML, an archive, nothing)
  Executable,     // an executable of a recognised format
  NotExecutable,  // a recognised object of another kind (shared object, PIE, DLL, core…)
};

struct Classified {
  ObjectKind kind = ObjectKind::Unrecognised;
  std::string format;  // "ELF", "Mach-O", "PE", "XCOFF", "COFF"; or why unrecognised
};

// No check of the processor, operating system or version.
Classified classify_object(std::string_view bytes);

// Writes `bytes` as bin_dir/quorveld with mode 0555: a ".tmp" file beside it made
// exclusively, written, synced and renamed over the target. On failure the temporary file
// is removed and the old executable stays.
void install_executable(std::string_view bytes, const std::filesystem::path& bin_dir);

// Downloads `url` (https only), checks it and installs it into `bin_dir`.
boost::asio::awaitable<void> upgrade_quorveld(std::shared_ptr<http::HttpClient> http, Url url,
                                              std::filesystem::path bin_dir, std::function<void(std::string_view)> out);

}  // namespace quorveld::command::upgrade
