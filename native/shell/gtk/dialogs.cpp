/*
 * Shows GTK save and message dialogs without blocking the main loop. Each function builds its
 * dialog, then run attaches a Pending state as object data, so that state is freed along with the
 * dialog. The response handler reads the answer, hands it to done and destroys the dialog. The
 * destroy handler hands over a default answer when none was given. Pending's flag makes sure done
 * runs at most once, whichever signal comes first.
 */
#include "dialogs.hpp"

#include <utility>

#include "gobject_ptr.hpp"

namespace kestrilo::shell::gtk {
namespace {

// The answer of one dialog, kept on the dialog object and freed with it.
template <class Answer>
struct Pending {
  // Moved out before it is called, so the Pending no longer holds the callback.
  std::function<void(Answer)> done;
  std::function<Answer(GtkDialog*, int)> read;
  bool answered = false;

  void answer(Answer value) {
    // The flag is set before the call, so a destroy signal raised from inside the callback cannot
    // answer a second time.
    if (answered) return;
    answered = true;
    auto callback = std::move(done);
    if (callback) callback(std::move(value));
  }
};

template <class Answer>
void run(GtkWidget* dialog, std::function<void(Answer)> done,
         std::function<Answer(GtkDialog*, int)> read) {
  // Ownership passes to the dialog's object data, whose free function deletes the state once the
  // dialog is finalized. Both handlers use this raw pointer, which stays valid while the dialog
  // lives.
  auto* pending = new Pending<Answer>{std::move(done), std::move(read)};
  g_object_set_data_full(G_OBJECT(dialog), "kestrilo-pending", pending,
                         [](gpointer p) { delete static_cast<Pending<Answer>*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer p) {
                     auto* state = static_cast<Pending<Answer>*>(p);
                     state->answer(state->read(d, response));
                     // Destroying the dialog emits destroy, whose handler finds answered already
                     // set and does nothing.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     // Answer{} is std::nullopt for the save dialog and false for the message box.
                     static_cast<Pending<Answer>*>(p)->answer(Answer{});
                   }),
                   pending);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show(dialog);
}

std::string documents_folder() {
  // Falls back to the home folder when no documents folder is configured.
  if (const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) return docs;
  return g_get_home_dir();
}

}  // namespace

void show_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) {
  const char* title = options.title.empty() ? "Save File" : options.title.c_str();
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Local-only, so gtk_file_chooser_get_filename yields a local path.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

  std::string initial = options.default_path;
  // An empty or relative default path is joined onto the documents folder: report.txt becomes
  // <documents>/report.txt, and the chooser opens in <documents>.
  if (initial.empty() || !g_path_is_absolute(initial.c_str())) {
    const CharsPtr joined(g_build_filename(documents_folder().c_str(), initial.c_str(), nullptr));
    initial = joined.get();
  }
  const CharsPtr folder(g_path_get_dirname(initial.c_str()));
  gtk_file_chooser_set_current_folder(chooser, folder.get());
  // A file name is suggested only when a default path was given.
  if (!options.default_path.empty()) {
    const CharsPtr name(g_path_get_basename(initial.c_str()));
    gtk_file_chooser_set_current_name(chooser, name.get());
  }

  for (const DialogFilter& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      const std::string pattern = "*." + extension;
      gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
      // Each extension is matched both as given and upper-cased: png gives *.png and *.PNG.
      const CharsPtr upper(g_ascii_strup(pattern.c_str(), -1));
      gtk_file_filter_add_pattern(gtk_filter, upper.get());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }

  run<std::optional<std::string>>(
      dialog, std::move(done), [](GtkDialog* d, int response) -> std::optional<std::string> {
        // Cancel, closing the dialog or a missing filename all give nothing.
        if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
        const CharsPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
        if (!path) return std::nullopt;
        return std::string(path.get());
      });
}

void show_message_dialog(GtkWindow* parent, const MessageDialogOptions& options,
                         std::function<void(bool accepted)> done) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (options.kind == MessageDialogKind::warning) type = GTK_MESSAGE_WARNING;
  if (options.kind == MessageDialogKind::error) type = GTK_MESSAGE_ERROR;
  GtkButtonsType buttons = GTK_BUTTONS_OK;
  if (options.buttons == MessageDialogButtons::ok_cancel) buttons = GTK_BUTTONS_OK_CANCEL;
  if (options.buttons == MessageDialogButtons::yes_no) buttons = GTK_BUTTONS_YES_NO;

  // The message goes through "%s", so a % sign in the text is shown as it is. With a parent, the
  // box is destroyed along with it, and the destroy handler then answers false.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons,
                                             "%s", options.message.c_str());
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  run<bool>(dialog, std::move(done), [](GtkDialog*, int response) {
    // Cancel, No and closing the box all read as false.
    return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  });
}

}  // namespace kestrilo::shell::gtk
