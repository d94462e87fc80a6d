// The native dialogs: file open and save for the page, its message
// dialogs, and the report of a fatal start-up failure.
#include <filesystem>

#include "apps/desktop/window/glib_handle.hpp"
#include "apps/desktop/window/shell.hpp"

namespace velquin::desktop {

namespace {

namespace fs = std::filesystem;

// The chooser is parented to the shared shell window, so g_shell->window must already exist. The
// new dialog reference is released by the response handler in run_file_dialog.
GtkFileChooserNative* file_dialog(GtkFileChooserAction action, const char* title, const char* accept) {
  return gtk_file_chooser_native_new(title, GTK_WINDOW(g_shell->window), action, accept, "_Cancel");
}

// Frees every name with g_free and then the list itself. This matches the ownership of what
// gtk_file_chooser_get_filenames returns.
void free_name_list(GSList* names) { g_slist_free_full(names, g_free); }
using NameList = CHandle<GSList, free_name_list>;

// The chosen names: one, all of them, or null when cancelled; a name that is
// not UTF-8 answers why it cannot be used.
CommandResult chosen_paths(GtkFileChooser* chooser, bool many) {
  // The handle frees the list and its names on every return, including the early return below.
  NameList files(gtk_file_chooser_get_filenames(chooser));
  Json list = Json::array();
  for (GSList* f = files.get(); f; f = f->next) {
    auto path = path_for_page(static_cast<char*>(f->data));
    // The first name that cannot be used fails the whole answer, and any names already collected
    // are dropped.
    if (!path) return path;
    list.push_back(std::move(*path));
  }
  if (many) return list;
  // In single mode an empty selection answers null; otherwise the first name is the answer.
  return list.empty() ? Json(nullptr) : list.front();
}

// Shows the dialog; its response answers and releases it.
void run_file_dialog(GtkFileChooserNative* dialog, bool multiple, Answer answer) {
  // The handler is a captureless lambda turned into a function pointer by unary +, so the Answer
  // can reach it only through the user-data pointer. The handler adopts it into a unique_ptr,
  // which frees it once that response has been handled.
  auto* held = new Answer(std::move(answer));
  // The multiple flag rides on the dialog object because the single user-data pointer is already
  // taken by the Answer.
  g_object_set_data(G_OBJECT(dialog), "velquin-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Answer> a(static_cast<Answer*>(data));
                     // Adopts the reference created by file_dialog, so the dialog is released when
                     // the handler returns, after the answer has been given.
                     GObjectHandle<GtkNativeDialog> owned(d);
                     // Failure text from the callback edge is turned into the answer's error, so
                     // the page still gets exactly one answer.
                     at_callback_edge(
                         "the file dialog's answer",
                         [&] {
                           // A non-null value means 1 was stored, because 0 reads back as a null
                           // pointer. Any response other than accept, such as cancel or closing
                           // the dialog, answers null.
                           const bool many = g_object_get_data(G_OBJECT(d), "velquin-multiple") != nullptr;
                           (*a)(response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(d), many)
                                                                : CommandResult(Json(nullptr)));
                         },
                         [&](const std::string& text) { (*a)(std::unexpected(text)); });
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void run_message_dialog_impl(GtkMessageType type, GtkButtonsType buttons, const Json& args, const char* cmd,
                             Answer answer) {
  // A missing or non-string message answers with text_arg's error, and no dialog is shown.
  auto text = text_arg(args, "message", cmd);
  if (!text) return answer(std::move(text));
  // The "%s" format keeps a "%" in the page's text from being read as a format directive.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(g_shell->window), GTK_DIALOG_MODAL, type, buttons, "%s",
                                             text->get<std::string>().c_str());
  if (const Json* title = member(args, "title"); title && title->is_string()) {
    gtk_window_set_title(GTK_WINDOW(dialog), title->get<std::string>().c_str());
  }
  auto* held = new Answer(std::move(answer));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Answer> a(static_cast<Answer*>(data));
                     // Yes (dialog_ask) and OK (dialog_confirm) count as true; No, Cancel or
                     // closing the window count as false.
                     const bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
                     const bool plain = g_object_get_data(G_OBJECT(d), "velquin-plain") != nullptr;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     at_callback_edge("the message dialog's answer", [&] { (*a)(plain ? Json(nullptr) : Json(yes)); });
                   }),
                   held);
  // The flag is set before the dialog is shown, so it is present when the response arrives. An
  // OK-only dialog answers null instead of a boolean.
  if (buttons == GTK_BUTTONS_OK) g_object_set_data(G_OBJECT(dialog), "velquin-plain", GINT_TO_POINTER(1));
  gtk_widget_show(dialog);
}

}  // namespace

void open_file_dialog(const Json& args, Answer answer) {
  const Json* multiple = member(args, "multiple");
  const Json* directory = member(args, "directory");
  // Only a JSON boolean true enables an option; the string "true" or the number 1 leaves it off.
  const bool many = multiple && multiple->is_boolean() && multiple->get<bool>();
  const bool dirs = directory && directory->is_boolean() && directory->get<bool>();
  auto* d = file_dialog(dirs ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                        dirs ? "Choose a folder" : "Choose a file", "_Open");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), many);
  if (const Json* p = member(args, "defaultPath"); p && p->is_string()) {
    // For open, defaultPath is passed to GTK as the starting folder exactly as the page gave it.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), p->get<std::string>().c_str());
  }
  run_file_dialog(d, many, std::move(answer));
}

void save_file_dialog(const Json& args, Answer answer) {
  auto* d = file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, "Save as", "_Save");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
  // A bare file name starts in the user's Downloads folder (their home
  // when there is none), never in the program's working directory.
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string folder = downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR) ? downloads : g_get_home_dir();
  if (const Json* p = member(args, "defaultPath"); p && p->is_string()) {
    const fs::path def = p->get<std::string>();
    // Only an absolute path with a parent replaces the folder. "/tmp/out/report.csv" starts in
    // /tmp/out with the name report.csv, while "sub/report.csv" keeps Downloads or home and uses
    // only report.csv.
    if (def.has_parent_path() && def.is_absolute()) folder = def.parent_path().string();
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), def.filename().c_str());
  }
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), folder.c_str());
  run_file_dialog(d, false, std::move(answer));
}

void message_dialog(GtkMessageType type, GtkButtonsType buttons, const Json& args, const char* cmd, Answer answer) {
  run_message_dialog_impl(type, buttons, args, cmd, std::move(answer));
}

// Works with or without a main window. It hides that window, then gtk_dialog_run blocks in a
// nested loop until the dialog is closed. The text passes through utf8_lossy because GTK expects
// valid UTF-8.
void show_fatal_dialog(const char* title, const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", title);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", utf8_lossy(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  if (g_shell->window) gtk_widget_hide(g_shell->window);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace velquin::desktop
