#pragma once
// The publishing tests use the shared file helpers.
#include "support/files.hpp"

namespace quarnel::test {

using namespace testsupport;

}  // namespace quarnel::test
