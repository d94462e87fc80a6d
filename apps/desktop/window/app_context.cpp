/*
 * Builds the context from its default fields plus the embedded default window icon and the asset
 * table; the static_assert ties the icon bytes to a square RGBA image.
 */
#include "apps/desktop/window/app_context.hpp"

namespace velquin::desktop {

namespace {

const unsigned char kDefaultIcon[] = {
#include "apps/desktop/default_icon_rgba.inc"
};
// 32 * 32 * 4 = 4096 bytes, so an include file of another size fails the build.
static_assert(sizeof kDefaultIcon == kDefaultIconSide * kDefaultIconSide * 4);

}  // namespace

AppContext generate_context() {
  AppContext c;
  c.default_icon_rgba = kDefaultIcon;
  c.assets = embedded_assets();
  return c;
}

}  // namespace velquin::desktop
