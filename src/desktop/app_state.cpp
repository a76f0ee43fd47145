#include "desktop/app_state.hpp"

#include <memory>

#include "services/role_state.hpp"

namespace twk::desktop {
namespace {

// Fires the stored sender unless the lock is poisoned; the lock is held only for that.
template <class State>
void stop_role(PoisonMutex<State>& state) {
  auto guard = state.lock();
  if (guard.poisoned()) return;
  fire_stored_sender(guard->stop_sender);
}

}  // namespace

void manage_role_states(shell::App& app) {
  app.manage(std::make_shared<ClientStateLock>());
  app.manage(std::make_shared<ServerStateLock>());
}

void quit_app(shell::App& app) {
  stop_role(app.state<ClientStateLock>());
  stop_role(app.state<ServerStateLock>());
  app.remove_tray_icon(kMainTrayId);
  app.exit(0);
}

}  // namespace twk::desktop
