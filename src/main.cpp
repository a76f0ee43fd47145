// Process entry: the command line picks the console run or the desktop application.
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "cli/cli_args.hpp"
#include "cli/console.hpp"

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
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    workers.emplace(n);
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

}  // namespace

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main");
  // A reader that goes away must not end the process: writes then just fail.
  std::signal(SIGPIPE, SIG_IGN);

  twk::CliArgs args = twk::CliArgs::parse(argc, argv);
  if (!args.mode) {
    std::fputs(
        "tarnwick: the desktop application is not part of this build yet; "
        "start the console with --mode client or --mode server (see --help)\n",
        stderr);
    return 1;
  }
  try {
    return run_console(std::move(args));
  } catch (const std::exception& e) {
    fatal("unexpected failure", e.what());
  }
}
