// Stands in for the self-updater until it is part of the build: every
// operation answers with a failure the page logs and shows nothing for.
#include <fmt/core.h>

#include "updater/service.hpp"

namespace quarnel::updater {

Service service() {
  return Service{"updater", [](const AppHandle&, std::string_view operation, const Json&,
                               Responder respond) {
                   respond(fail(fmt::format("updater not available in this build (updater.{})",
                                            operation)));
                 }};
}

}  // namespace quarnel::updater
