#pragma once
// Shared fixtures of the unit tests: environment variables and temporary folders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "platform/platform.hpp"
#include "services/accept_loop.hpp"
#include "services/event_sink.hpp"

namespace twk::testing {

// The bytes of a base64 text (with padding; anything else in it is skipped).
inline std::string base64_decode(std::string_view text) {
  std::string out;
  unsigned bits = 0, count = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Sets (or, given nothing, removes) an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh folder in the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "twk-test") {
    std::string pattern = (platform::temp_dir() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Each test runs with HOME set to a fresh empty folder, so the application folder starts missing.
class TempHomeTest : public ::testing::Test {
 protected:
  TempDir root_{"twk-home"};
  std::filesystem::path home_ = root_.path();
  ScopedEnv home_env_{"HOME", root_.path().string()};
};

// The JSON payloads of the recorded events, each checked to come on `event`.
inline std::vector<std::string> payloads(const RecordingEventSink& sink, std::string_view event) {
  std::vector<std::string> out;
  for (const auto& [name, json] : sink.events()) {
    EXPECT_EQ(name, event);
    out.push_back(json);
  }
  return out;
}

// A port that nothing listens on right now.
inline std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::any(), 0});
  return probe.local_endpoint().port();
}

// Whether the HTTP service could bind the port now (it is free again).
inline bool can_bind(std::uint16_t port) {
  asio::io_context io;
  asio::error_code ec;
  bind_listener(io.get_executor(), port, ec);
  return !ec;
}

}  // namespace twk::testing
