#include "app/web_view.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/log.h"

namespace kestrav {

namespace {

constexpr std::string_view kViewTarget = "kestrav::shell";
constexpr std::string_view kPageTarget = "kestrav::page";
constexpr char kJournalHandler[] = "kestravJournal";

// ---- Origins -------------------------------------------------------------------------------

struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return text;
}

// The origin of an absolute address; a blob: address has the origin of the address inside it.
std::optional<Origin> origin_of(std::string_view uri) {
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return std::nullopt;
  Origin origin{lower(g_uri_get_scheme(parsed)),
                g_uri_get_host(parsed) == nullptr ? "" : lower(g_uri_get_host(parsed)),
                g_uri_get_port(parsed)};
  const std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  if (origin.scheme == "blob") return origin_of(path);
  if (origin.port == -1) {
    if (origin.scheme == "http") origin.port = 80;
    if (origin.scheme == "https") origin.port = 443;
  }
  return origin;
}

bool is_web(const Origin& origin) {
  return (origin.scheme == "http" || origin.scheme == "https") && !origin.host.empty();
}

// ---- Per-view state ------------------------------------------------------------------------

struct ViewState {
  std::string home_url;
  std::deque<std::chrono::steady_clock::time_point> reloads;  // within the last span
};

ViewState& state_of(WebKitWebView* view) {
  return *static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), "kestrav-view-state"));
}

// ---- Navigation ----------------------------------------------------------------------------

void open_outside(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    log::info(kViewTarget, {{"url", uri}}, "adresse ouverte dans le navigateur du système");
  } else {
    log::warn(kViewTarget, {{"url", uri}, {"error", error->message}},
              "le navigateur du système n'a pas pu ouvrir l'adresse");
    g_error_free(error);
  }
}

gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the engine's default
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = target == nullptr ? "" : target;
  switch (judge_navigation(state_of(view).home_url, uri, new_window)) {
    case Navigation::load:
      webkit_policy_decision_use(decision);
      break;
    case Navigation::open_outside:
      webkit_policy_decision_ignore(decision);
      open_outside(uri);
      break;
    case Navigation::refuse:
      webkit_policy_decision_ignore(decision);
      log::warn(kViewTarget, {{"url", uri}, {"new_window", new_window}},
                "navigation refusée : la fenêtre reste sur la page du poste");
      break;
  }
  return TRUE;
}

// ---- Context menu --------------------------------------------------------------------------

bool is_editing_action(WebKitContextMenuAction action) {
  static constexpr std::array kKept{
      WEBKIT_CONTEXT_MENU_ACTION_COPY,          WEBKIT_CONTEXT_MENU_ACTION_CUT,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,         WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
      WEBKIT_CONTEXT_MENU_ACTION_DELETE,        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
      WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,  WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
      WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
  };
  return std::find(kKept.begin(), kKept.end(), action) != kKept.end();
}

// The engine's menu offers back, forward, stop, reload and link or image entries that would take
// the window away from the station: only the editing entries stay, and no menu opens without one.
gboolean trim_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                           WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it != nullptr; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    if (!webkit_context_menu_item_is_separator(item) &&
        !is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // Separators left at either end or side by side.
  bool previous_separator = true;
  items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it != nullptr; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    const bool last = it->next == nullptr;
    if (separator && (previous_separator || last)) {
      webkit_context_menu_remove(menu, item);
    } else {
      previous_separator = separator;
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
}

// ---- Downloads -----------------------------------------------------------------------------

std::string download_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return dir != nullptr ? dir : g_get_home_dir();
}

struct SaveChoice {
  WebKitDownload* download;  // one reference, held while the dialog is open
};

void on_save_answer(GtkDialog* dialog, gint answer, gpointer data) {
  auto* choice = static_cast<SaveChoice*>(data);
  WebKitDownload* download = choice->download;
  if (answer == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // The dialog has asked before replacing a file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, path);
    g_free(path);
  } else {
    g_object_set_data(G_OBJECT(download), "kestrav-refused", GINT_TO_POINTER(1));
    log::info(kViewTarget, "enregistrement refusé par l'utilisateur");
    webkit_download_cancel(download);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  g_object_unref(download);
  delete choice;
}

// Asks where to save, starting in the user's download folder with the suggested name; the answer
// comes later (the download waits for it).
gboolean choose_destination(WebKitDownload* download, gchar* suggested_name, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  GtkWidget* top = view == nullptr ? nullptr : gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Enregistrer le fichier", top != nullptr && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SAVE, "_Annuler", GTK_RESPONSE_CANCEL, "_Enregistrer",
      GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), download_dir().c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name);
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_answer),
                   new SaveChoice{WEBKIT_DOWNLOAD(g_object_ref(download))});
  gtk_widget_show(dialog);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  g_object_set_data(G_OBJECT(download), "kestrav-failed", GINT_TO_POINTER(1));
  if (g_object_get_data(G_OBJECT(download), "kestrav-refused") != nullptr) return;
  const char* destination = webkit_download_get_destination(download);
  log::warn(kViewTarget,
            {{"destination", destination == nullptr ? "" : destination},
             {"error", error->message}},
            "échec de l'enregistrement du fichier");
}

void on_download_finished(WebKitDownload* download, gpointer) {
  if (g_object_get_data(G_OBJECT(download), "kestrav-failed") != nullptr) return;
  const char* destination = webkit_download_get_destination(download);
  log::info(kViewTarget, {{"destination", destination == nullptr ? "" : destination}},
            "fichier enregistré");
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(choose_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// ---- Web process end -----------------------------------------------------------------------

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "arrêt brutal";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "limite de mémoire dépassée";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      break;
  }
  return "inconnue";
}

// The window would otherwise keep the last frame, looking live: the page is loaded again, unless
// it has already been reloaded kMaxReloads times in the last kReloadSpanSeconds (a page that dies
// at once would loop).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // the program's own request
  log::error(kViewTarget, {{"reason", reason_text(reason)}},
             "le processus de la page s'est arrêté");
  ViewState& state = state_of(view);
  const auto now = std::chrono::steady_clock::now();
  while (!state.reloads.empty() &&
         now - state.reloads.front() > std::chrono::seconds(kReloadSpanSeconds)) {
    state.reloads.pop_front();
  }
  if (state.reloads.size() >= static_cast<std::size_t>(kMaxReloads)) {
    log::error(kViewTarget, {{"reloads", state.reloads.size()}},
               "page non rechargée : son processus s'arrête trop souvent");
    return;
  }
  state.reloads.push_back(now);
  log::info(kViewTarget, {{"url", state.home_url}}, "page rechargée");
  webkit_web_view_load_uri(view, state.home_url.c_str());
}

// ---- The page's errors ---------------------------------------------------------------------

// Runs first in every page: uncaught errors, rejected promises and console.error go to the log
// handler with the page's file, line and column (console.error: its caller's).
constexpr char kJournalScript[] = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers.kestravJournal;
  if (!handler) return;
  const post = (message, where) => {
    try {
      handler.postMessage({ message: String(message), file: where.file || '',
                            line: where.line || 0, column: where.column || 0 });
    } catch (_) {}
  };
  // JavaScriptCore's stack lines read "name@file:line:column".
  const frame = (stack, depth) => {
    const line = String(stack || '').split('\n')[depth] || '';
    const m = /([^@\s]+):(\d+):(\d+)$/.exec(line);
    return m ? { file: m[1], line: Number(m[2]), column: Number(m[3]) } : {};
  };
  const text = (v) => {
    if (v instanceof Error) return v.name + ': ' + v.message;
    if (typeof v === 'object' && v !== null) {
      try { return JSON.stringify(v); } catch (_) { return String(v); }
    }
    return String(v);
  };
  addEventListener('error', (e) => {
    if (!(e instanceof ErrorEvent)) return;  // a resource that failed to load
    post('erreur de script : ' + e.message, { file: e.filename, line: e.lineno, column: e.colno });
  }, true);
  addEventListener('unhandledrejection', (e) => {
    post('promesse rejetée : ' + text(e.reason), frame(e.reason && e.reason.stack, 0));
  });
  const consoleError = console.error;
  console.error = function (...args) {
    post('console.error : ' + args.map(text).join(' '), frame(new Error().stack, 1));
    return consoleError.apply(this, args);
  };
})();)JS";

std::string property_text(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  gchar* text = jsc_value_to_string(value);
  std::string result = text == nullptr ? "" : text;
  g_free(text);
  g_object_unref(value);
  return result;
}

std::int64_t property_number(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  const auto number = static_cast<std::int64_t>(jsc_value_to_int32(value));
  g_object_unref(value);
  return number;
}

void on_journal_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(message)) return;
  log::error(kPageTarget,
             {{"file", property_text(message, "file")},
              {"line", property_number(message, "line")},
              {"column", property_number(message, "column")}},
             "{}", property_text(message, "message"));
}

}  // namespace

Navigation judge_navigation(std::string_view home_url, std::string_view target, bool new_window) {
  const auto home = origin_of(home_url);
  const auto to = origin_of(target);
  if (!to) return Navigation::refuse;
  if (home && *to == *home) return new_window ? Navigation::refuse : Navigation::load;
  return is_web(*to) ? Navigation::open_outside : Navigation::refuse;
}

std::string gl_renderer() {
  // A window of its own, never shown: GTK draws a window through OpenGL once a context was made
  // for it, which would put the station's window on the renderer being asked about.
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_widget_realize(probe);
  GError* error = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(gtk_widget_get_window(probe), &error);
  std::string renderer;
  if (context != nullptr && gdk_gl_context_realize(context, &error)) {
    gdk_gl_context_make_current(context);
    const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    renderer = name == nullptr ? "" : name;
    gdk_gl_context_clear_current();
  }
  g_clear_error(&error);
  if (context != nullptr) g_object_unref(context);
  gtk_widget_destroy(probe);
  return renderer;
}

bool is_software_renderer(std::string_view renderer) {
  for (std::string_view name : {"llvmpipe", "softpipe", "SwiftShader"}) {
    if (renderer.find(name) != std::string_view::npos) return true;
  }
  return false;
}

WebKitWebView* new_station_view(const WebViewSettings& settings) {
  const std::string data_dir = (settings.storage_dir / "data").string();
  const std::string cache_dir = (settings.storage_dir / "cache").string();
  WebKitWebsiteDataManager* storage = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(storage);
  g_object_unref(storage);
  if (!settings.languages.empty()) {
    std::vector<const gchar*> languages;
    for (const auto& language : settings.languages) languages.push_back(language.c_str());
    languages.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, languages.data());
  }
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* journal = webkit_user_script_new(
      kJournalScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, journal);
  webkit_user_script_unref(journal);
  g_signal_connect(content, "script-message-received::kestravJournal",
                   G_CALLBACK(on_journal_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kJournalHandler);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(context);  // the view holds its context and content manager
  g_object_unref(content);
  g_object_set_data_full(G_OBJECT(view), "kestrav-view-state", new ViewState{settings.home_url, {}},
                         [](gpointer state) { delete static_cast<ViewState*>(state); });

  if (settings.cpu_drawing) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GdkRGBA background;
  if (!settings.background.empty() && gdk_rgba_parse(&background, settings.background.c_str())) {
    webkit_web_view_set_background_color(view, &background);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(trim_context_menu), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   nullptr);
  return view;
}

}  // namespace kestrav
