// TestHome: a throw-away account home for tests, with a tree outside it that hostile links
// point at. Needs root (the homes belong to a uid that exists nowhere else).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::fsops::testing {

class TestHome {
 public:
  // Any uid no account or test of this host uses; its gid is the same number.
  static uint32_t ThrowAwayUID() { return 3'900'000U + static_cast<uint32_t>(::getpid() % 90'000); }

  TestHome() : uid_(ThrowAwayUID()) {
    // The account must be able to walk to its own home.
    ::chmod(tmp_.path().c_str(), 0755);
    home_ = tmp_.Join("u" + std::to_string(uid_));
    outside_ = tmp_.Join("outside");
    std::filesystem::create_directory(home_);
    ::chown(home_.c_str(), uid_, uid_);
    ::chmod(home_.c_str(), 0750);
    // Outside, a tree the account owns: only the beneath rule keeps it out.
    std::filesystem::create_directory(outside_);
    ::chown(outside_.c_str(), uid_, uid_);
    ::chmod(outside_.c_str(), 0755);
    WriteOwned(outside_ + "/victim", "outside", 0644);
  }

  uint32_t uid() const { return uid_; }
  const std::string& Root() const { return tmp_.path(); }
  const std::string& home() const { return home_; }
  const std::string& outside() const { return outside_; }
  std::string In(const std::string& rel) const { return home_ + "/" + rel; }

  // WriteOwned writes a file owned by the account.
  void WriteOwned(const std::string& path, const std::string& content, mode_t mode) const {
    WriteAs(path, content, mode, uid_);
  }
  static void WriteAs(const std::string& path, const std::string& content, mode_t mode, uint32_t owner) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
    ::chown(path.c_str(), owner, owner);
    ::chmod(path.c_str(), mode);
  }
  // MkdirOwned makes path and its missing parents, each owned by the account.
  void MkdirOwned(const std::string& path, mode_t mode = 0755) const {
    const std::filesystem::path p(path);
    if (p.has_parent_path() && !std::filesystem::exists(p.parent_path())) {
      MkdirOwned(p.parent_path().string(), mode);
    }
    std::filesystem::create_directory(p);
    ::chown(path.c_str(), uid_, uid_);
    ::chmod(path.c_str(), mode);
  }
  void Symlink(const std::string& target, const std::string& rel) const {
    const std::string at = In(rel);
    ::symlink(target.c_str(), at.c_str());
    ::lchown(at.c_str(), uid_, uid_);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode;
  }
  static uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_uid;
  }

  // OutsideState is everything of the outside tree a leak could change.
  std::string OutsideState() const {
    std::string s;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outside_)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      s += e.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
           (S_ISREG(st.st_mode) ? Read(e.path()) : "") + "\n";
    }
    return s;
  }

 private:
  testutil::TempDir tmp_;
  uint32_t uid_;
  std::string home_;
  std::string outside_;
};

}  // namespace vestrion::agent::fsops::testing
