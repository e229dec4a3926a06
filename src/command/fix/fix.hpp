// `quorveld fix`: the commands that correct Nix expressions; `hashes` is the only one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"

namespace quorveld::command::fix {

// The exit status of the chosen command, or a thrown Report.
boost::asio::awaitable<int> run(cli::FixCommand command);

}  // namespace quorveld::command::fix
