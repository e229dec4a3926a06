// Store paths as Nix names them: a 20-byte hash part printed as 32 Nix base32
// characters, "-", and a validated name; and the names of derivation outputs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace quorveld::nix_proto {

inline constexpr std::string_view kStoreDir = "/nix/store";

namespace path {

// Why a text is not a store path or a store path name.
enum class Error {
  NotAStorePath,
  InvalidHashPart,
  EmptyName,
  NameTooLong,
  ForbiddenCharacter,
};

std::string_view message(Error error);

// Raises a Report with the error's message; lets result<T, path::Error>::value() throw.
[[noreturn]] void throw_exception_from_error(const Error& error,
                                             const boost::source_location& where);

}  // namespace path

inline constexpr std::size_t kStorePathHashBytes = 20;
inline constexpr std::size_t kStorePathHashChars = 32;
inline constexpr std::size_t kMaxStorePathNameLen = 211;

class StorePathHash {
 public:
  explicit StorePathHash(const std::array<std::uint8_t, kStorePathHashBytes>& bytes)
      : bytes_(bytes) {}
  const std::array<std::uint8_t, kStorePathHashBytes>& bytes() const { return bytes_; }
  // The 32 Nix base32 characters.
  std::string to_string() const;
  friend bool operator==(const StorePathHash&, const StorePathHash&) = default;

 private:
  std::array<std::uint8_t, kStorePathHashBytes> bytes_;
};

// 1 to 211 characters from A-Z a-z 0-9 + - . = ? _, not starting with ".".
class StorePathName {
 public:
  static boost::system::result<StorePathName, path::Error> make(std::string_view text);
  const std::string& str() const { return text_; }
  friend bool operator==(const StorePathName&, const StorePathName&) = default;

 private:
  explicit StorePathName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The rules a store path name and a derivation output name share.
boost::system::result<void, path::Error> check_store_path_name(std::string_view text);

class StorePath {
 public:
  StorePath(StorePathHash hash, StorePathName name)
      : hash_(std::move(hash)), name_(std::move(name)) {}
  // Parses "<32 base32 characters>-<name>"; there is deliberately no parser for a
  // full path.
  static boost::system::result<StorePath, path::Error> new_from_base_name(std::string_view text);

  const StorePathHash& hash() const { return hash_; }
  const StorePathName& name() const { return name_; }
  std::string base_name() const;
  // The store directory, "/" and the base name.
  std::string full_path(std::string_view store_dir = kStoreDir) const;
  friend bool operator==(const StorePath&, const StorePath&) = default;

 private:
  StorePathHash hash_;
  StorePathName name_;
};

// The name of one output of a derivation ("out", "dev", ...); same rules as a store
// path name.
class DerivationOutputName {
 public:
  static boost::system::result<DerivationOutputName, path::Error> make(std::string_view text);
  const std::string& str() const { return text_; }
  friend bool operator==(const DerivationOutputName&, const DerivationOutputName&) = default;
  friend auto operator<=>(const DerivationOutputName& a, const DerivationOutputName& b) {
    return a.text_ <=> b.text_;
  }

 private:
  explicit DerivationOutputName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The message a JSON reader gives for a refused output name.
std::string invalid_output_name_message(path::Error error);

// Debug forms for diagnostics.
std::string debug_string(const StorePathHash& hash);
std::string debug_string(const StorePathName& name);
std::string debug_string(const StorePath& path);
std::string debug_string(const DerivationOutputName& name);

}  // namespace quorveld::nix_proto
