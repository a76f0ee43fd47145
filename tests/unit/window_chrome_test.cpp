/*
 * Tests colour parsing and the window chrome that uses it, with fake windows that log each call as
 * a string and can be made to fail a named call. The parse tables fix which hex and rgb()/rgba()
 * forms give a colour. The chrome tests check the exact call order: theme, then window background,
 * then web view background. Set-up first turns decorations off, turns shadow on and reads the
 * system theme. The tests expect only the window named "main" to be touched.
 */
#include "desktop/window_chrome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_shell.hpp"

using namespace twk;
using namespace twk::desktop;
using twk::testing::FakeApp;
using Calls = std::vector<std::string>;

namespace {

// Formats a parsed colour as "r,g,b", or "none" when parsing failed, so table rows compare as
// plain strings.
std::string show(const std::optional<Rgb>& c) {
  if (!c) return "none";
  return std::to_string(c->r) + "," + std::to_string(c->g) + "," + std::to_string(c->b);
}

}  // namespace

TEST(ParseColor, Table) {
  // Three-digit hex doubles each digit: "#fa0" gives ff=255, aa=170, 00=0. The rgb and rgba names
  // match in any case, but they need "(" right after them and a closing ")". Only the first three
  // components are read.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#fff", "255,255,255"},
      {"#fa0", "255,170,0"},
      {"  #1F2437\t\n", "31,36,55"},
      {"#1a2b3c4d", "26,43,60"},
      {"#1a2b3czz", "26,43,60"},  // the alpha pair is not looked at
      {"#+f0000", "15,0,0"},      // a pair may be "+" and one digit
      {"#+00", "none"},           // a doubled "+" is not a number
      {"#1122", "none"},
      {"#12345", "none"},
      {"#ggg", "none"},
      {"#\xC3\xA9"
       "1",
       "none"},  // a non-ASCII letter and a digit
      {"#", "none"},
      {"", "none"},
      {"   ", "none"},
      {"fff", "none"},
      {"rgb(255, 0, 0)", "255,0,0"},
      {"RGBA(10%, 50%, 100%, 0.5)", "26,128,255"},
      {"Rgb( 1 ,2, 3 )", "1,2,3"},
      {"rgb(1,2,3,4,5)", "1,2,3"},
      {"rgba(1,2,3)", "1,2,3"},
      {"rgb(1,2,3,not looked at)", "1,2,3"},
      {"rgb(+7, 007, 0)", "7,7,0"},
      {"rgb(1,2)", "none"},
      {"rgb(256,0,0)", "none"},
      {"rgb(-1,0,0)", "none"},
      {"rgb(1.5,0,0)", "none"},
      {"rgb(1,2,3", "none"},
      {"rgb (1,2,3)", "none"},
      {"rgb(1,,3)", "none"},
      {"hsl(0,0%,0%)", "none"},
  };
  for (const auto& [text, rgb] : cases)
    EXPECT_EQ(show(parse_color(text)), rgb) << '"' << text << '"';
}

TEST(ParseColorComponent, Table) {
  // Plain integers must lie in 0..255 and may have a plus, so even "-0" is refused. Percentages
  // are scaled to 255, rounded with halves going up, and clamped: 10% is 25.5, giving 26; 99% is
  // 252.45, giving 252; 150% gives 255; NaN gives 0. Spaces may come before "%" but not after a
  // minus.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"0", 0},      {"255", 255},      {"+7", 7},     {"007", 7},     {" 12 ", 12},
      {"256", {}},   {"-0", {}},        {"+", {}},     {"-", {}},      {"1.5", {}},
      {"1e2", {}},   {"", {}},          {"  ", {}},    {"0x10", {}},   {"99999999999", {}},
      {"0 %", 0},    {"10 %", 26},      {"20%", 51},   {"30%", 77},    {"50%", 128},
      {"75%", 191},  {"99%", 252},      {"100%", 255}, {"150%", 255},  {"-5 %", 0},
      {"+50%", 128}, {".5%", 1},        {"5.%", 13},   {"1e1%", 26},   {"1E+1 %", 26},
      {"inf%", 255}, {"-Infinity%", 0}, {"NaN%", 0},   {"1e99%", 255}, {"1e-99%", 0},
      {"%", {}},     {"abc%", {}},      {"1,5%", {}},  {"0x1p3%", {}}, {"1e%", {}},
      {".%", {}},    {"nan(1)%", {}},   {"- 5%", {}},  {"5%%", {}},
  };
  for (const auto& [text, value] : cases) {
    const auto got = parse_color_component(text);
    // The result is converted to optional<int> so it compares with the table whatever the
    // component type is.
    EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, value) << '"' << text << '"';
  }
}

TEST(WindowChrome, SurfaceFallsBackToTheModesColourAndGoesOnAfterFailures) {
  twk::testing::FakeWindow window("main");
  // An unreadable colour falls back to the mode's default: 31,36,55 for dark, white for light.
  apply_window_surface(window, true, "not a colour");
  EXPECT_EQ(window.calls(), (Calls{"set_theme dark", "set_background_color 31,36,55,255",
                                   "set_webview_background_color 31,36,55,255"}));
  window.clear_calls();
  apply_window_surface(window, false, "");
  EXPECT_EQ(window.calls(), (Calls{"set_theme light", "set_background_color 255,255,255,255",
                                   "set_webview_background_color 255,255,255,255"}));

  // After a failing window background the web view's is not attempted.
  window.clear_calls();
  // A failing set_theme does not stop the window background from being attempted.
  window.fail_on("set_theme", "unsupported");
  window.fail_on("set_background_color", "no window");
  apply_window_surface(window, false, "#fff");
  EXPECT_EQ(window.calls(), (Calls{"set_theme light", "set_background_color 255,255,255,255"}));
}

TEST(WindowChrome, InitFollowsTheSystemTheme) {
  auto app = FakeApp::create(1);
  init_window_chrome(*app);  // no window "main": nothing to do

  auto window = app->add_window("main");
  window->set_system_theme(shell::Theme::dark);
  init_window_chrome(*app);
  // With no page colour, set-up uses the default for the system theme, here the dark one.
  EXPECT_EQ(window->calls(), (Calls{"set_decorations off", "set_shadow on", "theme",
                                    "set_theme dark", "set_background_color 31,36,55,255",
                                    "set_webview_background_color 31,36,55,255"}));

  // Failures are passed over; an unreadable theme counts as light.
  window->clear_calls();
  window->fail_on("set_decorations", "x");
  window->fail_on("set_shadow", "x");
  window->fail_on("theme", "x");
  init_window_chrome(*app);
  EXPECT_EQ(window->calls(), (Calls{"set_decorations off", "set_shadow on", "theme",
                                    "set_theme light", "set_background_color 255,255,255,255",
                                    "set_webview_background_color 255,255,255,255"}));
  app->shutdown();
}

TEST(WindowChrome, SyncAppliesThePagesColourToTheMainWindowOnly) {
  auto app = FakeApp::create(1);
  auto other = app->add_window("other");
  // Without a main window nothing is done, and "other" stays untouched even after "main" exists.
  sync_windows_chrome(*app, false, "#fff");
  auto main = app->add_window("main");
  sync_windows_chrome(*app, false, "#fff");
  EXPECT_EQ(main->calls(), (Calls{"set_theme light", "set_background_color 255,255,255,255",
                                  "set_webview_background_color 255,255,255,255"}));
  EXPECT_TRUE(other->calls().empty());
  app->shutdown();
}
