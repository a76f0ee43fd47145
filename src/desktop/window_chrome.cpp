#include "desktop/window_chrome.hpp"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "services/text.hpp"

namespace twk::desktop {
namespace {

// Warnings of the window chrome. No log sink is installed for them, so they go nowhere; the
// operations carry on either way.
void warn(std::string_view /*prefix*/, std::string_view /*error*/) {}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A-Z to a-z; every other byte stays as it is.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned hexadecimal number of one or two characters, a leading "+" allowed.
std::optional<std::uint8_t> parse_hex(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(v);
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<Rgb> parse_hex_color(std::string_view text) {
  std::optional<std::uint8_t> r, g, b;
  if (text.size() == 4) {
    auto doubled = [&](std::size_t i) { return parse_hex(std::string(2, text[i])); };
    r = doubled(1), g = doubled(2), b = doubled(3);
  } else if (text.size() == 7 || text.size() == 9) {
    r = parse_hex(text.substr(1, 2)), g = parse_hex(text.substr(3, 2)),
    b = parse_hex(text.substr(5, 2));
  }
  if (!r || !g || !b) return std::nullopt;
  return Rgb{*r, *g, *b};
}

// A decimal floating-point number: an optional sign, digits with an optional point and fraction
// (at least one digit), an optional exponent; or inf, infinity, nan in any letter case.
std::optional<float> parse_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::string lower = ascii_lower(text);
  float value = 0;
  if (lower == "inf" || lower == "infinity") {
    value = INFINITY;
  } else if (lower == "nan") {
    value = NAN;
  } else {
    std::size_t i = 0, digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      const std::size_t exponent_start = i;
      while (i < text.size() && is_digit(text[i])) ++i;
      if (i == exponent_start) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    // In the C locale whatever locale the toolkit set; out of range gives infinity or zero.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string number(text);
    value = ::strtof_l(number.c_str(), nullptr, c_locale);
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<std::uint8_t> parse_color_component(std::string_view text) {
  text = trim_unicode(text);
  if (text.empty()) return std::nullopt;
  if (text.back() == '%') {
    text.remove_suffix(1);
    text = trim_unicode(text);  // the front was trimmed already: this takes the blanks before "%"
    const std::optional<float> percent = parse_float(text);
    if (!percent) return std::nullopt;
    if (std::isnan(*percent)) return 0;
    const float scaled = std::round(std::clamp(*percent, 0.0f, 100.0f) * 2.55f);
    return static_cast<std::uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
  }
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<Rgb> parse_color(std::string_view text) {
  text = trim_unicode(text);
  if (text.empty()) return std::nullopt;
  if (text.starts_with('#')) return parse_hex_color(text);

  const std::string lower = ascii_lower(text);
  std::string_view t = lower;
  if (t.starts_with("rgba("))
    t.remove_prefix(5);
  else if (t.starts_with("rgb("))
    t.remove_prefix(4);
  else
    return std::nullopt;
  if (!t.ends_with(')')) return std::nullopt;
  t.remove_suffix(1);

  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t comma = t.find(',');
    pieces.push_back(t.substr(0, comma));
    if (comma == std::string_view::npos) break;
    t.remove_prefix(comma + 1);
    if (pieces.size() == 3) break;  // what follows the blue value is not looked at
  }
  if (pieces.size() < 3) return std::nullopt;
  const auto r = parse_color_component(pieces[0]), g = parse_color_component(pieces[1]),
             b = parse_color_component(pieces[2]);
  if (!r || !g || !b) return std::nullopt;
  return Rgb{*r, *g, *b};
}

void apply_window_surface(shell::Window& window, bool dark, std::string_view colour) {
  const Rgb c = parse_color(colour).value_or(*parse_color(dark ? kDarkSurface : kLightSurface));
  if (Status st = window.set_theme(dark ? shell::Theme::dark : shell::Theme::light); !st)
    warn("failed to set window theme: ", st.error());
  const shell::Rgba rgba{c.r, c.g, c.b, 255};
  Status st = window.set_background_color(rgba);
  if (st) st = window.set_webview_background_color(rgba);
  if (!st) warn("failed to set window background color: ", st.error());
  // The frame attributes (dark mode, caption and border colour) exist for Win32 windows only; this
  // window is not one, so there is nothing more to set.
}

void init_window_chrome(shell::App& app) {
  const std::shared_ptr<shell::Window> window = app.get_window("main");
  if (!window) return;
  if (Status st = window->set_decorations(false); !st)
    warn("failed to disable native window decorations: ", st.error());
  if (Status st = window->set_shadow(true); !st)
    warn("failed to enable window shadow: ", st.error());
  const Result<shell::Theme> theme = window->theme();
  const bool dark = theme && *theme == shell::Theme::dark;
  apply_window_surface(*window, dark, dark ? kDarkSurface : kLightSurface);
}

void sync_windows_chrome(shell::App& app, bool dark, const std::string& bg) {
  if (const std::shared_ptr<shell::Window> window = app.get_window("main"))
    apply_window_surface(*window, dark, bg);
}

}  // namespace twk::desktop
