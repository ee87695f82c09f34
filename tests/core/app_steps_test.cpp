// Steps of the core that no sequence of events reaches in every state they handle, tested on
// a record set up directly.

#include <gtest/gtest.h>

#include "core/app.hpp"

using namespace velmora::core;

namespace velmora {
namespace {

// Wraps an optional view in a Show effect; an empty optional gives the Show with no view that
// next() is expected to emit for a hidden app.
Effect show(std::optional<View> view) { return Effect{Effect::Show{std::move(view)}}; }
// Wraps a copy of the saved record in a Save effect, to compare against what the app emits.
Effect save(Saved saved) { return Effect{Effect::Save{saved}}; }

// Every test here starts from an App created with cli_seen and login_item set and the other
// arguments fixed. The last argument acts as the clock in seconds, as the install test below shows
// with 600'075 / 60 ending up in last_minute. Only the app is kept from what create returns.
App ready_app() {
  Saved saved;
  saved.cli_seen = saved.login_item = true;
  return App::create(saved, true, false, 600'000).app;
}

TEST(AppSteps, NextWithNothingDueWhileHiddenStillHides) {
  App app = ready_app();
  ASSERT_FALSE(app.shown);
  Effects out;
  // With nothing due and no view shown, next() still emits exactly one Show with no view rather
  // than nothing.
  app.next(out);
  EXPECT_EQ(out, Effects{show(std::nullopt)});
}

TEST(AppSteps, FirstScreenLeavesAnEqualViewAlone) {
  App app = ready_app();
  app.model.cli_state = CliState::Installing;
  app.install_step = "Installing tmux…";
  // shown is set to exactly the view that view_of builds for the install screen, so first_screen
  // finds nothing to change and emits nothing, yet it still clears the pending flag.
  app.shown = app.view_of(Screen::Install);
  app.first_screen_pending = true;
  Effects out;
  app.first_screen(out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(app.first_screen_pending);
  // A different step text is a different view.
  app.first_screen_pending = true;
  app.install_step = "Downloading Velmora…";
  app.first_screen(out);
  // The new step text becomes the view's only line, in the Working phase.
  EXPECT_EQ(out, Effects{show(View{{"Downloading Velmora…"}, Screen::Install, Phase::Working})});
}

TEST(AppSteps, FirstScreenRunsOnce) {
  App app = ready_app();
  // With the flag already cleared, first_screen emits nothing even though the sign-in state is No.
  app.first_screen_pending = false;
  app.model.signed_in_state = SignInState::No;
  Effects out;
  app.first_screen(out);
  EXPECT_TRUE(out.empty());
}

TEST(AppSteps, ShowingTheFollowOfferSavesOnlyWhileWanted) {
  App app = ready_app();
  const View follow{{}, Screen::Follow, Phase::Offer};
  Effects out;
  // follow_wanted is still false, so only the Show is emitted and asked_follow stays unset.
  app.show(follow, out);
  EXPECT_EQ(out, Effects{show(follow)});
  EXPECT_FALSE(app.model.saved.asked_follow);

  out.clear();
  app.model.follow_wanted = true;
  app.show(follow, out);
  // Copied after the call, so it is the record show() just marked and saved; the Save comes before
  // the Show.
  Saved expected = app.model.saved;
  EXPECT_EQ(out, (Effects{save(expected), show(follow)}));
  EXPECT_TRUE(expected.asked_follow);

  out.clear();
  // asked_follow is now set, so no second Save is emitted.
  app.show(follow, out);
  EXPECT_EQ(out, Effects{show(follow)});
}

TEST(AppSteps, InstallActsOnlyFromMissingOrFailed) {
  // From Ready or Installing, install() emits nothing and leaves the state as it was.
  for (CliState state : {CliState::Ready, CliState::Installing}) {
    App app = ready_app();
    app.model.cli_state = state;
    Effects out;
    app.install(out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(app.model.cli_state, state);
  }
  App app = ready_app();
  app.model.cli_state = CliState::InstallFailed;
  // The old step text must not survive: after the InstallCli effect, the shown view carries
  // "Getting ready…" instead.
  app.install_step = "Downloading Velmora…";
  Effects out;
  app.install(out);
  EXPECT_EQ(out, (Effects{Effect{Effect::InstallCli{}},
                          show(View{{"Getting ready…"}, Screen::Install, Phase::Working})}));
}

TEST(AppSteps, SignedInOverTheSignInScreenShowsAFailedInstall) {
  App app = ready_app();
  app.model.cli_state = CliState::InstallFailed;
  app.install_failure = {"Could not download Velmora."};
  app.shown = View{{}, Screen::SignIn, Phase::Working};
  // sign_in_flow holds the same view as shown, the sign-in screen that signed_in replaces.
  app.sign_in_flow = app.shown;
  Effects out;
  app.signed_in(out);
  Saved saved = app.model.saved;
  EXPECT_TRUE(saved.asked_sign_in);
  // The order is a Save with asked_sign_in set, then CheckSignedIn, then the failed install screen
  // built from install_failure.
  EXPECT_EQ(out,
            (Effects{save(saved), Effect{Effect::CheckSignedIn{}},
                     show(View{{"Could not download Velmora."}, Screen::Install, Phase::Failed})}));
  EXPECT_FALSE(app.sign_in_flow);
  EXPECT_EQ(app.model.signed_in_state, SignInState::Yes);
}

TEST(AppSteps, SignedInLeavesOtherScreensAndAHiddenWindowAlone) {
  App app = ready_app();
  // asked_sign_in is already set, so nothing is saved, and the Follow screen is not replaced: only
  // CheckSignedIn is emitted and shown keeps its view.
  app.model.saved.asked_sign_in = true;
  app.shown = View{{}, Screen::Follow, Phase::Offer};
  Effects out;
  app.signed_in(out);
  EXPECT_EQ(out, Effects{Effect{Effect::CheckSignedIn{}}});
  EXPECT_TRUE(app.shown);
}

TEST(AppSteps, SendMenuOnlyWhenChanged) {
  App app = ready_app();
  Effects out;
  // Right after create the menu has not changed, so nothing is sent.
  app.send_menu(out);
  EXPECT_TRUE(out.empty());
  // Only a change to keepalive.outcome, which send_menu copies into model.outcome, makes the menu
  // differ. Only the second of the two effects, the log line, is checked.
  app.keepalive.outcome = ServiceState::Stopped;
  app.send_menu(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], Effect{Effect::Log{"menu: Velmora stopped | Export logs | About | Quit"}});
  EXPECT_EQ(app.model.outcome, ServiceState::Stopped);
  out.clear();
  // Sending again with no change emits nothing.
  app.send_menu(out);
  EXPECT_TRUE(out.empty());
}

TEST(AppSteps, InstallSuccessMarksTheStartInTheCurrentMinute) {
  Saved saved;
  saved.login_item = true;
  // The clock here is 600'075, second 15 of minute 10'001, so last_minute is 600'075 / 60 = 10'001
  // by integer division.
  App app = App::create(saved, false, false, 600'075).app;
  // A successful install starts the service at once and marks the minute. It also asks for a
  // refresh after the next status and makes the CLI Ready.
  app.handle(Event{Event::Installed{true, {}}});
  EXPECT_TRUE(app.keepalive.starting);
  EXPECT_EQ(app.keepalive.last_minute, 600'075u / 60);
  EXPECT_TRUE(app.refresh_after_status);
  EXPECT_EQ(app.model.cli_state, CliState::Ready);
}

// The wait doubles from 120 seconds, 120 * 2^(n-1): 5 failures give 1920, and 6 would give 3840,
// which the cap of 3600 cuts. Four billion failures still give 3600.
TEST(AppSteps, BackoffDoublesUpToAnHour) {
  const std::pair<std::uint32_t, std::uint64_t> table[] = {
      {1, 120},  {2, 240},  {3, 480},  {4, 960},
      {5, 1920}, {6, 3600}, {7, 3600}, {4'000'000'000u, 3600}};
  for (const auto& [failures, seconds] : table) {
    EXPECT_EQ(update_backoff(failures), seconds) << failures << " failures";
  }
}

TEST(AppSteps, DistanceNeverWraps) {
  // distance is the absolute difference in either order, and the full span from 0 to UINT64_MAX
  // comes out whole.
  EXPECT_EQ(distance(10, 70), 60u);
  EXPECT_EQ(distance(70, 10), 60u);
  EXPECT_EQ(distance(0, UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(distance(UINT64_MAX, 0), UINT64_MAX);
}

}  // namespace
}  // namespace velmora
