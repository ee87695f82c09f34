#include "window/host.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <variant>

#include "kit/overloaded.hpp"
#include "link/gtk_icons.hpp"
#include "link/gtk_identity.hpp"
#include "velmora/config.hpp"
#include "window/page.hpp"

namespace velmora::window {

namespace protocol = link::protocol;

namespace {

// The span over which the page's process' ends are counted.
constexpr gint64 page_ends_window_us = 60 * G_USEC_PER_SEC;

// A JSON text as a script's string literal: JSON's own string syntax is valid script, and in ASCII
// no character of the text can end the literal or the script.
std::string script_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The app's icon, as the desktop entry names it: the icon theme draws it at each size the window
// manager and the task switcher ask for.
void set_icon(GtkWindow* window) {
  link::add_icons_to_theme();
  gtk_window_set_icon_name(window, config::bundle_id);
}

}  // namespace

Host::Host(kit::Fd input, kit::Fd output, OnEnd on_end) : on_end_(std::move(on_end)) {
  channel_ = std::make_unique<link::LineChannel>(
      std::move(input), std::move(output), [this](std::string_view received) { line(received); },
      // The app's way to end it is closing this input; a failed read or an over-long line end
      // it too, and say so.
      [this](std::string_view why) { on_end_("the app's messages: " + std::string(why), 0); });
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
    on_end_("the app speaks protocol " + std::to_string(hello.version) + ", not " +
                std::to_string(protocol::version),
            0);
    return;
  }
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  link::carry_app_id(window_);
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
      [this](std::string text, Reply reply) { page_message(std::move(text), std::move(reply)); },
      [this](std::string why) { page_ended(why); });
}

void Host::handle(const protocol::ToWindow& message) {
  std::visit(kit::Overloaded{
                 [](const protocol::Hello&) {},
                 [&](const protocol::Show& show) { this->show(show); },
                 [&](const protocol::Hide&) { gtk_widget_hide(window_); },
                 [&](const protocol::Focus& focus) { this->focus(focus); },
                 [&](const protocol::Event& event) { dispatch(event); },
                 [&](const protocol::Answer& answer) { this->answer(answer); },
             },
             message);
}

void Host::show(const protocol::Show& show) {
  GtkWindow* window = GTK_WINDOW(window_);
  // Without the user's time (the app started this program again after a crash, or shows a screen
  // by itself) the window maps with a user time of 0, which window managers read as "do not
  // focus": a restart leaves the user typing where they were. A screen the app shows by itself
  // asks for the focus afterwards, in a focus message of its own.
  gtk_window_set_focus_on_map(window, show.time ? TRUE : FALSE);
  gtk_widget_show(window_);
  // Mapped with the time of the last input in this window, which may be older than what the user
  // did since in another application: the window manager would keep it behind. The request's own
  // time brings it to the front.
  if (show.time) gtk_window_present_with_time(window, *show.time);
}

void Host::focus(const protocol::Focus& focus) {
  gtk_window_present_with_time(GTK_WINDOW(window_), focus.time.value_or(GDK_CURRENT_TIME));
  view_->focus();
}

void Host::dispatch(const protocol::Event& event) {
  // The payload reaches the page as the JSON text it is, which the page parses: data, never
  // script ("__proto__" stays a key, any depth the parser takes arrives). Before the page's
  // script has run there is no one to tell: the page asks for the view itself once it listens.
  const std::string script =
      "(() => { const dispatch = window.__velmoraDispatch;"
      " if (typeof dispatch === \"function\") dispatch(" +
      script_string(event.name) + ", " + script_string(event.payload.text()) + "); })();";
  view_->evaluate(script, [this, name = event.name](const std::string& error) {
    report("the page did not take the event \"" + name + "\": " + error);
  });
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

void Host::page_ended(const std::string& why) {
  // Its commands will never be answered: the app's late answers find no one.
  replies_.clear();
  const gint64 now = g_get_monotonic_time();
  while (!page_ends_.empty() && now - page_ends_.front() >= page_ends_window_us) {
    page_ends_.pop_front();
  }
  page_ends_.push_back(now);
  if (page_ends_.size() > page_reloads_a_minute) {
    const std::string text = "the page's web process ended " + std::to_string(page_ends_.size()) +
                             " times within a minute (" + why + ")";
    report(text + ": the window program ends");
    on_end_(text, 1);
    return;
  }
  // The window stays as it is; the new page asks for the view once it has loaded.
  report("the page's web process ended (" + why + "): the page is loaded again");
  view_->reload();
}

void Host::report(std::string text) { send(protocol::Notice{std::move(text)}); }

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
