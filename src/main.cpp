// Process entry: the command line picks the console run or the desktop application.
#include <dlfcn.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli_args.hpp"
#include "cli/console.hpp"
#include "platform/platform.hpp"

namespace {

[[noreturn]] void fatal(const char* what, const char* detail) {
  std::fprintf(stderr, "tarnwick: fatal error: %s: %s\n", what, detail);
  std::fflush(stderr);
  std::_Exit(101);
}

int run_console(twk::CliArgs args) {
  std::optional<asio::io_context> main_ctx;
  std::optional<asio::thread_pool> workers;
  try {
    main_ctx.emplace(1);
    // The workers carry the stop watcher, which only waits, and the HTTP service, whose
    // connections are all asynchronous: one thread serves them best. On a pool of several, every
    // step of a connection would wake another thread and hop to it.
    workers.emplace(1);
  } catch (const std::exception& e) {
    fatal("failed to create the asynchronous runtime", e.what());
  }

  std::exception_ptr failure;
  asio::co_spawn(*main_ctx,
                 twk::run_cli(std::move(args), {main_ctx->get_executor(), workers->get_executor()}),
                 [&](std::exception_ptr e) { failure = e; });
  main_ctx->run();
  // Tasks still running (an HTTP service that did not end in time) are dropped with the pool.
  workers->stop();
  workers->join();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      fatal("the console run failed", e.what());
    }
  }
  return 0;
}

// The desktop face lives in a module of its own, so that the console roles never load GTK and
// WebKitGTK: next to the executable (the build tree), else in ../lib/tarnwick (an installation).
int run_desktop() {
  constexpr const char* kModule = "libtarnwick-desktop.so";
  std::string errors;
  void* module = nullptr;
  if (auto exe = twk::platform::executable_path(); exe && exe->has_parent_path()) {
    const std::filesystem::path dir = exe->parent_path();
    for (const auto& candidate : {dir / kModule, dir / ".." / "lib" / "tarnwick" / kModule}) {
      std::error_code ec;
      if (!std::filesystem::exists(candidate, ec)) continue;
      if ((module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL))) break;
      errors = dlerror();
      break;
    }
  }
  if (!module) {
    std::fprintf(stderr,
                 "tarnwick: the desktop application cannot be started: %s\n"
                 "tarnwick: install the desktop package (GTK 3 and WebKitGTK 4.1), or start the console "
                 "with --mode client or --mode server (see --help)\n",
                 errors.empty() ? "its module libtarnwick-desktop.so is not installed" : errors.c_str());
    return 101;
  }
  using Entry = int (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(module, "twk_desktop_main"));
  if (!entry) {
    std::fprintf(stderr, "tarnwick: the desktop module is damaged: %s\n", dlerror());
    return 101;
  }
  return entry();
}

}  // namespace

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main");
  // A reader that goes away must not end the process: writes then just fail.
  std::signal(SIGPIPE, SIG_IGN);
  // Every open connection of the HTTP service takes a descriptor: allow as many as the system lets
  // this process have.
  twk::platform::raise_descriptor_limit();

  twk::CliArgs args = twk::CliArgs::parse(argc, argv);
  if (!args.mode) return run_desktop();
  try {
    return run_console(std::move(args));
  } catch (const std::exception& e) {
    fatal("unexpected failure", e.what());
  }
}
