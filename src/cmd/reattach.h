// `vyn reattach`: follows an existing invocation again (by default the most recent one) and, when
// it had already finished, downloads its artifacts.
#pragma once

#include <cstdint>
#include <memory>

#include "cmd/command.h"
#include "dep/builder.h"

namespace vyn::cmd {

std::unique_ptr<Command> Reattach(dep::Builder& builder);
Handler reattachCommandHandler(dep::Builder& builder);

// Where the replay starts: at most the last 50 of `count` events.
std::int64_t reattachOffset(std::int64_t count);

}  // namespace vyn::cmd
