// Reading a matched subcommand into the alternative of a variant that names it. Each
// alternative carries its command-line `name`, so the name is written once and both the
// definition and the reading use it.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "cli/model.hpp"

namespace quorveld::cli::detail {

// One alternative's arguments from its matches; an alternative with arguments has a
// specialisation of its own.
template <class C>
C read_command(const Matches&) {
  static_assert(std::is_empty_v<C>, "a command with arguments reads them in a read_command of its own");
  return C{};
}

// The alternative of `Choice` that the subcommand matched below `m` names.
template <class Choice, std::size_t I = 0>
Choice read_choice(const Matches& m) {
  if constexpr (I == std::variant_size_v<Choice>) {
    throw report("unknown subcommand {}", debug_quoted(m.subcommand_name));
  } else {
    using C = std::variant_alternative_t<I, Choice>;
    if (m.subcommand_name == C::name) return read_command<C>(*m.subcommand);
    return read_choice<Choice, I + 1>(m);
  }
}

}  // namespace quorveld::cli::detail
