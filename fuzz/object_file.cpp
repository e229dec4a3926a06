// The object file check of `upgrade` on a downloaded executable: any bytes end in one of
// the three kinds, an object file of a named format or an unrecognised one with its reason.
#include <string>

#include "command/upgrade/executable.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorveld::command::upgrade;
  const std::string_view input = quorveld::fuzz::text(data, size);
  const Classified c = classify_object(input);
  QV_FUZZ_CHECK(!c.format.empty());
  if (c.kind != ObjectKind::Unrecognised)
    QV_FUZZ_CHECK(c.format == "ELF" || c.format == "Mach-O" || c.format == "PE" || c.format == "XCOFF" ||
                  c.format == "COFF");
  if (size < 2) QV_FUZZ_CHECK(c.kind == ObjectKind::Unrecognised);
  return 0;
}
