// Times the body of the `load_logs` command (reading a log and building the JSON text the page
// gets) on the client log of the application folder under $HOME.
//   load_logs_bench [runs]
// Prints the log's size, the median time and the rate in MB/s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "services/log_store.hpp"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto file = twk::log_dir() / "client.log";
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(file, ec);
  if (ec) {
    std::fprintf(stderr, "no log at %s\n", file.c_str());
    return 1;
  }
  std::vector<double> seconds;
  std::size_t out = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string json = twk::read_log_lines_json("client");
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    out = json.size();
    if (out <= 2) {
      std::fprintf(stderr, "the log read back empty\n");
      return 1;
    }
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  std::printf("%.1f MB log -> %.1f MB JSON, median of %d: %.1f ms, %.0f MB/s\n", bytes / 1e6,
              out / 1e6, runs, median * 1e3, bytes / 1e6 / median);
  return 0;
}
