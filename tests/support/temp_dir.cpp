/*
 * Gives tests a scratch directory that lives as long as its TempDir, and small helpers to read,
 * write, list and inspect files. Most helpers report failure by throwing, which ends the test at
 * the point of the fault; read_lines() returns an empty list instead.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quorveld::testing {

TempDir::TempDir() {
  // Short paths: Unix socket paths in tests must stay under 108 bytes.
  std::string templ = "/tmp/qvt.XXXXXX";
  // mkdtemp replaces the X's inside templ itself, so afterwards it holds the real name.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open leaves the stream failed, so this check covers it too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // A last line without a line feed still counts: "a\nb" and "a\nb\n" both give two lines.
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory iteration has no set order; sorting makes the result comparable.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

struct stat stat_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string() + ": " + std::strerror(errno));
  return st;
}

}  // namespace

ino_t inode_of(const std::filesystem::path& path) { return stat_of(path).st_ino; }

// The mask drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
mode_t mode_of(const std::filesystem::path& path) { return stat_of(path).st_mode & 07777; }

const char* to_string(SpecialFile kind) {
  return kind == SpecialFile::Fifo ? "a FIFO" : "a link to /dev/zero";
}

void make_special_file(const std::filesystem::path& path, SpecialFile kind) {
  // mkfifo and symlink creation both fail on an existing name; removing a missing one is no error.
  std::filesystem::remove(path);
  if (kind == SpecialFile::Fifo) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error(std::string("mkfifo: ") + std::strerror(errno));
  } else {
    std::filesystem::create_symlink("/dev/zero", path);
  }
}

}  // namespace quorveld::testing
