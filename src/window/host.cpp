#include "window/host.hpp"

#include <cstdio>
#include <utility>
#include <variant>

#include "kit/overloaded.hpp"
#include "link/glyph.hpp"
#include "link/gtk_pixbuf.hpp"
#include "velmora/config.hpp"
#include "window/page.hpp"

namespace velmora::window {

namespace protocol = link::protocol;

namespace {

void set_icon(GtkWindow* window) {
  const auto& glyph = link::tray_glyph();
  const std::vector<std::uint8_t> rgba(glyph.begin(), glyph.end());
  if (GdkPixbuf* pixbuf = link::pixbuf_from_rgba(rgba, link::glyph_size, link::glyph_size)) {
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
}

}  // namespace

Host::Host(kit::Fd input, kit::Fd output, std::function<void()> on_end)
    : on_end_(std::move(on_end)) {
  channel_ = std::make_unique<link::LineChannel>(
      std::move(input), std::move(output), [this](std::string_view received) { line(received); },
      [this](std::string_view) { on_end_(); });
  send(protocol::Ready{});
}

Host::~Host() { release(); }

void Host::release() {
  replies_.clear();
  view_.reset();
  if (window_ != nullptr) gtk_widget_destroy(window_);
  window_ = nullptr;
}

void Host::send(const protocol::ToApp& message) { channel_->send(protocol::encode(message)); }

void Host::line(std::string_view line) {
  auto message = protocol::decode_to_window(line);
  if (!message) {
    std::fprintf(stderr, "velmora-window: a line from the app is refused: %s\n",
                 message.error().c_str());
    return;
  }
  if (const auto* hello = std::get_if<protocol::Hello>(&*message)) {
    this->hello(*hello);
    return;
  }
  if (window_ == nullptr) {
    std::fprintf(stderr, "velmora-window: a message before the app's hello is ignored\n");
    return;
  }
  handle(*message);
}

void Host::hello(const protocol::Hello& hello) {
  if (window_ != nullptr) return;  // once
  if (hello.version != protocol::version) {
    std::fprintf(stderr, "velmora-window: the app speaks protocol %d, not %d: ending\n",
                 hello.version, protocol::version);
    on_end_();
    return;
  }
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config::window_title);
  gtk_widget_set_size_request(window_, config::window_width, config::window_height);
  gtk_window_set_default_size(window, config::window_width, config::window_height);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_skip_taskbar_hint(window, hello.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window, hello.skip_taskbar ? TRUE : FALSE);
  set_icon(window);
  g_signal_connect(window_, "delete-event", G_CALLBACK(delete_event), this);
  // Made now, hidden: the page loads while the window maps.
  view_ = std::make_unique<PageView>(
      GTK_CONTAINER(window_), page::files(), page::start, config::content_security_policy,
      [this](std::string text, Reply reply) { page_message(std::move(text), std::move(reply)); });
}

void Host::handle(const protocol::ToWindow& message) {
  GtkWindow* window = GTK_WINDOW(window_);
  std::visit(kit::Overloaded{
                 [](const protocol::Hello&) {},
                 [&](const protocol::Show& show) {
                   gtk_widget_show(window_);
                   // Mapped with the time of the last input in this window, which may be older than
                   // what the user did since in another application: the window manager would keep
                   // it behind. The request's own time brings it to the front.
                   if (show.time) gtk_window_present_with_time(window, *show.time);
                 },
                 [&](const protocol::Hide&) { gtk_widget_hide(window_); },
                 [&](const protocol::Focus& focus) {
                   gtk_window_present_with_time(window, focus.time.value_or(GDK_CURRENT_TIME));
                   view_->focus();
                 },
                 [&](const protocol::Event& event) {
                   // Before the page's script has run there is no one to tell: the page asks for
                   // the view itself once it listens.
                   const std::string name =
                       nlohmann::json(event.name)
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                   view_->evaluate(
                       "(() => { const dispatch = window.__velmoraDispatch;"
                       " if (typeof dispatch === \"function\") dispatch(" +
                       name + ", " + event.payload.text() + "); })();");
                 },
                 [&](const protocol::Answer& answer) { this->answer(answer); },
             },
             message);
}

gboolean Host::delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // Never destroyed here: the app decides, and hides it.
  static_cast<Host*>(data)->send(protocol::Close{});
  return TRUE;
}

void Host::page_message(std::string text, Reply reply) {
  auto command = protocol::read_page_command(text);
  if (!command) {
    reply.error(command.error());
    return;
  }
  // The shell's own operation: the user asks to close the window.
  if (command->name == "shell:close") {
    send(protocol::Close{});
    reply.value("null");
    return;
  }
  const std::uint64_t id = next_id_++;
  replies_.emplace(id, std::move(reply));
  send(protocol::Command{id, std::move(command->name), std::move(command->args)});
}

void Host::answer(const protocol::Answer& answer) {
  const auto found = replies_.find(answer.id);
  if (found == replies_.end()) return;
  Reply reply = std::move(found->second);
  replies_.erase(found);
  if (answer.value) {
    reply.value(answer.value->text());
  } else {
    reply.error(answer.value.error());
  }
}

}  // namespace velmora::window
