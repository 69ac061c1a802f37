#pragma once
// get_graphics_engine: the game's own "graphicsEngine:" setting from its
// config.otml (1 DirectX, 2 OpenGL, 0 when absent).
#include <cstdint>
#include <string_view>

#include "commands/bridge.hpp"

namespace quarnel::game {

// The first line whose trimmed text is "graphicsEngine:" followed by a
// signed 32-bit decimal integer; 0 when no line has one.
std::int32_t parse_graphics_engine(std::string_view text);

// Fails only when no home directory can be found.
[[nodiscard]] Outcome get_graphics_engine();

}  // namespace quarnel::game
