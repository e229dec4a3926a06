// A word that child processes wait for, one child at a time: a FIFO that the test holds open
// for reading and writing, so that a child's wait_command() opens it at once and then sleeps
// in its read until the word comes, instead of polling for a file. Should the test end
// without giving it, the FIFO's last writer goes with the test, and a waiting child reads
// the end of the file and goes on.
#pragma once

#include <filesystem>
#include <string>

namespace quorveld::testing {

class GoAhead {
 public:
  // Makes the FIFO at `path`; throws when it cannot.
  explicit GoAhead(std::filesystem::path path);
  ~GoAhead();
  GoAhead(const GoAhead&) = delete;
  GoAhead& operator=(const GoAhead&) = delete;

  // The shell command that waits for the word; it succeeds either way.
  std::string wait_command() const;
  // Gives the word for good: the child waiting now gets a line, and the FIFO's place goes to
  // an empty file, which the children that come later read to its end at once.
  void give() const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace quorveld::testing
