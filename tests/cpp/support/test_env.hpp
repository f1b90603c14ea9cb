// Helpers shared by the test suites: scoped environment changes and small
// file utilities.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "env.hpp"

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orvan-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets) one variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(env::get(name_)) {
    value ? env::set(name_, *value) : env::unset(name_);
  }
  ~ScopedEnv() { old_ ? env::set(name_, *old_) : env::unset(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  void set(const std::string& name, const std::string& value) {
    remember(name);
    env::set(name, value);
  }
  void unset(const std::string& name) {
    remember(name);
    env::unset(name);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? env::set(it->first, *it->second) : env::unset(it->first);
    }
  }

 private:
  void remember(const std::string& name) { saved_.emplace_back(name, env::get(name)); }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Unsets every variable an HTTP client reads when it is built (identity
// headers, payment keys, proxies, trust stores), for the scope of `g`.
inline void clear_http_client_env(EnvGuard& g) {
  for (const char* n : {"ORVAN_USER_ID", "X_USER_ID", "ORVAN_ORG_ID", "X_ORG_ID", "ORVAN_X402_PRIVATE_KEY",
                        "ORVAN_X402_EVM_PRIVATE_KEY", "X402_PRIVATE_KEY", "http_proxy", "https_proxy", "HTTPS_PROXY",
                        "all_proxy", "ALL_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    g.unset(n);
  }
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

}  // namespace testsupport
