// Files dragged from the desktop onto a bridged window. Such drags never reach the web view's own drop handling,
// so a dropped file:// URL is never opened as a page; the page hears enter, over, drop and leave with the local
// paths and the pointer position in CSS pixels. Drags that start inside the window stay the web view's.
#include "framework/app_impl.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace fw {

namespace {

struct FileDrop {
  WindowImpl* window = nullptr;
  bool inside = false;    // an outside drag of files is over the view
  bool dropping = false;  // the drop waits for its data
  bool have_paths = false;
  std::vector<std::string> paths;
  int x = 0, y = 0;  // the pointer when last seen, in view coordinates
  guint pending_leave = 0;
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool outside_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return paths;
}

void tell_page(FileDrop& drop, const char* type) {
  WindowImpl& w = *drop.window;
  if (!w.view_ || !w.on_app_origin()) return;
  double zoom = webkit_web_view_get_zoom_level(w.view_);
  if (zoom <= 0) zoom = 1;
  nlohmann::json event = {
      {"type", type}, {"paths", drop.paths}, {"position", {{"x", drop.x / zoom}, {"y", drop.y / zoom}}}};
  std::string script = "window.__frameworkDragDrop && window.__frameworkDragDrop(" +
                       event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(w.view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void forget(FileDrop& drop) {
  drop.inside = drop.dropping = drop.have_paths = false;
  drop.paths.clear();
}

void cancel_leave(FileDrop& drop) {
  if (drop.pending_leave) g_source_remove(drop.pending_leave);
  drop.pending_leave = 0;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer p) {
  auto& drop = *static_cast<FileDrop*>(p);
  if (!drop.inside && !outside_file_drag(context)) return FALSE;
  cancel_leave(drop);
  drop.x = x;
  drop.y = y;
  if (!drop.inside) {
    drop.inside = true;
    // The paths come with the data; "enter" goes out once they are there.
    gtk_drag_get_data(widget, context, uri_list(), time);
  } else if (drop.have_paths) {
    tell_page(drop, "over");
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer p) {
  auto& drop = *static_cast<FileDrop*>(p);
  if (!drop.inside) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // A drop starts with a leave; only a leave that no drop follows at once reaches the page.
  cancel_leave(drop);
  drop.pending_leave = g_idle_add(
      +[](gpointer q) -> gboolean {
        auto& d = *static_cast<FileDrop*>(q);
        d.pending_leave = 0;
        if (!d.dropping) {
          tell_page(d, "leave");
          forget(d);
        }
        return G_SOURCE_REMOVE;
      },
      p);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer p) {
  auto& drop = *static_cast<FileDrop*>(p);
  if (!drop.inside) return FALSE;
  cancel_leave(drop);
  drop.x = x;
  drop.y = y;
  drop.dropping = true;
  gtk_drag_get_data(widget, context, uri_list(), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
             gpointer p) {
  auto& drop = *static_cast<FileDrop*>(p);
  if (!drop.inside) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  drop.paths = local_paths(data);
  if (drop.dropping) {
    tell_page(drop, "drop");
    gtk_drag_finish(context, !drop.paths.empty(), FALSE, time);
    forget(drop);
    return;
  }
  if (!drop.have_paths) {
    drop.have_paths = true;
    tell_page(drop, "enter");
  }
}

}  // namespace

void install_file_drop(WindowImpl& window) {
  auto* drop = new FileDrop{.window = &window};
  GtkWidget* view = GTK_WIDGET(window.view_);
  g_object_set_data_full(
      G_OBJECT(view), "fw-file-drop", drop, +[](gpointer p) {
        auto* d = static_cast<FileDrop*>(p);
        cancel_leave(*d);
        delete d;
      });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), drop);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), drop);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), drop);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), drop);
}

}  // namespace fw
