// The application context from the bundle compiled into this build.
#include <cstddef>
#include <exception>
#include <string>

#include "shell/application.hpp"

namespace twk::embedded {
extern const unsigned char bundle_app[];
extern const std::size_t bundle_app_size;
extern const unsigned char bundle_permissions[];
extern const std::size_t bundle_permissions_size;
}  // namespace twk::embedded

namespace twk::shell {

// A missing key or a wrong type throws inside the JSON library and becomes a failed Result
// carrying that message. "remote" defaults to false. Commands are stored as "group|name", so
// allows can check a pair with one lookup.
Result<PermissionSet> PermissionSet::parse(std::string_view json) {
  try {
    const Json doc = Json::parse(json);
    PermissionSet set;
    for (const auto& w : doc.at("windows")) set.windows_.insert(w.get<std::string>());
    set.remote_ = doc.value("remote", false);
    for (const auto& [group, names] : doc.at("commands").items())
      for (const auto& name : names) set.commands_.insert(group + "|" + name.get<std::string>());
    return set;
  } catch (const std::exception& e) {
    return fail(std::string("the permission set is invalid: ") + e.what());
  }
}

bool PermissionSet::allows(std::string_view window_label, bool app_origin, std::string_view group,
                           std::string_view name) const {
  // A page outside the application's origin is refused unless "remote" was set. After that, the
  // window label must be listed and the exact pair present: group "fs" with name "read" needs
  // "fs|read" in commands_.
  if (!app_origin && !remote_) return false;
  if (!windows_.contains(window_label)) return false;
  std::string key;
  key.reserve(group.size() + 1 + name.size());
  key.append(group).append("|").append(name);
  return commands_.contains(key);
}

namespace {

// Reads [r, g, b] or [r, g, b, a]; when alpha is absent it is 255.
Rgba colour_of(const Json& v) {
  Rgba c;
  c.r = v.at(0).get<std::uint8_t>();
  c.g = v.at(1).get<std::uint8_t>();
  c.b = v.at(2).get<std::uint8_t>();
  c.a = v.size() > 3 ? v.at(3).get<std::uint8_t>() : 255;
  return c;
}

std::string_view text_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

// Reads the identity and the window list from the embedded application JSON, then the embedded
// permission set. Either one failing fails the whole context. The asset table is kept only by
// pointer, so it must outlive the returned Context.
Result<Context> build_app_context(const AssetTable& assets) {
  Context ctx;
  try {
    const Json app = Json::parse(text_of(embedded::bundle_app, embedded::bundle_app_size));
    ctx.identity.product_name = app.at("productName");
    ctx.identity.binary_name = app.at("mainBinaryName");
    ctx.identity.version = app.at("version");
    ctx.identity.identifier = app.at("identifier");
    const Json& pkg = app.at("package");
    ctx.identity.package_name = pkg.at("name");
    ctx.identity.authors = pkg.at("authors").get<std::vector<std::string>>();
    ctx.identity.description = pkg.at("description");
    for (const Json& w : app.at("windows")) {
      WindowConfig c;
      // Absent keys keep WindowConfig's own defaults, except for these. The title defaults to the
      // product name. The minimum sizes and the flags use the literal defaults written here.
      c.label = w.value("label", c.label);
      c.title = w.value("title", ctx.identity.product_name);
      c.url = w.value("url", c.url);
      c.width = w.value("width", c.width);
      c.height = w.value("height", c.height);
      c.min_width = w.value("minWidth", 0);
      c.min_height = w.value("minHeight", 0);
      c.center = w.value("center", false);
      c.decorations = w.value("decorations", true);
      c.resizable = w.value("resizable", true);
      c.visible = w.value("visible", true);
      c.focus = w.value("focus", true);
      // Without backgroundColor the config's default background stays.
      if (w.contains("backgroundColor")) c.background = colour_of(w.at("backgroundColor"));
      ctx.windows.push_back(std::move(c));
    }
  } catch (const std::exception& e) {
    return fail(std::string("the application configuration is invalid: ") + e.what());
  }
  auto permissions = PermissionSet::parse(
      text_of(embedded::bundle_permissions, embedded::bundle_permissions_size));
  if (!permissions) return fail(permissions.error());
  ctx.permissions = std::move(permissions).value();
  ctx.assets = &assets;
  return ctx;
}

}  // namespace twk::shell
