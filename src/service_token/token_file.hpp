// The stored service token (/nix/var/quorvel/token), the notice that tells the configuration
// broker the token was written or removed, and the process-wide list of binary caches that
// the service assigned together with the token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "base/shared_slot.hpp"
#include "base/url.hpp"

namespace quorveld::service_token {

inline constexpr std::string_view kStateDirectory = "/nix/var/quorvel";

// /nix/var/quorvel/token
std::filesystem::path default_token_path();

// The stored token with Unicode white space trimmed from both ends, or nothing when the
// file does not exist. An empty or blank file gives an empty token. Any other failure
// (permissions, a directory in its place, bytes that are not UTF-8) throws a Report.
std::optional<SecretString> current_zephlar_token(
    const std::filesystem::path& token_path = default_token_path());

// Replaces the token file through its sibling token.tmp with the token exactly as given.
// The file gets the mode the umask gives a new file: the service manager's UMask decides
// whether users other than root may read it (the device-token commands read it as the
// invoking user).
void write_token_file(const std::filesystem::path& token_path, const SecretString& token);

// Removes the token file; an absent file is an error like any other.
void remove_token_file(const std::filesystem::path& token_path);

// Sent to the configuration broker after each change of the token file.
enum class AuthStatus : std::uint8_t {
  Authenticated,  // the token file was written
  Anonymous,      // the token file is being removed
};

// "Authenticated" or "Anonymous".
std::string_view debug_name(AuthStatus status) noexcept;

// A list replaced whole by its one writer and read as snapshots: a snapshot stays valid,
// and unchanged, however often the list is replaced.
class OverrideCaches {
 public:
  using List = std::vector<Url>;

  // The current list; the empty list until the first replacement.
  std::shared_ptr<const List> snapshot() const;
  void replace(List caches);

 private:
  SharedSlot<const List> list_;
};

// The binary caches assigned with the token by the last successful token refresh of this
// process. Commands outside the daemon only ever see the empty list.
extern OverrideCaches OVERRIDE_CACHES;

}  // namespace quorveld::service_token
