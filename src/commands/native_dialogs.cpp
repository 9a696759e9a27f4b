// File dialogs with GtkFileChooserNative (the desktop portal where one runs), shown on the main thread.
#include "commands/dialogs.h"

#include <gtk/gtk.h>

namespace ob {

namespace {

using Holder = std::shared_ptr<DialogReply>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* holder = static_cast<Holder*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      // A URL that names no local file counts as no choice.
      if (char* path = g_file_get_path(G_FILE(it->data))) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  (*holder)->answer(std::move(paths));
  delete holder;
  g_object_unref(dialog);
}

GtkFileChooserAction action_for(DialogKind kind) {
  switch (kind) {
    case DialogKind::folder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case DialogKind::save: return GTK_FILE_CHOOSER_ACTION_SAVE;
    case DialogKind::file:
    case DialogKind::files: break;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

class NativeFileDialogs : public FileDialogs {
 public:
  void show(DialogRequest request, DialogReply reply) override {
    auto holder = std::make_shared<DialogReply>(std::move(reply));
    // If the main loop never runs this job, the holder dies with it and the call is cancelled.
    post_main([request, holder] {
      GtkFileChooserNative* native =
          gtk_file_chooser_native_new(nullptr, nullptr, action_for(request.kind), nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
      gtk_file_chooser_set_local_only(chooser, TRUE);
      if (request.kind == DialogKind::files) gtk_file_chooser_set_select_multiple(chooser, TRUE);
      if (request.kind == DialogKind::save) {
        // Downloads replace the chosen file later, so the user confirms that now.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (request.suggested_name) gtk_file_chooser_set_current_name(chooser, request.suggested_name->c_str());
      }
      if (request.start_dir) gtk_file_chooser_set_current_folder(chooser, request.start_dir->c_str());
      g_signal_connect(native, "response", G_CALLBACK(on_response), new Holder(holder));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    });
  }
};

}  // namespace

std::shared_ptr<FileDialogs> make_native_file_dialogs() { return std::make_shared<NativeFileDialogs>(); }

}  // namespace ob
