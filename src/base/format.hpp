// fmt's formatting interface as this tree includes it: <fmt/format.h>, and the declaration
// that the shared fmt library already holds the routine every `fmt::format_to` ends in.
// Without it, each unit that writes into an fmt buffer or iterator compiles its own copy of
// all of fmt's number formatting: half the code of a small unit.
#pragma once

#include <fmt/format.h>

// fmt 10 declares it itself, with another signature. clang mangles this signature otherwise
// than g++, which built the library: clang's units keep their own copy.
#if !defined(FMT_HEADER_ONLY) && FMT_VERSION < 100000 && !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, string_view,
                                              basic_format_args<buffer_context<char>>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
