/*
 * Reads, replaces and removes the stored token, and publishes the process-wide list of binary
 * caches. The file functions keep no state between calls; a missing file is an ordinary answer
 * when reading but an error when removing. The list is swapped whole, so readers keep the version
 * they got.
 */
#include "service_token/token_file.hpp"

#include <cerrno>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/report.hpp"
#include "base/utf8.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::auth");

namespace quorveld::service_token {

std::filesystem::path default_token_path() {
  return std::filesystem::path(kStateDirectory) / "token";
}

std::optional<SecretString> current_zephlar_token(const std::filesystem::path& token_path) {
  auto span = QV_INFO_SPAN("current_zephlar_token");
  std::optional<std::string> raw = read_file_if_exists(token_path);
  if (!raw) return std::nullopt;
  SecretString text(std::move(*raw));
  // A short token moved out of the inline buffer leaves its bytes there.
  secret_wipe(*raw);
  if (!is_valid_utf8(text.expose()))
    throw report("the token file {} does not hold UTF-8 text", token_path.native());
  // A file holding "abc\n" gives "abc"; one holding only "\n" gives an empty token, not nullopt.
  return SecretString(std::string(trim_unicode_whitespace(text.expose())));
}

void write_token_file(const std::filesystem::path& token_path, const SecretString& token) {
  replace_file(token_path, token.expose(),
               ReplaceOptions{.sibling = sibling_with_extension(token_path, "tmp"),
                              .mode = std::nullopt,
                              .sync = true});
}

void remove_token_file(const std::filesystem::path& token_path) {
  std::error_code ec;
  if (!std::filesystem::remove(token_path, ec)) {
    // remove() returns false with `ec` clear when there was nothing to delete, so ENOENT supplies
    // the cause for the thrown error.
    int err = ec ? ec.value() : ENOENT;
    throw sys_error(err, "removing the token file {}", token_path.native());
  }
}

std::string_view debug_name(AuthStatus status) noexcept {
  switch (status) {
    case AuthStatus::Authenticated:
      return "Authenticated";
    case AuthStatus::Anonymous:
      return "Anonymous";
  }
  return "Unknown";
}

std::shared_ptr<const OverrideCaches::List> OverrideCaches::snapshot() const {
  static const auto empty = std::make_shared<const List>();
  auto list = list_.load();
  // The slot can be null before the first replace(); callers then get the shared empty list and
  // need no null check.
  return list ? list : empty;
}

void OverrideCaches::replace(List caches) {
  list_.store(std::make_shared<const List>(std::move(caches)));
}

OverrideCaches OVERRIDE_CACHES;

}  // namespace quorveld::service_token
