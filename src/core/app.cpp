/*
 * Event handling for the core. handle() sends each event to its on() overload, then send_menu()
 * adds a Menu effect only when the items differ from the last ones sent. The window's content is
 * ranked by due() (install, then sign-in, then follow) and built by view_of(). Every window change
 * goes through show(), which also records that the follow question was asked. Saved flags change
 * only through remember(), which emits one Save per newly set flag. The CLI state gates most
 * handlers: sign-in and version results are dropped unless it is Ready, and losing the CLI stops
 * the watch, cancels a running sign-in and hides the window.
 */
#include "core/app.hpp"

#include <utility>
#include <velmora/config.hpp>

#include "kit/overloaded.hpp"

namespace velmora::core {

namespace {

View view(Screen screen, Phase phase, std::vector<std::string> lines = {}) {
  return View{std::move(lines), screen, phase};
}

// Logged both when the keep-alive reports DesktopRuns and when an install succeeds while the
// desktop app runs.
constexpr const char* desktop_runs_line = "keep-alive: the desktop app runs; not starting";

}  // namespace

App::Created App::create(Saved saved, bool cli_found, bool desktop_installed, std::uint64_t now) {
  Created created;
  App& app = created.app;
  Effects& out = created.effects;
  app.model.saved = saved;
  app.model.desktop_installed = desktop_installed;
  app.now = now;
  app.last_refresh = now;
  // A found CLI follows the same steps as found() plus StartWatch, with last_refresh already set
  // to now. A CLI not found is only passed to install() when it was never seen, and install() acts
  // only in the Missing or InstallFailed state.
  if (cli_found) {
    app.model.cli_state = CliState::Ready;
    app.remember(&Saved::cli_seen, out);
    app.keepalive.reset();
    app.first_screen_pending = true;
    push(out, Effect::CheckSignedIn{});
    push(out, Effect::CheckCliVersion{});
    push(out, Effect::StartWatch{});
  } else if (!saved.cli_seen) {
    app.install(out);
  }
  // Requested at each start-up until a successful LoginItemRegistered has saved login_item.
  if (!app.model.saved.login_item) push(out, Effect::RegisterLoginItem{});
  // Sent last, so the first effects list already carries the menu.
  app.send_menu(out);
  return created;
}

Effects App::handle(Event event) {
  Effects out;
  // The generic lambda is instantiated per variant alternative, so overload resolution picks the
  // matching on().
  std::visit([&](auto&& payload) { on(std::move(payload), out); }, std::move(event.value));
  // Runs after every event, whichever handler changed the model. It pushes nothing when the menu
  // is unchanged.
  send_menu(out);
  return out;
}

std::optional<Screen> App::due() const {
  if (model.cli_state == CliState::Installing || model.cli_state == CliState::InstallFailed) {
    return Screen::Install;
  }
  // Sign-in is offered only once the CLI has reported the user signed out and the question was not
  // answered before.
  if (model.signed_in_state == SignInState::No && !model.saved.asked_sign_in) {
    return Screen::SignIn;
  }
  if (follow_due()) return Screen::Follow;
  return std::nullopt;
}

bool App::follow_due() const {
  return model.follow_wanted && model.chatgpt_installed && !model.ax_trusted;
}

View App::view_of(Screen screen) const {
  switch (screen) {
    case Screen::Install:
      // A failed install keeps showing its lines and the retry button, not a spinner.
      if (model.cli_state == CliState::InstallFailed) {
        return view(Screen::Install, Phase::Failed, install_failure);
      }
      return view(Screen::Install, Phase::Working, {install_step});
    case Screen::SignIn:
      if (sign_in_flow) return *sign_in_flow;
      return view(Screen::SignIn, Phase::Offer);
    case Screen::Follow:
      break;
  }
  return view(Screen::Follow, Phase::Offer);
}

void App::show(std::optional<View> v, Effects& out) {
  // Showing the follow question while it is wanted counts as asking it, so a later AskFollow
  // returns early.
  if (model.follow_wanted && v && v->screen == Screen::Follow) {
    remember(&Saved::asked_follow, out);
  }
  shown = v;
  push(out, Effect::Show{std::move(v)});
}

// The member pointer lets one function set any Saved flag. For example, remember(&Saved::cli_seen)
// pushes Save the first time and nothing on later calls.
void App::remember(bool Saved::*flag, Effects& out) {
  if (model.saved.*flag) return;
  model.saved.*flag = true;
  push(out, Effect::Save{model.saved});
}

void App::next(Effects& out) {
  const auto screen = due();
  show(screen ? std::optional<View>(view_of(*screen)) : std::nullopt, out);
}

void App::first_screen(Effects& out) {
  // Armed by found() and consumed here by the first SignedInStatus, so later status reports never
  // reopen a window.
  const bool pending = std::exchange(first_screen_pending, false);
  if (!pending) return;
  // A screen the user opened, other than Install, is left alone. A leftover Install screen is
  // replaced by the due screen or hidden, and an identical view is not shown again.
  if (shown && shown->screen != Screen::Install) return;
  if (const auto screen = due()) {
    View v = view_of(*screen);
    if (shown != v) show(std::move(v), out);
    return;
  }
  if (shown) show(std::nullopt, out);
}

void App::install(Effects& out) {
  // Ignored while Installing or Ready, so repeated Install commands or Retry clicks start only one
  // install.
  if (model.cli_state != CliState::InstallFailed && model.cli_state != CliState::Missing) return;
  model.cli_state = CliState::Installing;
  install_step = "Getting ready…";
  push(out, Effect::InstallCli{});
  show(view_of(Screen::Install), out);
}

void App::redraw(Effects& out) {
  // The install runs whether or not its window is open; only an open install screen is redrawn.
  if (shows(Screen::Install)) show(view_of(Screen::Install), out);
}

// Pushes no StartWatch: CliFound pushes it, and Installed chooses between it and a service start.
void App::found(Effects& out) {
  model.cli_state = CliState::Ready;
  remember(&Saved::cli_seen, out);
  keepalive.reset();
  first_screen_pending = true;
  push(out, Effect::CheckSignedIn{});
  push(out, Effect::CheckCliVersion{});
  last_refresh = now;
}

void App::run_start(Effects& out) {
  // The next Status report then asks again for the sign-in state and the CLI version.
  refresh_after_status = true;
  push(out, Effect::StartDevice{});
}

void App::stop_watch(Effects& out) {
  // Marking the keep-alive Stopped first makes the WatchEnded that follows a no-op, so nothing is
  // restarted.
  keepalive.stop();
  push(out, Effect::StopWatch{});
}

void App::signed_in(Effects& out) {
  sign_in_flow.reset();
  model.signed_in_state = SignInState::Yes;
  remember(&Saved::asked_sign_in, out);
  push(out, Effect::CheckSignedIn{});
  if (shows(Screen::SignIn)) leave_sign_in_screen(out);
}

void App::leave_sign_in_screen(Effects& out) {
  if (model.cli_state == CliState::Installing || model.cli_state == CliState::InstallFailed) {
    show(view_of(Screen::Install), out);
  } else if (follow_due()) {
    show(view_of(Screen::Follow), out);
  } else {
    show(std::nullopt, out);
  }
}

void App::send_menu(Effects& out) {
  // Copied before building the items, so the menu's first line follows the latest watch result.
  model.outcome = keepalive.outcome;
  std::vector<MenuItem> items = model::menu(model);
  if (items == last_menu) return;
  push(out, Effect::Menu{items});
  push(out, Effect::Log{"menu: " + model::menu_log(items)});
  last_menu = std::move(items);
}

void App::on(Event::Tick tick, Effects& out) {
  now = tick.now;
  // A due relaunch ends the tick: no search, keep-alive step or update check happens in it.
  if (relaunch_step(out)) return;
  switch (model.cli_state) {
    case CliState::InstallFailed:
    case CliState::Missing:
      // Searched again on every tick while no CLI is ready; the answer arrives as CliFound.
      push(out, Effect::FindCli{});
      break;
    case CliState::Ready:
      if (const auto step = keepalive.tick(tick.now, tick.desktop_running)) {
        switch (*step) {
          case KeepAliveStep::RestartWatch:
            push(out, Effect::StartWatch{});
            break;
          case KeepAliveStep::StartDevice:
            run_start(out);
            break;
          case KeepAliveStep::DesktopRuns:
            push(out, Effect::Log{desktop_runs_line});
            break;
        }
      }
      break;
    case CliState::Installing:
      break;
  }
  // Stored only after the keep-alive used the tick's own value; Installed reads this stored copy.
  desktop_running = tick.desktop_running;
  update_check_step(out);
}

void App::on(Event::TrayOpened opened, Effects& out) {
  now = opened.now;
  model.desktop_installed = opened.desktop_installed;
  // At most one refresh per 60 seconds on tray clicks. For example, with last_refresh 1000, a
  // click at 1059 asks nothing and a click at 1060 asks again. distance() lets a clock set back
  // count too.
  if (model.cli_state == CliState::Ready && distance(now, last_refresh) >= 60) {
    push(out, Effect::CheckSignedIn{});
    push(out, Effect::CheckCliVersion{});
    last_refresh = now;
  }
}

void App::on(Event::CliFound event, Effects& out) {
  if (event.found) {
    // A find while Ready or Installing is ignored; the install path is finished by Installed
    // instead.
    if (model.cli_state == CliState::InstallFailed || model.cli_state == CliState::Missing) {
      found(out);
      push(out, Effect::StartWatch{});
    }
    return;
  }
  if (model.cli_state != CliState::Ready) {
    // A sign-in started while no CLI was ready is answered with this event and can never
    // run; without ending it, it would block update checks and the relaunch for good.
    if (sign_in_flow) {
      sign_in_flow.reset();
      push(out, Effect::CancelSignIn{});
      if (shows(Screen::SignIn)) show(std::nullopt, out);
    }
    return;
  }
  model.cli_state = CliState::Missing;
  // A requested service start is answered by this event when the CLI is gone; its
  // Event::Started never comes, and a pending relaunch must not wait for it.
  keepalive.starting = false;
  stop_watch(out);
  if (sign_in_flow) {
    sign_in_flow.reset();
    push(out, Effect::CancelSignIn{});
  }
  model.signed_in_state = SignInState::Unknown;
  model.cli_version.reset();
  first_screen_pending = false;
  if (shown) show(std::nullopt, out);
}

void App::on(Event::Status event, Effects& out) {
  // Any status report clears the failure count and marks the service Running.
  keepalive.status();
  model.status = std::move(event.status);
  if (refresh_after_status) {
    refresh_after_status = false;
    push(out, Effect::CheckSignedIn{});
    push(out, Effect::CheckCliVersion{});
    last_refresh = now;
  }
}

void App::on(Event::WatchEnded event, Effects& out) {
  const bool changed_nothing = keepalive.watch_ended(event.code, now);
  // The last report no longer holds once the watch that delivered it has ended.
  model.status.reset();
  if (changed_nothing) push(out, Effect::Log{"keep-alive: the start changed nothing"});
}

void App::on(Event::Started event, Effects& out) {
  keepalive.started(event.ok);
  push(out, Effect::StartWatch{});
}

void App::on(Event::InstallStep event, Effects& out) {
  // Steps arriving after the install ended, or repeating the current phrase, emit nothing.
  if (model.cli_state != CliState::Installing || event.phrase == install_step) return;
  install_step = std::move(event.phrase);
  redraw(out);
}

void App::on(Event::Installed event, Effects& out) {
  if (event.ok) {
    found(out);
    // While the desktop app runs, only the watch is started. Otherwise the service starts at once,
    // and start_now marks this minute so the tick does not start it again within the same minute.
    if (desktop_running) {
      push(out, Effect::Log{desktop_runs_line});
      push(out, Effect::StartWatch{});
    } else {
      keepalive.start_now(now);
      run_start(out);
    }
    return;
  }
  model.cli_state = CliState::InstallFailed;
  // Kept so that reopening the install screen later still shows why the install failed.
  install_failure = std::move(event.lines);
  if (shows(Screen::Install)) show(view_of(Screen::Install), out);
}

void App::on(Event::SignedInStatus event, Effects& out) {
  if (model.cli_state != CliState::Ready) return;
  if (event.signed_in) {
    // An unknown answer leaves the state as it was, but still lets the first screen be decided.
    model.signed_in_state = *event.signed_in ? SignInState::Yes : SignInState::No;
  }
  first_screen(out);
}

void App::on(Event::CliVersion event, Effects&) {
  if (model.cli_state == CliState::Ready) model.cli_version = std::move(event.version);
}

void App::on(Event::Login event, Effects& out) {
  // With no sign-in running, only a successful Done while the CLI is ready has an effect: it
  // counts as signing in.
  if (!sign_in_flow) {
    const auto* done = std::get_if<LoginEvent::Done>(&event.event.value);
    if (done && !done->failure && model.cli_state == CliState::Ready) signed_in(out);
    return;
  }
  std::visit(kit::Overloaded{
                 [&](LoginEvent::Browser& browser) {
                   push(out, Effect::OpenUrl{std::move(browser.url)});
                   sign_in_flow->phase = Phase::Browser;
                   sign_in_flow->lines.clear();
                   // The flow is updated even while hidden, so a later SignIn menu command shows
                   // the current phase.
                   if (shows(Screen::SignIn)) show(sign_in_flow, out);
                 },
                 [&](LoginEvent::Waiting& waiting) {
                   sign_in_flow->lines = {std::move(waiting.text)};
                   if (shows(Screen::SignIn)) show(sign_in_flow, out);
                 },
                 [&](LoginEvent::Done& done) {
                   if (!done.failure) {
                     signed_in(out);
                     return;
                   }
                   // The flow ends here, so the Failed view's Retry starts a fresh sign-in.
                   sign_in_flow.reset();
                   if (shows(Screen::SignIn)) {
                     show(view(Screen::SignIn, Phase::Failed, {std::move(*done.failure)}), out);
                   }
                 },
             },
             event.event.value);
}

void App::on(Event::LoginItemRegistered event, Effects& out) {
  if (event.ok) remember(&Saved::login_item, out);
}

void App::on(Event::Menu event, Effects& out) { menu_command(event.command, out); }

void App::menu_command(MenuCommand command, Effects& out) {
  // The menu is drawn again as last sent: the new state shows once the device reports it.
  auto redraw_menu = [&] { push(out, Effect::Menu{last_menu}); };
  switch (command) {
    case MenuCommand::Install:
      install(out);
      break;
    case MenuCommand::SignIn:
      show(sign_in_flow ? *sign_in_flow : view(Screen::SignIn, Phase::Offer), out);
      break;
    case MenuCommand::SoundOn:
    case MenuCommand::SoundOff:
      push(out, Effect::Sound{command == MenuCommand::SoundOn});
      redraw_menu();
      break;
    case MenuCommand::NotifyFull:
    case MenuCommand::NotifyYou:
      push(out, Effect::Notify{command == MenuCommand::NotifyYou});
      redraw_menu();
      break;
    case MenuCommand::Update:
      push(out, Effect::OpenUrl{config::device_page});
      break;
    case MenuCommand::OpenVelmora:
      push(out, Effect::OpenDesktopApp{});
      break;
    case MenuCommand::About:
      push(out, Effect::About{model::about_credits(model)});
      break;
    case MenuCommand::Quit:
      // The watch is stopped before quitting so the keep-alive does not restart it.
      stop_watch(out);
      push(out, Effect::Quit{});
      break;
    case MenuCommand::ExportLogs:
      export_logs(out);
      break;
    case MenuCommand::FollowChatgpt:
      show(view(Screen::Follow, Phase::Offer), out);
      redraw_menu();
      break;
    case MenuCommand::FollowSettings:
      push(out, Effect::OpenAccessibilitySettings{});
      redraw_menu();
      break;
  }
}

void App::on(Event::Act event, Effects& out) { act(event.action, out); }

void App::act(Action action, Effects& out) {
  // Actions are read against the view on screen. With the window hidden, or with an action that
  // doesn't fit the phase, nothing happens.
  if (!shown) return;
  const Screen screen = shown->screen;
  const Phase phase = shown->phase;
  switch (screen) {
    case Screen::Install:
      if (phase == Phase::Failed && action == Action::Retry) install(out);
      break;
    case Screen::SignIn:
      if (phase == Phase::Offer && action == Action::SignIn) {
        start_sign_in(out);
      } else if (phase == Phase::Offer && action == Action::Later) {
        remember(&Saved::asked_sign_in, out);
        // asked_sign_in is now set, so next() moves on to install or follow, or hides the window.
        next(out);
      } else if (phase == Phase::Failed && action == Action::Retry) {
        start_sign_in(out);
      } else if ((phase == Phase::Working || phase == Phase::Browser) && action == Action::Cancel) {
        sign_in_flow.reset();
        push(out, Effect::CancelSignIn{});
        show(view(Screen::SignIn, Phase::Offer), out);
      }
      break;
    case Screen::Follow:
      if (phase == Phase::Offer && action == Action::Allow) {
        allow_follow(out);
      } else if (phase == Phase::Offer && action == Action::Later) {
        // Cleared only in memory; asked_follow was already saved when the question was shown.
        model.follow_wanted = false;
        show(std::nullopt, out);
      }
      break;
  }
}

void App::start_sign_in(Effects& out) {
  sign_in_flow = view(Screen::SignIn, Phase::Working);
  push(out, Effect::SignIn{});
  show(sign_in_flow, out);
}

void App::allow_follow(Effects& out) {
  push(out, Effect::PromptAccessibility{});
  // The first Allow only saves asked_ax; any later Allow also opens the accessibility settings.
  if (model.saved.asked_ax) {
    push(out, Effect::OpenAccessibilitySettings{});
  } else {
    model.saved.asked_ax = true;
    push(out, Effect::Save{model.saved});
  }
  push(out, Effect::Log{"chatgpt: asked"});
  model.follow_wanted = false;
  show(std::nullopt, out);
}

void App::on(Event::WindowClosed, Effects& out) {
  // Closing the sign-in window counts as answering it, like Later.
  if (shows(Screen::SignIn)) {
    remember(&Saved::asked_sign_in, out);
    leave_sign_in_screen(out);
    return;
  }
  if (shows(Screen::Follow)) model.follow_wanted = false;
  show(std::nullopt, out);
}

void App::on(Event::ChatgptAccess event, Effects& out) {
  // Logged only when trust changes, not on every report.
  if (event.ax_trusted != model.ax_trusted) {
    push(out, Effect::Log{std::string("chatgpt: follow ") + (event.ax_trusted ? "on" : "off")});
  }
  model.ax_trusted = event.ax_trusted;
  model.chatgpt_installed = event.chatgpt_installed;
  if (event.ax_trusted) {
    model.follow_wanted = false;
    if (shows(Screen::Follow)) show(std::nullopt, out);
  }
}

void App::on(Event::AskFollow, Effects& out) {
  // Ignored once the question was asked. Otherwise the window opens only when nothing is shown, no
  // first screen awaits the sign-in check, and follow is the top due screen.
  if (model.saved.asked_follow) return;
  model.follow_wanted = true;
  if (shows(Screen::Follow)) {
    remember(&Saved::asked_follow, out);
  } else if (!shown && !first_screen_pending && due() == Screen::Follow) {
    show(view_of(Screen::Follow), out);
  }
}

}  // namespace velmora::core
