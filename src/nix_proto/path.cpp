/*
 * Parses, checks and prints store paths and the names in them. Text becomes a value through the
 * make functions and new_from_base_name, which return a path::Error instead of throwing;
 * StorePathName and DerivationOutputName share one name check. A base name is a base32 hash of
 * fixed length, a dash and a name, and base_name puts the same parts together again.
 */
#include "nix_proto/path.hpp"

#include <algorithm>

#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "nix_proto/base32.hpp"
#include "nix_proto/debug.hpp"

namespace quorveld::nix_proto {

namespace path {

std::string_view message(Error error) {
  switch (error) {
    case Error::NotAStorePath: return "path is not a store path";
    case Error::InvalidHashPart: return "hash part of store path is invalid";
    case Error::EmptyName: return "store path name is empty";
    // The number is spelled out, so it has to be kept in step with kMaxStorePathNameLen, which
    // decides the check.
    case Error::NameTooLong: return "store path name is longer than 211 characters";
    case Error::ForbiddenCharacter: return "store path name contains forbidden character";
  }
  // Reached only by a value outside the enumerators. Without a default case, a compiler can warn
  // when a new enumerator is not handled.
  return "invalid store path";
}

// Boost.System finds this function through the namespace of Error when value() is called on a
// result holding an error, so it has to stay in that namespace.
void throw_exception_from_error(const Error& error, const boost::source_location&) {
  throw report("{}", message(error));
}

}  // namespace path

std::string StorePathHash::to_string() const {
  std::string text(kStorePathHashChars, '\0');
  base32::encode_into(bytes_, text);
  return text;
}

namespace {

bool allowed_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '-' || c == '.' || c == '=' || c == '?' || c == '_';
}

}  // namespace

boost::system::result<void, path::Error> check_store_path_name(std::string_view text) {
  // Comes first because front() below needs a character to look at. The order also decides which
  // error is reported when several apply.
  if (text.empty()) return path::Error::EmptyName;
  if (text.size() > kMaxStorePathNameLen) return path::Error::NameTooLong;
  if (!std::all_of(text.begin(), text.end(), allowed_name_char)) {
    return path::Error::ForbiddenCharacter;
  }
  // "." and ".." would name the store directory itself or its parent.
  if (text.front() == '.') return path::Error::ForbiddenCharacter;
  return {};
}

boost::system::result<StorePathName, path::Error> StorePathName::make(std::string_view text) {
  if (auto ok = check_store_path_name(text); !ok) return ok.error();
  return StorePathName(std::string(text));
}

boost::system::result<StorePath, path::Error> StorePath::new_from_base_name(
    std::string_view text) {
  // The length test guards the index after it. A hash and dash with nothing behind them pass here
  // and fail later as EmptyName.
  if (text.size() <= kStorePathHashChars || text[kStorePathHashChars] != '-') {
    return path::Error::NotAStorePath;
  }
  auto bytes = base32::decode(text.substr(0, kStorePathHashChars));
  // The size is checked before the copy, since more bytes than the array holds would be written
  // past its end.
  if (!bytes || bytes->size() != kStorePathHashBytes) return path::Error::InvalidHashPart;
  std::array<std::uint8_t, kStorePathHashBytes> hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  auto name = StorePathName::make(text.substr(kStorePathHashChars + 1));
  if (!name) return name.error();
  return StorePath(StorePathHash(hash), std::move(*name));
}

std::string StorePath::base_name() const {
  std::string out;
  out.reserve(kStorePathHashChars + 1 + name_.str().size());
  // encode_into fills characters that already exist, so the string is first sized to the hash
  // alone; the room reserved above then takes the dash and name.
  out.resize(kStorePathHashChars);
  base32::encode_into(hash_.bytes(), out);
  out += '-';
  out += name_.str();
  return out;
}

std::string StorePath::full_path(std::string_view store_dir) const {
  std::string out(store_dir);
  // The slash is added unconditionally, so store_dir should come without one at its end.
  out += '/';
  out += base_name();
  return out;
}

boost::system::result<DerivationOutputName, path::Error> DerivationOutputName::make(
    std::string_view text) {
  if (auto ok = check_store_path_name(text); !ok) return ok.error();
  return DerivationOutputName(std::string(text));
}

std::string invalid_output_name_message(path::Error error) {
  return fmt::format("Not a valid derivation output identifier: {}", path::message(error));
}

std::string debug_string(const StorePathHash& hash) {
  return fmt::format("StorePathHash({})", debug_bytes(hash.bytes()));
}

std::string debug_string(const StorePathName& name) {
  return fmt::format("StorePathName({})", debug_quoted(name.str()));
}

std::string debug_string(const StorePath& path) {
  return fmt::format("StorePath {{ hash: {}, name: {} }}", debug_string(path.hash()),
                     debug_string(path.name()));
}

std::string debug_string(const DerivationOutputName& name) {
  return fmt::format("DerivationOutputName({})", debug_quoted(name.str()));
}

}  // namespace quorveld::nix_proto
