// Owners of GLib, GObject and GTK references: CHandle (base/c_handle.hpp)
// with the library's own release function.
//
//   GCharHandle uri(g_filename_to_uri(path, nullptr, nullptr));
//   GObjectHandle<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(...));
#pragma once

#include <glib-object.h>

#include "base/c_handle.hpp"

namespace velquin::desktop {

template <class T>
using GObjectHandle = CHandle<T, g_object_unref>;
using GCharHandle = CHandle<gchar, g_free>;
using GErrorHandle = CHandle<GError, g_error_free>;
using GBytesHandle = CHandle<GBytes, g_bytes_unref>;
using GStrvHandle = CHandle<gchar*, g_strfreev>;

}  // namespace velquin::desktop
