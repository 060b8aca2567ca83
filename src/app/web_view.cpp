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
#include <utility>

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

// An absolute address: its origin and path. A blob: address has the origin of the address inside
// it.
struct Address {
  Origin origin;
  std::string path;
  bool blob = false;
};

std::optional<Address> address_of(std::string_view uri) {
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return std::nullopt;
  Address address{{lower(g_uri_get_scheme(parsed)),
                   g_uri_get_host(parsed) == nullptr ? "" : lower(g_uri_get_host(parsed)),
                   g_uri_get_port(parsed)},
                  g_uri_get_path(parsed)};
  g_uri_unref(parsed);
  Origin& origin = address.origin;
  if (origin.scheme == "blob") {
    auto inner = address_of(address.path);
    if (inner) inner->blob = true;
    return inner;
  }
  if (origin.port == -1) {
    if (origin.scheme == "http") origin.port = 80;
    if (origin.scheme == "https") origin.port = 443;
  }
  return address;
}

bool is_web(const Origin& origin) {
  return (origin.scheme == "http" || origin.scheme == "https") && !origin.host.empty();
}

// ---- Per-view state ------------------------------------------------------------------------

struct ViewState {
  std::string home_url;
  Recovery recovery;
  // The view that holds this state, and the content that shows either it or the notice.
  WebKitWebView* view = nullptr;
  GtkStack* content = nullptr;
  GtkWidget* notice = nullptr;
  GtkLabel* cause = nullptr;
  GtkLabel* since = nullptr;
  GtkLabel* next = nullptr;

  std::deque<std::chrono::steady_clock::time_point> reloads;  // within the last span
  int give_ups = 0;         // in a row, since the page last stayed up
  std::string shown_until;  // when the page was last on screen, as the notice says it
  bool loaded = false;      // the page has finished loading since it last went: it is on screen
  bool started = false;     // the page's process has begun loading it since the last one went
  bool trying = false;      // a try after a give-up is loading; the notice stays until it has
  guint next_try = 0;       // the timer of the next try
  guint steady_check = 0;   // the timer after which a tried page counts as steady

  guint ask_timer = 0;  // asks the page whether it answers, every ask_every
  std::chrono::milliseconds ask_every{};
  std::chrono::steady_clock::time_point last_ask;  // when the timer last ran
  unsigned question = 0;                           // the number of the last question asked
  // While a question is unanswered: when the page's silence began (see ask_page).
  std::optional<std::chrono::steady_clock::time_point> asked_at;

  // The window's dialogs that the page waits on, open now: while one is, the page cannot answer.
  int dialogs_open = 0;
  unsigned pages_gone = 0;  // a dialog opened for a page that has gone since counts for none
  // The page's script dialog on screen, the request it answers (one reference) and, for a
  // prompt, its entry.
  GtkWidget* script_dialog = nullptr;
  WebKitScriptDialog* script_request = nullptr;
  GtkEntry* prompt_entry = nullptr;

  ~ViewState() {
    stop_timers();
    stop_asking();
  }
  // The timers of the recovery.
  void stop_timers() {
    for (guint* timer : {&next_try, &steady_check}) {
      if (*timer != 0) g_source_remove(*timer);
      *timer = 0;
    }
  }
  void stop_asking() {
    if (ask_timer != 0) g_source_remove(ask_timer);
    ask_timer = 0;
  }
};

ViewState& state_of(WebKitWebView* view) {
  return *static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), "kestrav-view-state"));
}

void end_script_dialog(ViewState& state);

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
  const Trigger trigger =
      new_window ? Trigger::new_window
      : webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
          ? Trigger::link_click
          : Trigger::other;
  switch (judge_navigation(state_of(view).home_url, uri, trigger)) {
    case Navigation::load:
      webkit_policy_decision_use(decision);
      break;
    case Navigation::save:
      webkit_policy_decision_download(decision);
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

// The UTC time `from_now` away (before now when negative), as the notice gives it
// ("16/12/2026 à 21:31:07 UTC").
std::string utc_time(std::chrono::milliseconds from_now = {}) {
  GDateTime* now = g_date_time_new_now_utc();
  GDateTime* then = g_date_time_add(now, std::chrono::microseconds(from_now).count());
  gchar* text = g_date_time_format(then, "%d/%m/%Y à %H:%M:%S UTC");
  std::string result = text == nullptr ? "" : text;
  g_free(text);
  g_date_time_unref(then);
  g_date_time_unref(now);
  return result;
}

gboolean steady_reached(gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  state.steady_check = 0;
  state.give_ups = 0;
  state.reloads.clear();
  log::info(kViewTarget, "page rétablie : ses rechargements sont comptés à nouveau");
  return G_SOURCE_REMOVE;
}

// Loads the given-up page again; the notice stays until it has loaded. A page that then stays up
// for the steady time is counted afresh.
void try_again(ViewState& state) {
  state.stop_timers();
  state.trying = true;
  gtk_label_set_text(state.next, "Rechargement de la page en cours…");
  log::info(kViewTarget, {{"url", state.home_url}}, "page rechargée");
  webkit_web_view_load_uri(state.view, state.home_url.c_str());
  state.steady_check =
      g_timeout_add(static_cast<guint>(state.recovery.steady.count()), steady_reached, &state);
}

gboolean next_try_due(gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  state.next_try = 0;
  try_again(state);
  return G_SOURCE_REMOVE;
}

// The page is not reloaded at once any more: the notice takes its place, so that no frozen picture
// passes for the live one, and the page is tried again later, each time later still.
void give_up(ViewState& state, const char* reason) {
  ++state.give_ups;
  auto wait = state.recovery.first_wait;
  for (int i = 1; i < state.give_ups && wait < state.recovery.longest_wait; ++i) wait *= 2;
  wait = std::min(wait, state.recovery.longest_wait);
  log::error(kViewTarget,
             {{"reloads", state.reloads.size()},
              {"next_try_s", std::chrono::duration<double>(wait).count()}},
             "page non rechargée : son processus s'arrête trop souvent");
  gtk_label_set_text(state.cause,
                     (std::string("Le processus de la page du poste s'arrête trop souvent "
                                  "(dernière cause : ") +
                      reason + ") : la fenêtre a cessé de la recharger.")
                         .c_str());
  gtk_label_set_text(
      state.since,
      ("Aucune situation n'est affichée depuis le " + state.shown_until + ".").c_str());
  gtk_label_set_text(state.next, ("Nouvel essai automatique le " + utc_time(wait) + ".").c_str());
  gtk_stack_set_visible_child(state.content, state.notice);
  state.next_try = g_timeout_add(static_cast<guint>(wait.count()), next_try_due, &state);
}

// The page's process died, or was ended for not answering (`silent` for so long). The window
// would otherwise keep the last frame, looking live: the page is loaded again, unless it has
// already been reloaded max_reloads times in the reload span (a page that dies at once would
// loop), or it went again after a try that followed a give-up.
void page_gone(ViewState& state, const char* cause,
               std::chrono::steady_clock::duration silent = {}) {
  // The picture was on screen until the page went (a silent page's only until it fell silent),
  // unless the page went while it was still loading: then it is as old as the last one.
  if (state.loaded) {
    state.shown_until = utc_time(-std::chrono::duration_cast<std::chrono::milliseconds>(silent));
  }
  state.loaded = false;
  state.started = false;
  // An answer still on its way came from the page that went, and so did the dialogs it waited on:
  // a script dialog of its own is put away.
  ++state.question;
  state.asked_at.reset();
  ++state.pages_gone;
  state.dialogs_open = 0;
  end_script_dialog(state);
  if (state.give_ups > 0) {
    state.stop_timers();
    state.trying = false;
    give_up(state, cause);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  while (!state.reloads.empty() && now - state.reloads.front() > state.recovery.reload_span) {
    state.reloads.pop_front();
  }
  if (state.reloads.size() >= static_cast<std::size_t>(state.recovery.max_reloads)) {
    give_up(state, cause);
    return;
  }
  state.reloads.push_back(now);
  log::info(kViewTarget, {{"url", state.home_url}}, "page rechargée");
  webkit_web_view_load_uri(state.view, state.home_url.c_str());
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  // The program's own request: a page that stopped answering, already taken as gone.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  log::error(kViewTarget, {{"reason", reason_text(reason)}},
             "le processus de la page s'est arrêté");
  page_gone(state_of(view), reason_text(reason));
}

// ---- Whether the page answers --------------------------------------------------------------

// A script in an endless loop, a stuck engine or a stopped process leave the last frame on screen,
// clock and markers frozen, and the engine reports nothing while it waits for nothing from the
// page. So the window asks: the page runs a script that returns at once, which waits only for the
// page's main thread.
//
// The page is hung when a question has gone unanswered for the hang limit while the page waited
// on none of the window's dialogs. Its script dialogs and the print dialog hold the page's main
// thread until they close: while one is open the silence is not counted, however long the
// operator takes, and it counts again from the dialog's close, as if the question were asked
// then. File and colour choosers and permission requests leave the page running.
//
// A page is asked only once its process has begun loading it. Until then the process is being
// started, which on a busy or cold machine can take longer than the hang limit: were that silence
// counted, each new page would be ended before it could answer.

void on_answer(GObject* source, GAsyncResult* result, gpointer question) {
  auto* view = WEBKIT_WEB_VIEW(source);
  GError* error = nullptr;
  // A view without a process answers at once with an error: nothing is running to hang.
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, &error);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  ViewState& state = state_of(view);
  if (GPOINTER_TO_UINT(question) != state.question) return;  // asked of a page that has gone since
  state.asked_at.reset();
}

void ask(ViewState& state, std::chrono::steady_clock::time_point now) {
  state.asked_at = now;
  webkit_web_view_evaluate_javascript(state.view, "0", -1, nullptr, nullptr, nullptr, on_answer,
                                      GUINT_TO_POINTER(++state.question));
}

gboolean ask_page(gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  const auto now = std::chrono::steady_clock::now();
  // The window's own thread was held up: the answer may be waiting in its queue, so the silence
  // counts from now.
  if (state.asked_at && now - state.last_ask > 2 * state.ask_every) state.asked_at = now;
  state.last_ask = now;
  if (!state.started) return G_SOURCE_CONTINUE;
  if (!state.asked_at) {
    ask(state, now);
    return G_SOURCE_CONTINUE;
  }
  const auto silent = now - *state.asked_at;
  if (state.dialogs_open > 0 || silent < state.recovery.hang_limit) return G_SOURCE_CONTINUE;
  log::error(kViewTarget, {{"silent_s", std::chrono::duration<double>(silent).count()}},
             "la page ne répond plus : la fenêtre met fin à son processus");
  // Ended at the program's request, the process is not counted as a second death.
  webkit_web_view_terminate_web_process(state.view);
  page_gone(state, "la page ne répond plus", silent);
  return G_SOURCE_CONTINUE;
}

// ---- The window's dialogs that the page waits on -------------------------------------------

void dialog_opened(ViewState& state) { ++state.dialogs_open; }

// A dialog opened for `page` (the count of pages gone then) has closed. Once none is open, the
// page's silence counts from now: a question is asked at once unless one awaits its answer.
void dialog_closed(ViewState& state, unsigned page) {
  if (page != state.pages_gone || --state.dialogs_open > 0 || state.ask_timer == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (state.asked_at) {
    state.asked_at = now;
  } else {
    ask(state, now);
  }
}

GtkWindow* window_of(WebKitWebView* view) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
}

// Gives the page its script dialog's answer and puts the dialog away: the page goes on.
void end_script_dialog(ViewState& state) {
  GtkWidget* dialog = std::exchange(state.script_dialog, nullptr);
  if (dialog == nullptr) return;
  webkit_script_dialog_close(state.script_request);
  webkit_script_dialog_unref(std::exchange(state.script_request, nullptr));
  state.prompt_entry = nullptr;
  const unsigned page = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(dialog), "kestrav-page"));
  gtk_widget_destroy(dialog);
  dialog_closed(state, page);
}

void on_script_dialog_answer(GtkDialog*, gint answer, gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  const bool accepted = answer == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(state.script_request)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(state.script_request, accepted);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Refused, the prompt gives the page null.
      if (accepted) {
        webkit_script_dialog_prompt_set_text(state.script_request,
                                             gtk_entry_get_text(state.prompt_entry));
      }
      break;
  }
  end_script_dialog(state);
}

// An alert, a confirmation or a prompt holds the page's scripts until the operator answers. The
// window shows it itself, in a dialog over the window, so that it knows when it closes.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer) {
  ViewState& state = state_of(view);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  GtkWidget* dialog = gtk_message_dialog_new(
      window_of(view), GTK_DIALOG_MODAL,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(request));
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Annuler", GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(request));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
                     entry, FALSE, FALSE, 0);
    state.prompt_entry = GTK_ENTRY(entry);
  }
  g_object_set_data(G_OBJECT(dialog), "kestrav-page", GUINT_TO_POINTER(state.pages_gone));
  g_signal_connect(dialog, "response", G_CALLBACK(on_script_dialog_answer), &state);
  state.script_dialog = dialog;
  state.script_request = webkit_script_dialog_ref(request);
  dialog_opened(state);
  gtk_widget_show_all(dialog);
  return TRUE;
}

// The page's print() waits until the print dialog closes and the printing the operator chose has
// started. The window runs the dialog itself, as the engine would, so that it knows when.
gboolean on_print(WebKitWebView* view, WebKitPrintOperation* operation, gpointer) {
  ViewState& state = state_of(view);
  const unsigned page = state.pages_gone;
  g_object_ref(view);  // the view and its state outlive the dialog's loop, whatever it runs
  dialog_opened(state);
  const auto response = webkit_print_operation_run_dialog(operation, window_of(view));
  dialog_closed(state, page);
  if (response == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
    // As the engine does: the operation is kept until its printing has finished.
    g_object_ref(operation);
    g_signal_connect(operation, "finished", G_CALLBACK(g_object_unref), nullptr);
  }
  g_object_unref(view);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  ViewState& state = state_of(view);
  if (event == WEBKIT_LOAD_STARTED) state.started = true;
  if (event != WEBKIT_LOAD_FINISHED) return;
  state.loaded = true;
  if (!state.trying) return;
  state.trying = false;
  gtk_stack_set_visible_child(state.content, GTK_WIDGET(view));
}

void on_reload_clicked(GtkButton*, gpointer data) { try_again(*static_cast<ViewState*>(data)); }

// The notice's widgets go with the content: no try, and no question, may come after it is
// destroyed; a script dialog still open is answered while its view is there to take the answer.
void on_view_destroyed(GtkWidget* view, gpointer) {
  ViewState& state = state_of(WEBKIT_WEB_VIEW(view));
  state.stop_timers();
  state.stop_asking();
  end_script_dialog(state);
}

// The notice's text is light on the page's dark ground, its title amber: nothing of it looks like
// the tactical picture, and it keeps the crew's night vision.
constexpr char kNoticeStyle[] = R"CSS(
.kestrav-notice { color: #D7DEE6; font-size: 13pt; }
.kestrav-notice-title { color: #F2B441; font-size: 20pt; font-weight: bold; }
button.kestrav-notice-button {
  color: #D7DEE6; background-image: none; background-color: #2A3644;
  border: 1px solid #56657A; box-shadow: none; text-shadow: none; padding: 8px 24px;
}
button.kestrav-notice-button:hover { background-color: #35445A; }
button.kestrav-notice-button:active { background-color: #1F2833; }
)CSS";

void style(GtkWidget* widget, GtkCssProvider* css, const char* style_class) {
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (style_class != nullptr) gtk_style_context_add_class(context, style_class);
}

GtkLabel* notice_label(GtkWidget* box, GtkCssProvider* css, const char* text,
                       const char* style_class = nullptr) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 70);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  style(label, css, style_class);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  return GTK_LABEL(label);
}

// The content: the view, and the notice shown in its place while the page is given up, both on
// the page's background.
GtkWidget* build_content(ViewState& state, const std::string& background) {
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rules = kNoticeStyle;
  if (!background.empty()) {
    rules += "stack.kestrav-station { background-color: " + background + "; }";
  }
  gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);

  GtkWidget* notice = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_halign(notice, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(notice, GTK_ALIGN_CENTER);
  style(notice, css, "kestrav-notice");
  notice_label(notice, css, "Situation tactique non affichée", "kestrav-notice-title");
  state.cause = notice_label(notice, css, "");
  state.since = notice_label(notice, css, "");
  state.next = notice_label(notice, css, "");
  GtkWidget* button = gtk_button_new_with_label("Recharger la page");
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  style(button, css, "kestrav-notice-button");
  g_signal_connect(button, "clicked", G_CALLBACK(on_reload_clicked), &state);
  gtk_box_pack_start(GTK_BOX(notice), button, FALSE, FALSE, 8);

  GtkWidget* stack = gtk_stack_new();
  style(stack, css, "kestrav-station");
  g_object_unref(css);
  gtk_stack_add_named(GTK_STACK(stack), GTK_WIDGET(state.view), "page");
  gtk_stack_add_named(GTK_STACK(stack), notice, "notice");
  gtk_widget_show_all(stack);
  gtk_stack_set_visible_child(GTK_STACK(stack), GTK_WIDGET(state.view));
  state.content = GTK_STACK(stack);
  state.notice = notice;
  return stack;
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

Navigation judge_navigation(std::string_view home_url, std::string_view target, Trigger trigger) {
  const auto home = address_of(home_url);
  const auto to = address_of(target);
  if (!to) return Navigation::refuse;
  if (!home || to->origin != home->origin) {
    return is_web(to->origin) ? Navigation::open_outside : Navigation::refuse;
  }
  // Anything else of the station's origin would take the page's place, with no way back to it.
  if (trigger == Trigger::new_window) return Navigation::refuse;
  if (to->blob) return trigger == Trigger::link_click ? Navigation::save : Navigation::refuse;
  return to->path == "/" || to->path == "/config" ? Navigation::load : Navigation::refuse;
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

StationView new_station_view(const WebViewSettings& settings) {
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
  auto* state = new ViewState;
  state->home_url = settings.home_url;
  state->shown_until = utc_time();  // no page has been on screen yet
  state->recovery = settings.recovery;
  state->view = view;
  g_object_set_data_full(G_OBJECT(view), "kestrav-view-state", state,
                         [](gpointer data) { delete static_cast<ViewState*>(data); });
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), nullptr);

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
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "print", G_CALLBACK(on_print), nullptr);
  state->ask_every = std::max(std::chrono::milliseconds(1), settings.recovery.hang_limit / 5);
  state->last_ask = std::chrono::steady_clock::now();
  state->ask_timer = g_timeout_add(static_cast<guint>(state->ask_every.count()), ask_page, state);
  return StationView{build_content(*state, settings.background), view};
}

}  // namespace kestrav
