#include "window/host.hpp"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "shell/gtk_pixbuf.hpp"
#include "shell/window_protocol.hpp"

namespace velmora::window {

namespace protocol = shell::window_protocol;

namespace {

nlohmann::json message_of(std::string_view type) { return nlohmann::json{{"type", type}}; }

std::string text_of(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

int number_of(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number_integer() ? found->get<int>() : 0;
}

// The X server time of the user's request, when the message carries one.
std::optional<guint32> time_of(const nlohmann::json& message) {
  const auto found = message.find("time");
  if (found == message.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<guint32>();
}

bool flag_of(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

void set_icon(GtkWindow* window, const nlohmann::json& icon) {
  const std::string encoded = text_of(icon, "rgba");
  const int size = number_of(icon, "size");
  if (encoded.empty() || size <= 0) return;
  gsize length = 0;
  guchar* decoded = g_base64_decode(encoded.c_str(), &length);
  const std::vector<std::uint8_t> rgba(decoded, decoded + length);
  g_free(decoded);
  if (GdkPixbuf* pixbuf = shell::gtk::pixbuf_from_rgba(rgba, size, size)) {
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
}

}  // namespace

Host::Host(kit::Fd input, kit::Fd output, std::function<void()> on_end)
    : on_end_(std::move(on_end)) {
  channel_ = std::make_unique<shell::gtk::LineChannel>(
      std::move(input), std::move(output),
      [this](const nlohmann::json& received) { message(received); },
      [this](std::string_view) { on_end_(); });
  nlohmann::json ready = message_of(protocol::ready);
  ready["version"] = protocol::version;
  channel_->send(ready);
}

Host::~Host() { release(); }

void Host::release() {
  replies_.clear();
  view_.reset();
  if (window_ != nullptr) gtk_widget_destroy(window_);
  window_ = nullptr;
}

void Host::message(const nlohmann::json& received) {
  const std::string type = text_of(received, "type");
  if (type == protocol::config) {
    configure(received);
    return;
  }
  if (window_ == nullptr) return;  // before the configuration: nothing to act on
  if (type == protocol::show) {
    gtk_widget_show(window_);
    // Mapped with the time of the last input in this window, which may be older than what the
    // user did since in another application: the window manager would keep it behind. The
    // request's own time brings it to the front.
    if (const auto time = time_of(received))
      gtk_window_present_with_time(GTK_WINDOW(window_), *time);
  } else if (type == protocol::hide) {
    gtk_widget_hide(window_);
  } else if (type == protocol::focus) {
    gtk_window_present_with_time(GTK_WINDOW(window_), time_of(received).value_or(GDK_CURRENT_TIME));
    view_->focus();
  } else if (type == protocol::event) {
    const auto payload = received.find("payload");
    const std::string name = nlohmann::json(text_of(received, "name"))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string value =
        payload == received.end()
            ? "null"
            : payload->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Before the page's script has run there is no one to tell: the page asks for the view
    // itself once it listens.
    view_->evaluate(
        "(() => { const dispatch = window.__velmoraDispatch;"
        " if (typeof dispatch === \"function\") dispatch(" +
        name + ", " + value + "); })();");
  } else if (type == protocol::answer) {
    answer(received);
  }
}

void Host::configure(const nlohmann::json& config) {
  if (window_ != nullptr) return;  // once
  if (number_of(config, "version") != protocol::version) {
    std::fprintf(stderr, "velmora-window: a configuration of another version: ending\n");
    on_end_();
    return;
  }
  if (const auto files = config.find("files"); files != config.end() && files->is_object()) {
    for (const auto& [path, file] : files->items()) {
      if (file.is_object()) {
        files_[path] = PageFile{text_of(file, "contentType"), text_of(file, "text")};
      }
    }
  }
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  const int width = number_of(config, "width");
  const int height = number_of(config, "height");
  const bool skip_taskbar = flag_of(config, "skipTaskbar");
  gtk_window_set_title(window, text_of(config, "title").c_str());
  gtk_widget_set_size_request(window_, width, height);
  gtk_window_set_default_size(window, width, height);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_skip_taskbar_hint(window, skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window, skip_taskbar ? TRUE : FALSE);
  if (const auto icon = config.find("icon"); icon != config.end() && icon->is_object()) {
    set_icon(window, *icon);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(delete_event), this);
  // Made now, hidden: the page loads while the window maps.
  view_ = std::make_unique<PageView>(
      GTK_CONTAINER(window_), files_, text_of(config, "startPage"), text_of(config, "csp"),
      [this](std::string text, Reply reply) { page_message(std::move(text), std::move(reply)); });
}

gboolean Host::delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // Never destroyed here: the app decides, and hides it.
  static_cast<Host*>(data)->channel_->send(message_of(protocol::close));
  return TRUE;
}

void Host::page_message(std::string text, Reply reply) {
  const std::uint64_t id = next_id_++;
  nlohmann::json command = message_of(protocol::command);
  command["id"] = id;
  command["message"] = std::move(text);
  replies_.emplace(id, std::move(reply));
  channel_->send(command);
}

void Host::answer(const nlohmann::json& received) {
  const auto id = received.find("id");
  if (id == received.end() || !id->is_number_unsigned()) return;
  const auto found = replies_.find(id->get<std::uint64_t>());
  if (found == replies_.end()) return;
  Reply reply = std::move(found->second);
  replies_.erase(found);
  if (const auto error = received.find("error"); error != received.end()) {
    reply.error(error->is_string() ? error->get<std::string>() : error->dump());
    return;
  }
  const auto value = received.find("value");
  reply.value(value == received.end()
                  ? "null"
                  : value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace velmora::window
