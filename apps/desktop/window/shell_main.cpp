// velquin-desktop: the desktop application. One GTK window "Velquin" whose
// web view shows the embedded web interface from the app's own secure
// scheme (velquin://app/), a bridge through which the page invokes the
// desktop's commands and the allowed host commands, and the node service
// child that the set-up step starts and the exit path kills and reaps.
//
// Start-up: dialog and shell services, the empty child slot, the set-up step
// and the command handler are put in place; the application context is
// built on a thread of its own (8 MiB stack); GTK and the web context are
// set up; the window is created and starts loading; the set-up step
// (the node service supervisor) runs on the main thread before the window
// handles any event; then the event loop runs. Closing the window, SIGTERM
// and SIGINT all end the loop, after which the exit hook stops and reaps
// the child.
#include <glib-unix.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "apps/desktop/window/glib_handle.hpp"
#include "apps/desktop/window/shell.hpp"

namespace {

using namespace velquin;
using namespace velquin::desktop;

const char kBridgeScript[] =
#include "apps/desktop/window/bridge_script.inc"
    ;

// ---- navigation ------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // Only the app's own pages load in the window; anything else, a navigation
  // that could not be judged included, stays out. A link the user followed
  // opens in the system's browser.
  bool allowed = false;
  std::string outside;
  at_callback_edge("a navigation", [&] {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw = webkit_uri_request_get_uri(request);
    const std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(uri, kAppPrefix)) {
      allowed = true;
    } else if (webkit_navigation_action_is_user_gesture(action) &&
               (starts_with(uri, "https://") || starts_with(uri, "http://") || starts_with(uri, "mailto:"))) {
      outside = uri;
    }
  });
  if (allowed) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (!outside.empty()) g_app_info_launch_default_for_uri(outside.c_str(), nullptr, nullptr);
  return TRUE;
}

// ---- file drag and drop ------------------------------------------------------------------------

GtkTargetEntry kUriTarget{const_cast<gchar*>("text/uri-list"), 0, 0};

// The dragged files: names that are UTF-8 go to the page as they are; any
// other name cannot travel as text without changing, so it is left out of
// `paths` and the page is told why in `refused` (one message per file).
struct DraggedFiles {
  Json paths = Json::array();
  Json refused = Json::array();
};

DraggedFiles paths_of(GtkSelectionData* data) {
  DraggedFiles out;
  GStrvHandle uris(gtk_selection_data_get_uris(data));
  for (gchar** u = uris.get(); u && *u; ++u) {
    GCharHandle file(g_filename_from_uri(*u, nullptr, nullptr));
    if (!file) continue;
    auto path = path_for_page(file.get());
    if (path) {
      out.paths.push_back(std::move(*path));
    } else {
      out.refused.push_back(path.error().text);
    }
  }
  return out;
}

void emit_drag(const char* type, DraggedFiles files = {}) {
  Json payload = Json::object();
  payload["type"] = type;
  payload["paths"] = std::move(files.paths);
  if (!files.refused.empty()) payload["refused"] = std::move(files.refused);
  emit_to_page("drag-drop", payload);
}

gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  at_callback_edge("a drag over the window", [&] {
    if (!g_shell->drag_inside) {
      g_shell->drag_inside = true;
      GtkTargetList* targets = gtk_target_list_new(&kUriTarget, 1);
      GdkAtom target = gtk_drag_dest_find_target(w, ctx, targets);
      gtk_target_list_unref(targets);
      if (target != GDK_NONE) gtk_drag_get_data(w, ctx, target, time);  // enter follows with the paths
    } else {
      emit_drag("over");
    }
  });
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* w, GdkDragContext*, guint, gpointer) {
  at_callback_edge("a drag leaving the window", [&] {
    if (g_shell->drag_inside && !g_shell->drop_pending) emit_drag("leave");
  });
  g_shell->drag_inside = false;
  g_signal_stop_emission_by_name(w, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  g_shell->drop_pending = true;
  gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time, gpointer) {
  g_signal_stop_emission_by_name(w, "drag-data-received");
  const bool drop = g_shell->drop_pending;
  if (drop) {
    g_shell->drop_pending = false;
    g_shell->drag_inside = false;
  }
  at_callback_edge("the dragged files", [&] { emit_drag(drop ? "drop" : "enter", paths_of(data)); });
  if (drop) gtk_drag_finish(ctx, TRUE, FALSE, time);
}

// ---- test seam: a script run in the page once it has loaded ---------------------------------------
// Only in the test build of the window (velquin-desktop-test); the program
// users get runs no script but the page's own.
#ifdef VELQUIN_DESKTOP_TEST_SEAM

void run_test_script(WebKitWebView* view, const std::string& body) {
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer) {
        GError* raw = nullptr;
        GObjectHandle<JSCValue> v(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &raw));
        GErrorHandle err(raw);
        if (!v) {
          std::printf("velquin-desktop test-script error: %s\n", err ? err->message : "unknown");
        } else {
          GCharHandle json(jsc_value_to_json(v.get(), 0));
          std::printf("velquin-desktop test-script: %s\n", json ? json.get() : "undefined");
        }
        std::fflush(stdout);
      },
      nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  static bool ran = false;
  const char* path = std::getenv("VELQUIN_DESKTOP_TEST_SCRIPT");
  if (ran || !path || !*path) return;
  ran = true;
  gchar* raw = nullptr;
  if (!g_file_get_contents(path, &raw, nullptr, nullptr)) {
    std::printf("velquin-desktop test-script error: cannot read %s\n", path);
    std::fflush(stdout);
    return;
  }
  GCharHandle body(raw);
  at_callback_edge("the test script", [&] { run_test_script(view, body.get()); });
}
#endif

// A web process that crashed leaves a blank, frozen view: load the page again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (g_shell->quitting) return;
  std::fprintf(stderr, "velquin-desktop: the web view's process ended (%s); reloading the interface\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  at_callback_edge("reloading the interface", [&] {
    const std::string start = std::string(kAppPrefix) + std::string(g_shell->ctx.windows[0].start_page);
    webkit_web_view_load_uri(view, start.c_str());
  });
}

// ---- exit path -----------------------------------------------------------------------------------

void request_quit() {
  if (g_shell->quitting) return;
  g_shell->quitting = true;
  gtk_main_quit();
}

gboolean on_unix_signal(gpointer) {
  request_quit();
  return G_SOURCE_CONTINUE;
}

// ---- start-up --------------------------------------------------------------------------------------

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_thread() {
  struct Job {
    AppContext ctx;
    bool built = false;
    bool ok = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      +[](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        // Nothing may unwind out of the thread's C entry: the edge reports a
        // failure in one line and the program ends with status 101 below.
        at_callback_edge("building the application context", [j] {
          j->ctx = generate_context();
          j->built = true;
          j->ok = serve_asset(j->ctx.assets, "/index.html").has_value();
        });
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "velquin-desktop: failed to start the context thread: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.ok) {
    if (job.built) std::fprintf(stderr, "velquin-desktop: the embedded web interface has no readable /index.html\n");
    std::exit(101);
  }
  return job.ctx;
}

// A start-up failure: on standard error, and, once the toolkit is up, in a
// native message dialog, so that a user who started the program from a menu
// sees it too.
[[noreturn]] void fatal(const std::string& text, const char* title = "Velquin could not start") {
  std::fprintf(stderr, "velquin-desktop: %s\n", text.c_str());
  if (g_shell && g_shell->gtk_ready) show_fatal_dialog(title, text);
  std::exit(1);
}

// The node child, watched through a process descriptor: once it ends it is
// reaped at once, and the page hears that the node service has stopped.
void watch_node_child() {
  pid_t pid = -1;
  {
    std::lock_guard lock(g_shell->daemon.mutex);
    if (g_shell->daemon.child) pid = g_shell->daemon.child->pid();
  }
  if (pid <= 0) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto on_end = +[](gint, GIOCondition, gpointer) -> gboolean {
    at_callback_edge("the node service's end", [] {
      if (g_shell->quitting) return;
      auto how = reap_ended_daemon(g_shell->daemon);
      if (!how) return;
      std::fprintf(stderr, "velquin-desktop: the node service stopped (%s)\n", how->c_str());
      Json payload = Json::object();
      payload["status"] = *how;
      payload["message"] = daemon_stopped_text(*how);
      emit_to_page("node-stopped", payload);
    });
    return G_SOURCE_REMOVE;
  };
  if (fd >= 0) {
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, on_end, GINT_TO_POINTER(fd),
                       [](gpointer data) { ::close(GPOINTER_TO_INT(data)); });
    return;
  }
  // Without process descriptors (an old kernel), look every second.
  g_timeout_add_seconds(
      1,
      +[](gpointer) -> gboolean {
        if (g_shell->quitting) return G_SOURCE_REMOVE;
        bool ended = false;
        at_callback_edge("the node service's end", [&] {
          auto how = reap_ended_daemon(g_shell->daemon);
          if (!how) return;
          ended = true;
          Json payload = Json::object();
          payload["status"] = *how;
          payload["message"] = daemon_stopped_text(*how);
          emit_to_page("node-stopped", payload);
        });
        return ended ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Shell shell;
  g_shell = &shell;

  // Services, the empty child slot, the set-up step and the command handler
  // are in place once the shell exists; the context is built on its own thread.
  shell.ctx = build_context_on_thread();

  // Build the application: the toolkit, the signals that end it, the web context.
  if (!gtk_init_check(&argc, &argv)) fatal("failed to build velquin desktop app: cannot open the display");
  shell.gtk_ready = true;
  g_unix_signal_add(SIGTERM, on_unix_signal, nullptr);
  g_unix_signal_add(SIGINT, on_unix_signal, nullptr);

  const SupervisorSettings supervisor = SupervisorSettings::defaults();
  shell.runtime = std::make_unique<DesktopRuntime>();
  shell.bridge = std::make_unique<CommandBridge>(shell.runtime->loop(), shell.runtime->blocking(), shell.clipboard,
                                                 supervisor.home, [&shell]() -> std::optional<std::string> {
                                                   auto how = reap_ended_daemon(shell.daemon);
                                                   if (!how) return std::nullopt;
                                                   return daemon_stopped_text(*how);
                                                 });

  GObjectHandle<WebKitWebContext> web(webkit_web_context_new_ephemeral());
  webkit_web_context_register_uri_scheme(web.get(), kScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  GObjectHandle<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const char* allow[] = {"velquin://app/*", nullptr};
  CHandle<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());
  g_signal_connect(content.get(), "script-message-with-reply-received::velquin", G_CALLBACK(on_script_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "velquin", nullptr);

  // The window "main", from the declared options.
  const WindowOptions& opt = shell.ctx.windows[0];
  GObjectHandle<GdkPixbuf> icon(gdk_pixbuf_new_from_data(shell.ctx.default_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE,
                                                         8, kDefaultIconSide, kDefaultIconSide, kDefaultIconSide * 4,
                                                         nullptr, nullptr));
  gtk_window_set_default_icon(icon.get());
  g_set_application_name(std::string(shell.ctx.product_name).c_str());
  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(shell.window), std::string(opt.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(shell.window), opt.inner_width, opt.inner_height);
  gtk_window_set_resizable(GTK_WINDOW(shell.window), opt.resizable);
  gtk_window_set_decorated(GTK_WINDOW(shell.window), opt.decorations);
  gtk_window_set_deletable(GTK_WINDOW(shell.window), opt.closable);
  gtk_window_set_accept_focus(GTK_WINDOW(shell.window), opt.focus);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_shell->window = nullptr;
                     g_shell->view = nullptr;
                     request_quit();
                   }),
                   nullptr);

  shell.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web.get(), "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
  webkit_settings_set_enable_javascript(settings, opt.scripts);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(shell.view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
#ifdef VELQUIN_DESKTOP_TEST_SEAM
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
#endif
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  // The page is an application, not a document: no Back/Forward/Reload menu.
  g_signal_connect(shell.view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  if (opt.drag_drop) {
    g_signal_connect(shell.view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(shell.view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
    g_signal_connect(shell.view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(shell.view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  if (opt.visible) gtk_widget_show_all(shell.window);
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
  const std::string start = std::string(kAppPrefix) + std::string(opt.start_page);
  webkit_web_view_load_uri(shell.view, start.c_str());

  // The set-up step: the node service supervisor, on the main thread, before
  // the window handles any event.
  if (auto ready = supervise_node_service(shell.daemon, supervisor); !ready) {
    if (ready.error().text.starts_with(kAlreadyOpen)) fatal(ready.error().text, "Velquin is already open");
    fatal("start-up failed: " + ready.error().text);
  }
  watch_node_child();

  if (!shell.quitting) gtk_main();

  // The exit hook: commands in flight are answered, then the child is
  // killed and reaped; the toolkit's own clean-up follows.
  shell.quitting = true;
  shell.bridge->stop();
  stop_managed_daemon(shell.daemon);
  if (shell.window) gtk_widget_destroy(shell.window);
  shell.bridge.reset();
  shell.runtime.reset();
  return 0;
}
