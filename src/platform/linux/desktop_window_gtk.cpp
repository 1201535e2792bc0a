// The Linux desktop window: GTK 3 with WebKitGTK (API 4.1).
//
// The page reaches the bridge through `window.save_export(url)` (also
// `window.DesktopExports.save_export`), a promise resolved with the result
// object. Each call runs on its own named thread; the save dialog runs on
// the GTK thread.
//
// Test hooks (environment, used by the window test only):
//   QUORVANE_DESKTOP_TEST_SCRIPT    JavaScript run once the page has loaded
//   QUORVANE_DESKTOP_TEST_SNAPSHOT  PNG path written with the view's snapshot after load
//   QUORVANE_DESKTOP_TEST_SAVE_PATH the path the save dialog answers without showing
//                                   ("" answers a cancel)
//   QUORVANE_DESKTOP_TEST_HOLD_DIALOG  the test dialog answers only once some other
//                                   bridge call has returned (or after 30 s)
// Each bridge result is printed to stdout as "save_export result: <json>"
// when any test hook is set.
#include "platform/desktop_window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>

#include "core/threads.hpp"
#include "platform/platform.hpp"

namespace quorvane::platform {

namespace {

// Injected into the top frame at document start. The guard keeps a reload from installing it
// twice. Each call gets an increasing id, and its resolve waits in pending until native code calls
// __quorvaneSaveExportDone with that id. An unknown id is ignored, and the promise never rejects.
const char* const BRIDGE_SCRIPT = R"JS(
(function () {
  if (window.DesktopExports && window.DesktopExports.save_export) return;
  var pending = {};
  var next = 1;
  function save_export(url) {
    return new Promise(function (resolve) {
      var id = next++;
      pending[id] = resolve;
      window.webkit.messageHandlers.quorvaneSaveExport.postMessage(JSON.stringify({id: id, url: String(url)}));
    });
  }
  window.__quorvaneSaveExportDone = function (id, result) {
    var resolve = pending[id];
    delete pending[id];
    if (resolve) resolve(result);
  };
  window.DesktopExports = {save_export: save_export};
  window.save_export = save_export;
})();
)JS";

// Shared by the GTK thread and the bridge threads through shared_ptr. window and view are cleared
// in on_destroy.
struct WindowState {
  DesktopWindowSettings settings;
  SaveExportHandler save_export;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;  // only touched on the GTK thread
  bool test_hooks = false;
  std::string test_script;
  std::string test_snapshot;
  bool loaded_once = false;
  // Test dialog holding.
  std::mutex calls_mutex;
  std::condition_variable calls_changed;
  // Counts bridge calls that have returned. It is guarded by calls_mutex, and the held test dialog
  // waits on it.
  int calls_returned = 0;
};

// Alive while the window exists; bridge threads that finish later find it gone.
std::shared_ptr<WindowState>* g_state = nullptr;

std::string origin_of(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  auto end = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, end);
}

bool is_web_url(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// A response whose MIME type the view cannot show is downloaded. A navigation to an http(s) url of
// another origin opens in the system browser and is ignored here. A same-origin pop-up loads in
// this view. Everything else gets WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  if (is_web_url(uri) && origin_of(uri) != origin_of(state->settings.url)) {
    std::string error = open_in_system_browser(uri);
    if (!error.empty()) std::fprintf(stderr, "external link failed: %s\n", error.c_str());
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Same-origin pop-ups open in the one window.
    webkit_web_view_load_request(state->view, request);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Carries one result to the GTK thread. Its shared_ptr keeps the state alive until delivery.
struct Delivery {
  std::shared_ptr<WindowState> state;
  long long id;
  std::string result_json;
};

gboolean deliver_result(gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  // Delivers only if the same window state is still current and its view exists. After the window
  // closes, the result is dropped.
  if (g_state && *g_state == delivery->state && delivery->state->view) {
    // result_json is placed into the script as a raw JavaScript expression, for example
    // "window.__quorvaneSaveExportDone(7, {...});".
    std::string script = "window.__quorvaneSaveExportDone(" + std::to_string(delivery->id) + ", " +
                         delivery->result_json + ");";
    webkit_web_view_evaluate_javascript(delivery->state->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  return G_SOURCE_REMOVE;
}

// Runs on the GTK thread when the page posts a message. A message that does not parse still runs
// the handler with id 0 and an empty url.
void on_save_message(WebKitUserContentManager*, WebKitJavascriptResult* js_result, gpointer) {
  if (!g_state) return;
  std::shared_ptr<WindowState> state = *g_state;
  JSCValue* value = webkit_javascript_result_get_js_value(js_result);
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  // {"id": n, "url": "..."} as produced by the bridge script.
  JSCContext* ctx = jsc_value_get_context(value);
  JSCValue* parsed = jsc_value_new_from_json(ctx, message.c_str());
  long long id = 0;
  std::string url;
  if (parsed && jsc_value_is_object(parsed)) {
    JSCValue* id_value = jsc_value_object_get_property(parsed, "id");
    JSCValue* url_value = jsc_value_object_get_property(parsed, "url");
    id = jsc_value_to_int32(id_value);
    char* u = jsc_value_to_string(url_value);
    url = u ? u : "";
    g_free(u);
    g_object_unref(id_value);
    g_object_unref(url_value);
  }
  if (parsed) g_object_unref(parsed);
  // The handler runs on its own detached thread, so the GTK loop stays free to run the save dialog
  // and deliver results while the handler blocks. The thread keeps its own copy of the state.
  core::start_named_thread("quorvane-save-export", [state, id, url] {
    std::string result = state->save_export(url);
    if (state->test_hooks) {
      std::printf("save_export result: %s\n", result.c_str());
      std::fflush(stdout);
    }
    {
      // The count is raised under the lock before the notify, so a waiting test dialog sees the
      // new value.
      std::lock_guard lock(state->calls_mutex);
      ++state->calls_returned;
    }
    state->calls_changed.notify_all();
    // The view may only be touched on the GTK thread, so the result is queued to the main context
    // as an idle callback.
    g_idle_add(deliver_result, new Delivery{state, id, result});
  }).detach();
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface) {
    cairo_surface_write_to_png(surface, state->test_snapshot.c_str());
    cairo_surface_destroy(surface);
    std::printf("snapshot written\n");
  } else {
    std::printf("snapshot failed: %s\n", error ? error->message : "unknown");
    if (error) g_error_free(error);
  }
  std::fflush(stdout);
}

// Only the first finished load runs the test hooks. Later navigations in the same window do not
// run them again.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (event != WEBKIT_LOAD_FINISHED || state->loaded_once) return;
  state->loaded_once = true;
  if (!state->test_snapshot.empty()) {
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, state);
  }
  if (!state->test_script.empty()) {
    webkit_web_view_evaluate_javascript(view, state->test_script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
}

gboolean on_stop_signal(gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  if (state->window) gtk_widget_destroy(state->window);
  // Destroying the window leads to on_destroy, which quits the loop. The source is kept until it
  // is removed after gtk_main returns.
  return G_SOURCE_CONTINUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  // Clearing these makes later deliveries and stop signals skip the window.
  state->window = nullptr;
  state->view = nullptr;
  gtk_main_quit();
}

// Lives on the caller's stack. The caller blocks on the future until run_dialog sets the value, so
// the pointer passed to the main context stays valid.
struct DialogCall {
  std::string suggested;
  GtkWindow* parent;
  std::promise<std::vector<std::string>> answer;
};

gboolean run_dialog(gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  std::vector<std::string> paths;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new("保存导出文件", call->parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                             "保存", "取消");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, call->suggested.c_str());
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "Excel (*.xlsx)");
  gtk_file_filter_add_pattern(filter, "*.xlsx");
  gtk_file_chooser_add_filter(chooser, filter);
  // Cancel or close leaves paths empty. Each file name is copied, then freed along with its list.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = files; it; it = it->next) {
      paths.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  g_object_unref(dialog);
  call->answer.set_value(std::move(paths));
  return G_SOURCE_REMOVE;
}

// Holds only a weak_ptr, so calling the function after the window is gone returns no paths.
SaveDialogFunction make_dialog(const std::shared_ptr<WindowState>& state) {
  std::weak_ptr<WindowState> weak = state;
  return [weak](const std::string& suggested) -> std::vector<std::string> {
    auto state = weak.lock();
    if (!state) return {};
    if (auto path = get_env("QUORVANE_DESKTOP_TEST_SAVE_PATH")) {
      if (get_env("QUORVANE_DESKTOP_TEST_HOLD_DIALOG")) {
        std::unique_lock lock(state->calls_mutex);
        // Waits until some other bridge call has returned, or 30 seconds at most, before
        // answering.
        state->calls_changed.wait_for(lock, std::chrono::seconds(30), [&] { return state->calls_returned > 0; });
      }
      // An empty test path answers as a cancel.
      if (path->empty()) return {};
      return {*path};
    }
    DialogCall call{suggested, state->window ? GTK_WINDOW(state->window) : nullptr, {}};
    auto future = call.answer.get_future();
    // On the default main context. If the caller already owns that context, run_dialog runs at
    // once; otherwise it is queued for the GTK thread.
    g_main_context_invoke(nullptr, run_dialog, &call);
    return future.get();
  };
}

}  // namespace

std::string run_desktop_window(const DesktopWindowSettings& settings, SaveExportHandler save_export,
                               WindowCreated on_created) {
  if (!gtk_init_check(nullptr, nullptr)) return "无法打开桌面窗口：没有可用的图形显示";
  auto state = std::make_shared<WindowState>();
  state->settings = settings;
  state->save_export = std::move(save_export);
  state->test_script = get_env("QUORVANE_DESKTOP_TEST_SCRIPT").value_or("");
  state->test_snapshot = get_env("QUORVANE_DESKTOP_TEST_SNAPSHOT").value_or("");
  // QUORVANE_DESKTOP_TEST_HOLD_DIALOG alone does not turn on result printing.
  state->test_hooks = !state->test_script.empty() || !state->test_snapshot.empty() ||
                      get_env("QUORVANE_DESKTOP_TEST_SAVE_PATH").has_value();

  // Persistent storage: cookies and local storage survive restarts.
  std::error_code ec;
  // Errors are ignored here; WebKit then uses the same directories as given.
  std::filesystem::create_directories(settings.storage_dir, ec);
  std::string data_dir = (settings.storage_dir / "data").string();
  std::string cache_dir = (settings.storage_dir / "cache").string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  std::string cookies = (settings.storage_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Added at document start, so save_export exists before the page's own scripts run.
  WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::quorvaneSaveExport", G_CALLBACK(on_save_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "quorvaneSaveExport");

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  state->view = WEBKIT_WEB_VIEW(view);
  GdkRGBA background;
  if (gdk_rgba_parse(&background, settings.background.c_str())) {
    webkit_web_view_set_background_color(state->view, &background);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state->window = window;
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  GdkGeometry geometry{};
  geometry.min_width = settings.min_width;
  geometry.min_height = settings.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string css_text = "window { background-color: " + settings.background + "; }";
  gtk_css_provider_load_from_data(css, css_text.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window), view);

  // Callbacks get the raw state pointer. The local shared_ptr keeps the state alive until this
  // function returns, after the loop ends.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), state.get());
  guint sigint = g_unix_signal_add(SIGINT, on_stop_signal, state.get());
  guint sigterm = g_unix_signal_add(SIGTERM, on_stop_signal, state.get());

  // Set before on_created and before the page loads, so the first bridge message already finds the
  // state.
  g_state = new std::shared_ptr<WindowState>(state);
  if (on_created) on_created(make_dialog(state));

  webkit_web_view_load_uri(state->view, settings.url.c_str());
  gtk_widget_show_all(window);
  gtk_main();

  // The signal sources are removed and g_state is deleted after the loop. Bridge threads still
  // running keep their own state copies, and any result they queue later is dropped by
  // deliver_result.
  g_source_remove(sigint);
  g_source_remove(sigterm);
  delete g_state;
  g_state = nullptr;
  g_object_unref(content);
  g_object_unref(context);
  g_object_unref(data_manager);
  return "";
}

}  // namespace quorvane::platform
