#pragma once
// The web view module's interface: a plain C table, so that the executable never links WebKit.
// The module (velmora-webview.so, next to the executable) is loaded when the window is first
// shown; until then the app costs no WebKit at all. Both sides are built from this header: a
// change to any struct below bumps velmora_webview_abi.

#include <gtk/gtk.h>

#include <stddef.h>

extern "C" {

// The scheme and host the page is served under: velmora://app/index.html.
#define VELMORA_PAGE_SCHEME "velmora"
#define VELMORA_PAGE_ORIGIN "velmora://app"

// The one symbol the module exports.
#define VELMORA_WEBVIEW_ENTRY "velmora_webview_api"

enum { velmora_webview_abi = 1 };

// One page file as the desktop serves it; the bytes stay valid for the whole run.
typedef struct VelmoraPageFile {
  const char* bytes;
  size_t size;
  const char* content_type;  // with its parameters: "text/html; charset=utf-8"
} VelmoraPageFile;

// The desktop's side, called on the main thread.
typedef struct VelmoraWebHost {
  void* data;
  // The file at path ("/index.html"); 0 when there is none.
  int (*page_file)(void* data, const char* path, VelmoraPageFile* file);
  // One message of the page ({cmd, args}) as JSON text. 1: *answer is the answer's JSON text;
  // 0: *answer is the error the page's promise rejects with. *answer is g_malloc'd; the module
  // frees it.
  int (*page_message)(void* data, const char* message, char** answer);
} VelmoraWebHost;

typedef struct VelmoraViewOptions {
  const char* start_uri;
  const char* content_security_policy;  // sent with every page file; "" for none
  VelmoraWebHost host;
} VelmoraViewOptions;

// One web view with its own web context (and so its own web and network processes).
typedef struct VelmoraWebView VelmoraWebView;

typedef struct VelmoraWebViewApi {
  int abi;  // velmora_webview_abi of the module's build
  // Adds a new view to the container (shown, with the keyboard focus) and loads the start page.
  VelmoraWebView* (*create)(GtkContainer* container, const VelmoraViewOptions* options);
  // Destroys the view and drops its web context: WebKit's processes for it end.
  void (*release)(VelmoraWebView* view);
  // Runs a script in the page's main world; the result and any failure are ignored.
  void (*evaluate)(VelmoraWebView* view, const char* script, size_t size);
  void (*focus)(VelmoraWebView* view);
} VelmoraWebViewApi;

typedef const VelmoraWebViewApi* (*VelmoraWebViewEntry)(void);

}  // extern "C"
