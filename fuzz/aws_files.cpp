// The AWS shared config and credentials files and STS's AssumeRoleWithWebIdentity answer.
// The INI reader takes any text: what it reads is written back as plain "[section]" and
// "key = value" lines that read to the same sections, with keys in lower case and nothing
// left around names and values. The STS answer ends in credentials or a Report.
#include <cctype>
#include <string>

#include "auth/aws_credentials.hpp"
#include "base/report.hpp"
#include "fuzz.hpp"

namespace {

bool trimmed(const std::string& text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return text.empty() || (!blank(text.front()) && !blank(text.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld::auth::aws;
  const std::string_view input = quorveld::fuzz::text(data, size);
  const IniSections sections = parse_ini(input);
  std::string written;
  for (const auto& [name, keys] : sections) {
    QV_FUZZ_CHECK(trimmed(name));
    QV_FUZZ_CHECK(name.find_first_of("]\n") == std::string::npos);
    written += "[" + name + "]\n";
    for (const auto& [key, value] : keys) {
      QV_FUZZ_CHECK(trimmed(key) && trimmed(value));
      for (char c : key) QV_FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
      written += key + " = " + value + "\n";
    }
  }
  QV_FUZZ_CHECK(parse_ini(written) == sections);
  try {
    (void)parse_assume_role_response(input);
  } catch (const quorveld::Report&) {
  }
  return 0;
}
