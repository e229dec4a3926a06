// `quorveld fix hashes`: takes the hash mismatches among the daemon's recent build events
// and finds (--json), rewrites (--auto-apply) or offers to rewrite (interactively) the
// bad hashes in a project's Nix, JSON and TOML files.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"
#include "command/fix/hashes/events.hpp"

namespace quorveld::command::fix::hashes {

struct Environment {
  std::string daemon_socket = std::string(default_daemon_socket);
};

// The exit status (0) or a thrown Report.
boost::asio::awaitable<int> fix_hashes(cli::FixHashes fix, Environment environment);

}  // namespace quorveld::command::fix::hashes
