/*
 * Runs GTK's file chooser as a modal dialog and turns its answer into paths. Both pickers follow
 * one order: initialise GTK, run the dialog, copy the names out, destroy it, then drain GTK's
 * pending events. Web pages go to xdg_open instead.
 */
#include "desktop/src/gui/picker.hpp"

#include <gtk/gtk.h>

#include "desktop/src/gui/reveal.hpp"

namespace kivo::gui {

std::optional<std::vector<std::filesystem::path>> native_pick(bool folder) {
  // Tried once, on the first call; without a display the result stays false and each later call
  // returns none.
  static const bool ready = gtk_init_check(nullptr, nullptr);
  if (!ready) return std::nullopt;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      folder ? "Choose a folder to send" : "Choose files to send", nullptr,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, !folder);
  std::optional<std::vector<std::filesystem::path>> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // Engaged only on acceptance, which keeps a cancelled dialog (none) apart from an accepted
    // one.
    chosen.emplace();
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = names; item; item = item->next) chosen->emplace_back(static_cast<const char*>(item->data));
    // The list and its strings belong to the caller; the paths above hold their own copies.
    g_slist_free_full(names, g_free);
  }
  gtk_widget_destroy(dialog);
  // Let the dialog's window go away before the program's own window draws again.
  while (gtk_events_pending()) gtk_main_iteration();
  return chosen;
}

std::optional<std::filesystem::path> native_pick_save_dir(const std::filesystem::path& start) {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  if (!ready) return std::nullopt;
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Choose where to save", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // With an empty `start` GTK picks the opening folder itself.
  if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());
  std::optional<std::filesystem::path> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The name can be null even after acceptance, when the choice has no local path; that also
    // gives none.
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      chosen.emplace(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return chosen;
}

void open_in_browser(const std::string& url) { xdg_open(url); }

}  // namespace kivo::gui
