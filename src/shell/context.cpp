/*
 * Assembles the context from fixed identity values and the given asset table, and runs a job on a
 * large-stack thread while the caller blocks. The context keeps only a span of the assets, so the
 * table must outlive it.
 */
#include "shell/context.hpp"

#include <pthread.h>

#include "shell/identity.hpp"

namespace quarnel::shell {

Result<AppContext> build_context(std::span<const Asset> assets) {
  bool has_index = false;
  for (const auto& asset : assets) has_index = has_index || asset.path == "/index.html";
  // find_asset ends its search at this entry, so requiring it here means every later lookup finds
  // something.
  if (!has_index) return fail("the embedded assets hold no /index.html");
  AppContext context;
  context.product_name = kProductName;
  context.version = kVersion;
  context.identifier = kIdentifier;
  context.window.label = kMainWindow;
  context.window.title = kProductName;
  context.assets = assets;
  context.permissions = permission_set();
  return context;
}

Result<void> run_on_startup_thread(const std::function<void()>& job) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
  pthread_t thread;
  int created = pthread_attr_setstacksize(&attr, kStack);
  if (created == 0) {
    created = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          (*static_cast<const std::function<void()>*>(arg))();
          return nullptr;
        },
        const_cast<std::function<void()>*>(&job));
  }
  pthread_attr_destroy(&attr);
  if (created != 0) return fail("unable to create thread with 8MiB stack");
  // Joining before the return keeps the borrowed job alive for as long as the thread uses it.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace quarnel::shell
