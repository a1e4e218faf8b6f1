// Temporary directories, files, working directory and environment for configuration tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vyn::config::testing {

// Owns a fresh directory under the system temporary directory for its lifetime. Copying is
// deleted, so only one object removes it.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-config-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, hence the mutable buffer.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The canonical form resolves links in the temporary path, so built paths compare equal to
    // what current_path returns.
    root_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempTree() {
    std::error_code ec;
    // Gives the owner full access to the root before removal. The error_code overloads keep the
    // destructor from throwing.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  // An empty relative path yields the root itself.
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  // Writes `content` to root/rel, creating parent directories.
  std::string write(const std::string& rel, const std::string& content) const {
    const std::string p = path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk when
    // write returns.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string mkdir(const std::string& rel) const {
    std::filesystem::create_directories(path(rel));
    return path(rel);
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    // A missing file yields an empty string rather than an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string root_;
};

// Restores the working directory and the named environment variables on destruction.
class ProcessState {
 public:
  explicit ProcessState(std::initializer_list<const char*> vars) {
    cwd_ = std::filesystem::current_path().string();
    for (const char* v : vars) {
      const char* value = std::getenv(v);
      // An unset variable is saved as nullopt, so the destructor unsets it again instead of
      // setting it to empty.
      saved_[v] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(v);
    }
  }
  ~ProcessState() {
    std::error_code ec;
    // Uses the error_code overload so that a vanished directory cannot throw from the destructor.
    std::filesystem::current_path(cwd_, ec);
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  // Set records nothing, so only names given to the constructor are restored; a test must list
  // every variable it sets.
  static void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::string cwd_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vyn::config::testing
