/* drag-source PATH: a window "velquin-drag-source" that fills its 200x200
 * area with a drag source offering PATH (any bytes) as a text/uri-list, for a
 * pointer-driven drag onto another window. */
#include <gtk/gtk.h>
#include <stdio.h>

static const char* g_path;

static void on_data_get(GtkWidget* w, GdkDragContext* ctx, GtkSelectionData* data, guint info, guint time,
                        gpointer user) {
  (void)w, (void)ctx, (void)info, (void)time, (void)user;
  gchar* uri = g_filename_to_uri(g_path, NULL, NULL);
  gchar* uris[] = {uri, NULL};
  gtk_selection_data_set_uris(data, uris);
  g_free(uri);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: drag-source PATH\n");
    return 2;
  }
  g_path = argv[1];
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "velquin-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 1000, 50);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target = {(gchar*)"text/uri-list", 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
