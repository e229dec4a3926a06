// The hidden `builder` command, which on Linux only refuses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"

namespace quorveld::command::builder {

// Throws the report "The Native Linux Builder is only supported on macOS"; the arguments
// are not read.
boost::asio::awaitable<void> run(cli::Builder args);

}  // namespace quorveld::command::builder
