#pragma once
// The native look of the frameless window: its theme and its window and web-view background,
// matched to the page's surface colour.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace twk::desktop {

inline constexpr std::string_view kLightSurface = "#ffffff";
inline constexpr std::string_view kDarkSurface = "#1f2437";

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// "#rgb", "#rrggbb", "#rrggbbaa" (alpha ignored), "rgb(r, g, b)" and "rgba(r, g, b, a)" in any
// letter case, surrounding white space ignored; anything else is no colour.
std::optional<Rgb> parse_color(std::string_view text);
// One of r, g, b: an integer 0-255 ("+" and leading zeros allowed) or a percentage.
std::optional<std::uint8_t> parse_color_component(std::string_view text);

// Sets the window's theme and its window and web-view background to `colour`, or to the built-in
// surface of the mode when `colour` is no colour. Failures are warnings; it carries on.
void apply_window_surface(shell::Window& window, bool dark, std::string_view colour);
// At start-up: the window "main" without native decorations, with a shadow, in the system's
// theme. Does nothing without that window.
void init_window_chrome(shell::App& app);
// The page's own theme and surface colour for the window "main"; always succeeds.
void sync_windows_chrome(shell::App& app, bool dark, const std::string& bg);

}  // namespace twk::desktop
