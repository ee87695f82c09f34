/* The smallest program on the app's desktop stack, for bench/app_startup.sh to measure the app
 * against: one Ayatana AppIndicator whose menu has as many entries as the app's idle menu, and,
 * depending on PEER_VIEW:
 *   0  nothing else ("tray"): not linked with WebKit;
 *   1  a hidden 420x320 window holding a WebKitWebView made at start and loading a small page
 *      from memory ("tray+view");
 *   2  linked with WebKit, the window and its view made only when "Open window" is clicked
 *      ("tray+lazy view").
 * The icon is a PNG written into $XDG_RUNTIME_DIR and found through the indicator's theme path,
 * as the app does it. "Quit" ends the program with status 0.
 * Build: cc -O2 -DPEER_VIEW=N tray_peer.c $(pkg-config --cflags --libs gtk+-3.0
 *        ayatana-appindicator3-0.1 [webkit2gtk-4.1 when N > 0]) */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <string.h>

#ifndef PEER_VIEW
#define PEER_VIEW 0
#endif

#if PEER_VIEW > 0
#include <webkit2/webkit2.h>

static const char page[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Peer</title></head>"
    "<body><h1>Peer</h1><p>A small page loaded from memory.</p>"
    "<button>Continue</button></body></html>";

static GtkWidget* window;

static gboolean hide_on_delete(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)event;
  (void)data;
  gtk_widget_hide(widget);
  return TRUE;
}

static void make_window(void) {
  if (window != NULL) return;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Peer");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 320);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "delete-event", G_CALLBACK(hide_on_delete), NULL);
  GtkWidget* view = webkit_web_view_new();
  gtk_widget_set_size_request(view, 420, 320);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  gtk_widget_show(view);
}

static void open_window(GtkMenuItem* item, gpointer data) {
  (void)item;
  (void)data;
  make_window();
  gtk_window_present(GTK_WINDOW(window));
}
#endif

static void quit(GtkMenuItem* item, gpointer data) {
  (void)item;
  (void)data;
  gtk_main_quit();
}

static GtkWidget* entry(GtkWidget* menu, const char* label, gboolean enabled) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_widget_set_sensitive(item, enabled);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

static GtkWidget* check(GtkWidget* menu, const char* label, gboolean active) {
  GtkWidget* item = gtk_check_menu_item_new_with_label(label);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), active);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

/* The app's idle menu, signed in with the device attached. */
static GtkWidget* build_menu(void) {
  GtkWidget* menu = gtk_menu_new();
  entry(menu, "Device ready", FALSE);
  entry(menu, "Signed in", FALSE);
  check(menu, "Sound", TRUE);
  GtkWidget* notifications = entry(menu, "Notifications", TRUE);
  GtkWidget* sub = gtk_menu_new();
  check(sub, "All", TRUE);
  check(sub, "Needs you", FALSE);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(notifications), sub);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget* open = entry(menu, "Open window", TRUE);
#if PEER_VIEW > 0
  g_signal_connect(open, "activate", G_CALLBACK(open_window), NULL);
#else
  (void)open;
#endif
  entry(menu, "About", TRUE);
  g_signal_connect(entry(menu, "Quit", TRUE), "activate", G_CALLBACK(quit), NULL);
  gtk_widget_show_all(menu);
  return menu;
}

static gboolean write_icon(const char* dir, const char* name) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 36, 36);
  gdk_pixbuf_fill(pixbuf, 0x000000ff);
  char* path = g_strdup_printf("%s/%s.png", dir, name);
  gboolean saved = gdk_pixbuf_save(pixbuf, path, "png", NULL, NULL);
  g_free(path);
  g_object_unref(pixbuf);
  return saved;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* dir = g_get_user_runtime_dir();
  const char* icon = "velmora-bench-peer";
  if (!write_icon(dir, icon)) return 1;
  AppIndicator* indicator =
      app_indicator_new("velmora-bench-peer", icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(indicator, dir);
  app_indicator_set_title(indicator, "Peer");
  app_indicator_set_menu(indicator, GTK_MENU(build_menu()));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
#if PEER_VIEW == 1
  make_window();
#endif
  gtk_main();
  g_object_unref(indicator);
  return 0;
}
