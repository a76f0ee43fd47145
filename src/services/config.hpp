#pragma once
// The application folder and the persisted settings record.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "services/result.hpp"

namespace twk {

struct ClientConfig {
  std::uint32_t interval = 60;
  std::string method = "official";
  std::string select_origin = "Tarnwick";
  std::string custom_url;
  bool auto_fetch = false;

  static ClientConfig defaults() { return {}; }
  bool operator==(const ClientConfig&) const = default;
};

struct ServerConfig {
  std::uint32_t interval = 60;
  std::uint16_t port = 9898;
  std::string template_path;

  bool operator==(const ServerConfig&) const = default;
};

struct AppConfig {
  std::string lang = "zh-CN";
  bool close_to_tray = true;
  ClientConfig client;
  ServerConfig server;

  bool operator==(const AppConfig&) const = default;

  // The YAML form of config.yml.
  Result<std::string> to_yaml() const;
  static Result<AppConfig> from_yaml(std::string_view text);
  // The compact JSON form used on the IPC.
  std::string to_json() const;
  static Result<AppConfig> from_json(const nlohmann::json& value);
};

// "$HOME/.tarnwick" (".tarnwick" in the current folder without a home). Creates nothing.
std::filesystem::path app_data_dir();
// Never fails: defaults when the file is missing (then written), unreadable or not decodable.
AppConfig load_app_config();
Status save_app_config(const AppConfig& config);

}  // namespace twk
