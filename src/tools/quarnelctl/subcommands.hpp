#pragma once
#include <span>
#include <string_view>

namespace quarnel::ctl {

// Each subcommand gets its own arguments (after its name) and returns the
// process exit status.
using Args = std::span<const std::string_view>;

int invoke(Args args);
int update(Args args);
int publish(Args args);
int check_bucket(Args args);
int sync(Args args);  // sync --cdn URL --dir DIR [--adopt]
int extract(Args args);    // extract ARCHIVE DEST
int inventory(Args args);  // inventory DIR

}  // namespace quarnel::ctl
