#pragma once
// Owners for GLib, GObject, GDK and WebKit references, so early returns never
// leak one. Each release function is part of the owner's type.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "sys/handle.hpp"

namespace quarnel::shell {

template <class T>
using GObjectPtr = Handle<T*, g_object_unref>;
using GErrorPtr = Handle<GError*, g_error_free>;
using GCharPtr = Handle<gchar*, g_free>;
using GBytesPtr = Handle<GBytes*, g_bytes_unref>;
using GDirPtr = Handle<GDir*, g_dir_close>;
using GdkEventPtr = Handle<GdkEvent*, gdk_event_free>;
using UserScriptPtr = Handle<WebKitUserScript*, webkit_user_script_unref>;
using AppInfoPtr = Handle<WebKitApplicationInfo*, webkit_application_info_unref>;
using ReplyPtr = Handle<WebKitScriptMessageReply*, webkit_script_message_reply_unref>;

}  // namespace quarnel::shell
