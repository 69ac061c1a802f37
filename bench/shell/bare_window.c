/* The yardstick for the launcher's start-up: a bare GTK 3 + WebKitGTK window
 * of the launcher's size, undecorated and centred, showing a static dark page
 * (no script, no pictures). Whatever the launcher needs beyond this is the
 * cost of its own page and shell.
 * With an address as its argument it shows that page instead, in the same
 * bare window: a way to weigh variants of the launcher's page (served by any
 * local HTTP server) without rebuilding the launcher.
 *   cc bare_window.c $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
 */
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Bare</title></head>"
    "<body style=\"margin:0;height:100vh;background:#0a0a0c;color:#fff;font:16px sans-serif\">"
    "<p style=\"padding:32px\">A static page.</p></body></html>";

int main(int argc, char **argv) {
  /* The launcher does the same on machines without a GPU render node. */
  if (access("/dev/dri/renderD128", R_OK | W_OK) != 0) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  if (argc > 1) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  else webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
