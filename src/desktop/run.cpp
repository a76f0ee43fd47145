#include "desktop/run.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <unistd.h>

#include "desktop/app_state.hpp"
#include "desktop/commands.hpp"
#include "desktop/tray.hpp"
#include "desktop/window_events.hpp"
#include "shell/application.hpp"

namespace twk::desktop {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "tarnwick: %s\n", message.c_str());
  std::fflush(stderr);
  _exit(101);
}

struct ContextJob {
  const shell::AssetTable* assets;
  std::optional<shell::Context> context;
};

shell::Context context_thread_main(const shell::AssetTable& assets) {
  auto context = shell::build_app_context(assets);
  if (!context) throw std::runtime_error(context.error());
  return std::move(context).value();
}

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "twk-app-context");
  try {
    job->context = context_thread_main(*job->assets);
  } catch (const std::exception& e) {
    // The main thread is left as it is: the process ends here.
    fatal(std::string("the generated application context failed during creation: ") + e.what());
  }
  return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB stack.
shell::Context build_context_on_thread(const shell::AssetTable& assets) {
  ContextJob job{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) + " (os error " +
          std::to_string(rc) + ")");
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace

int run() {
  shell::Builder builder;
  builder.plugin(shell::shell_plugin());
  builder.manage_with(manage_role_states);
  builder.manage_with(manage_command_queues);
  builder.invoke_handler(dispatch_command);
  builder.on_window_event(handle_window_event);
  builder.setup(setup_app);

  shell::Context context = build_context_on_thread(shell::embedded_assets());

  auto application = builder.build(std::move(context));
  if (!application) fatal("error while running the desktop application: " + application.error());
  // The application lives as long as the process: tasks on its workers may still be waiting for
  // the event loop when it ends, so it is never torn down.
  return std::move(application).value().release()->run();
}

}  // namespace twk::desktop
