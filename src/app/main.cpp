// The desktop program's entry: logging, the application context built on a thread of its own,
// the shell with the station's set-up hook, and the event loop for the rest of the process.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/context.h"
#include "app/setup.h"
#include "app/shell.h"
#include "base/log.h"
#include "client/lib.h"

namespace {

using kestrav::AppContext;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<AppContext> context;
};

void* make_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context.emplace(kestrav::generated_context());
  } catch (const std::exception&) {
    job->context.reset();
  }
  return nullptr;
}

[[noreturn]] void fail(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kestrav::kStartupFailureStatus);
}

kestrav::Result<void> setup_app(kestrav::App& app) {
  return kestrav::setup_station(app, kestrav::start_client);
}

}  // namespace

int main() {
  // Log lines go to standard output; GLib, GTK and WebKit records take the same road.
  if (!kestrav::log::install(kestrav::log::logger_from_env())) {
    fail("échec du démarrage de Kestrav: la sortie du journal est déjà installée");
  }
  kestrav::route_toolkit_logs();

  kestrav::ShellBuilder builder;
  builder.setup(setup_app);

  // The context is built on its own thread with an 8 MiB stack, joined before the shell exists.
  ContextJob job;
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 ||
      pthread_attr_setstacksize(&attributes, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attributes, make_context, &job) != 0) {
    fail("échec du démarrage de Kestrav: impossible de créer le fil du contexte d'application");
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!job.context) {
    fail("échec du démarrage de Kestrav: échec de la création du contexte d'application");
  }

  auto shell = builder.build(std::move(*job.context));
  if (!shell) fail(kestrav::startup_failure_report(shell.error()));

  // No shutdown sequence: the back-end's tasks, server and database end with the process.
  const int status = shell->run();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
