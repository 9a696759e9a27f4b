// Native file dialogs behind a small interface, so tests can answer them.
#pragma once

#include "core/runtime.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ob {

enum class DialogKind { folder, file, files, save };

struct DialogRequest {
  DialogKind kind = DialogKind::file;
  std::optional<std::string> start_dir;       // "pick_file" only
  std::optional<std::string> suggested_name;  // "pick_save" only
};

// The sending end of one dialog's answer. Dropping it unanswered cancels the waiting call.
class DialogReply {
 public:
  using Shot = OneShot<std::vector<std::string>>;
  explicit DialogReply(std::shared_ptr<Shot> shot) : shot_(std::move(shot)) {}
  DialogReply(DialogReply&&) = default;
  DialogReply& operator=(DialogReply&&) = delete;
  ~DialogReply() {
    if (shot_) shot_->close();
  }
  // The chosen local paths; empty when the user chose nothing.
  void answer(std::vector<std::string> paths) {
    if (auto shot = std::exchange(shot_, nullptr)) shot->set(std::move(paths));
  }

 private:
  std::shared_ptr<Shot> shot_;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Shows the dialog on the main thread and returns at once; the reply travels with the dialog.
  virtual void show(DialogRequest request, DialogReply reply) = 0;
};

std::shared_ptr<FileDialogs> make_native_file_dialogs();

}  // namespace ob
