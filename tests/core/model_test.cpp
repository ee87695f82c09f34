// The tray menu model: dial line, menu entries, the menu's log line, the About credits.

#include "core/model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu_items.hpp"

using namespace velmora::core;

namespace velmora {
namespace {

using namespace testing::menu;

// Entries shared by many expected menus, built with the helpers from menu_items.hpp.
const MenuItem about = item("About", MenuCommand::About);
const MenuItem quit = item("Quit", MenuCommand::Quit);
const MenuItem export_logs = item("Export logs", MenuCommand::ExportLogs);

// Only attached is set; muted and notify stay unreported, which keeps Sound and Notifications out
// of the menu.
DialStatus attached() {
  DialStatus s;
  s.attached = true;
  return s;
}

// The CLI ready and the service running with this status.
Model running(DialStatus status) {
  // Only cli_state, outcome and status differ from a default Model; everything else, such as the
  // sign-in state, keeps its default.
  Model m;
  m.cli_state = CliState::Ready;
  m.outcome = ServiceState::Running;
  m.status = std::move(status);
  return m;
}

TEST(Menu, InitialModelShowsRemovedInstallAboutQuit) {
  // A default Model has the CLI missing, so the dial line reads "Velmora removed" and Install is
  // offered.
  const Model m;
  const std::vector<MenuItem> expected = {
      label("Velmora removed"), item("Install", MenuCommand::Install), separator(), about, quit};
  EXPECT_EQ(model::menu(m), expected);
  // The log line joins the entries with " | " and leaves separators out.
  EXPECT_EQ(model::menu_log(model::menu(m)), "Velmora removed | Install | About | Quit");
}

struct DialCase {
  const char* name;
  Model model;
  std::string line;
};

class DialLine : public ::testing::TestWithParam<DialCase> {};

TEST_P(DialLine, FirstRuleThatApplies) {
  // dial_line must also be the text of the menu's first entry, a label.
  EXPECT_EQ(model::dial_line(GetParam().model), GetParam().line);
  EXPECT_EQ(model::menu(GetParam().model).front(), label(GetParam().line));
}

// Builds a Model from the three inputs the dial rules read.
Model with(CliState cli, ServiceState outcome, std::optional<DialStatus> status) {
  Model m;
  m.cli_state = cli;
  m.outcome = outcome;
  m.status = std::move(status);
  return m;
}

DialStatus status_with(std::optional<std::string> updating, std::optional<std::string> problem,
                       bool is_attached) {
  // A status with the two optional texts and the attached flag; other fields keep their defaults.
  DialStatus s;
  s.attached = is_attached;
  s.updating = std::move(updating);
  s.problem = std::move(problem);
  return s;
}

// An Installing or InstallFailed CLI gives "Setting up Velmora" and a Missing one gives "Velmora
// removed", whatever the outcome. With the CLI Ready, the Starting, Stopped and Updating outcomes
// win over any status, and Running with no status still reads "Starting Velmora". Then a device
// update wins over a problem, and an empty update text still counts. A problem is shown verbatim
// even when attached. Last comes attached or not.
INSTANTIATE_TEST_SUITE_P(
    Rules, DialLine,
    ::testing::Values(
        DialCase{.name = "installing",
                 .model = with(CliState::Installing, ServiceState::Running, attached()),
                 .line = "Setting up Velmora"},
        DialCase{.name = "install_failed",
                 .model = with(CliState::InstallFailed, ServiceState::Running, attached()),
                 .line = "Setting up Velmora"},
        DialCase{.name = "missing",
                 .model = with(CliState::Missing, ServiceState::Running, attached()),
                 .line = "Velmora removed"},
        DialCase{.name = "starting_with_status",
                 .model = with(CliState::Ready, ServiceState::Starting, attached()),
                 .line = "Starting Velmora"},
        DialCase{.name = "stopped",
                 .model = with(CliState::Ready, ServiceState::Stopped, attached()),
                 .line = "Velmora stopped"},
        DialCase{.name = "updating_cli",
                 .model = with(CliState::Ready, ServiceState::Updating, attached()),
                 .line = "Updating Velmora"},
        DialCase{.name = "running_no_status",
                 .model = with(CliState::Ready, ServiceState::Running, std::nullopt),
                 .line = "Starting Velmora"},
        DialCase{.name = "device_updating_beats_problem",
                 .model = with(CliState::Ready, ServiceState::Running,
                               status_with("1.2", "Battery low", true)),
                 .line = "Updating device…"},
        DialCase{.name = "empty_updating_text_counts",
                 .model = with(CliState::Ready, ServiceState::Running,
                               status_with("", std::nullopt, false)),
                 .line = "Updating device…"},
        DialCase{.name = "problem_even_when_attached",
                 .model = with(CliState::Ready, ServiceState::Running,
                               status_with(std::nullopt, "Dial   stuck ✗", true)),
                 .line = "Dial   stuck ✗"},
        DialCase{.name = "attached",
                 .model = with(CliState::Ready, ServiceState::Running, attached()),
                 .line = "Device ready"},
        DialCase{.name = "detached",
                 .model = with(CliState::Ready, ServiceState::Running, DialStatus{}),
                 .line = "Plug in your device"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Menu, FullEverydayMenuAndItsLogLine) {
  DialStatus s = attached();
  s.muted = false;
  s.notify = NotifyMode::Full;
  Model m = running(s);
  m.signed_in_state = SignInState::Yes;
  // The sign-in state Yes shows as a plain label, not an entry.
  const std::vector<MenuItem> expected = {
      label("Device ready"),
      label("Signed in"),
      check("Sound", MenuCommand::SoundOff, true),
      submenu("Notifications", {check("All", MenuCommand::NotifyFull, true),
                                check("Needs you", MenuCommand::NotifyYou, false)}),
      separator(),
      export_logs,
      about,
      quit};
  EXPECT_EQ(model::menu(m), expected);
  // In the log line a checked check gains " ✓", and a submenu shows as its name, a colon and its
  // checked entry.
  EXPECT_EQ(model::menu_log(model::menu(m)),
            "Device ready | Signed in | Sound ✓ | Notifications: All | Export logs | About | Quit");
}

TEST(Menu, EveryOptionalEntryInOrder) {
  DialStatus s = attached();
  // With muted set, Sound is unchecked and carries SoundOn, the opposite of the SoundOff an
  // unmuted device gets.
  s.muted = true;
  s.notify = NotifyMode::You;
  Model m = running(s);
  m.signed_in_state = SignInState::No;
  // chatgpt_installed with ax_trusted set gives the Follow ChatGPT check, on, with FollowSettings.
  m.chatgpt_installed = true;
  m.ax_trusted = true;
  m.update_state.value = UpdateState::Available{"0.2.0"};
  // desktop_installed adds Open Velmora as the first entry after the separator.
  m.desktop_installed = true;
  // A saved export adds a label right after Export logs.
  m.logs_state.value = LogsState::Saved{"~/Desktop/logs.zip"};
  const std::vector<MenuItem> expected = {
      label("Device ready"),
      item("Sign in…", MenuCommand::SignIn),
      check("Sound", MenuCommand::SoundOn, false),
      submenu("Notifications", {check("All", MenuCommand::NotifyFull, false),
                                check("Needs you", MenuCommand::NotifyYou, true)}),
      check("Follow ChatGPT", MenuCommand::FollowSettings, true),
      item("Update 0.2.0…", MenuCommand::Update),
      separator(),
      item("Open Velmora", MenuCommand::OpenVelmora),
      export_logs,
      label("Saved to ~/Desktop/logs.zip"),
      about,
      quit};
  EXPECT_EQ(model::menu(m), expected);
  // The "Saved to" label is logged as bare "Saved", so the path stays out of the log line; the
  // unchecked Sound is logged without a mark.
  EXPECT_EQ(model::menu_log(model::menu(m)),
            "Device ready | Sign in… | Sound | Notifications: Needs you | Follow ChatGPT ✓ | "
            "Update 0.2.0… | Open Velmora | Export logs | Saved | About | Quit");
}

TEST(Menu, SoundAndNotificationsNeedReadyRunningAttachedNotUpdating) {
  DialStatus s = attached();
  s.muted = false;
  s.notify = NotifyMode::Full;
  // Looks only at top-level Check entries, by their label.
  auto has_sound = [](const Model& m) {
    for (const auto& entry : model::menu(m)) {
      if (const auto* c = std::get_if<MenuItem::Check>(&entry.value); c && c->label == "Sound")
        return true;
    }
    return false;
  };
  EXPECT_TRUE(has_sound(running(s)));
  Model starting = running(s);
  // Each change below removes Sound on its own: an outcome other than Running, a CLI not Ready, a
  // detached device, or a device update in progress.
  starting.outcome = ServiceState::Starting;
  EXPECT_FALSE(has_sound(starting));
  Model missing = running(s);
  missing.cli_state = CliState::Missing;
  EXPECT_FALSE(has_sound(missing));
  DialStatus detached = s;
  detached.attached = false;
  EXPECT_FALSE(has_sound(running(detached)));
  DialStatus updating = s;
  updating.updating = "2.2.0";
  EXPECT_FALSE(has_sound(running(updating)));
}

TEST(Menu, UnreportedMutedAndNotifyShowNeither) {
  const std::vector<MenuItem> expected = {label("Device ready"), separator(), export_logs, about,
                                          quit};
  // Running with neither muted nor notify reported leaves only the dial line above the separator.
  EXPECT_EQ(model::menu(running(attached())), expected);
}

// Follow ChatGPT shows here with the CLI missing and a device update running. With ax_trusted at
// its default, the check is off and carries FollowChatgpt rather than FollowSettings.
TEST(Menu, FollowChatgptIgnoresCliStateOutcomeAndDeviceUpdate) {
  DialStatus s = attached();
  s.updating = "2.2.0";
  Model m;  // CLI missing, outcome starting
  m.status = s;
  m.chatgpt_installed = true;
  const std::vector<MenuItem> expected = {
      label("Velmora removed"),
      item("Install", MenuCommand::Install),
      check("Follow ChatGPT", MenuCommand::FollowChatgpt, false),
      separator(),
      about,
      quit};
  EXPECT_EQ(model::menu(m), expected);
  // Detaching removes only the Follow ChatGPT entry, so it needs an attached device.
  m.status->attached = false;
  EXPECT_EQ(model::menu(m).size(), expected.size() - 1);
}

TEST(Menu, InstallEntryAndSignInEntries) {
  Model m;
  // While installing there is no Install entry, and with the sign-in state Unknown there is no
  // sign-in entry either.
  m.cli_state = CliState::Installing;
  m.signed_in_state = SignInState::Unknown;
  EXPECT_EQ(model::menu(m),
            (std::vector<MenuItem>{label("Setting up Velmora"), separator(), about, quit}));
  // A failed install offers Install again, and SignInState::Yes adds the "Signed in" label after
  // it.
  m.cli_state = CliState::InstallFailed;
  m.signed_in_state = SignInState::Yes;
  EXPECT_EQ(model::menu(m), (std::vector<MenuItem>{label("Setting up Velmora"),
                                                   item("Install", MenuCommand::Install),
                                                   label("Signed in"), separator(), about, quit}));
}

TEST(Menu, UpdateAndExportStates) {
  Model m;
  m.cli_state = CliState::Ready;
  m.update_state.value = UpdateState::Installing{};
  m.logs_state.value = LogsState::Exporting{};
  // An update being installed and an export in progress show as labels. The export label takes the
  // place of Export logs. The dial line reads "Starting Velmora" because the outcome keeps its
  // default.
  EXPECT_EQ(model::menu(m),
            (std::vector<MenuItem>{label("Starting Velmora"), label("Updating Velmora…"),
                                   separator(), label("Exporting logs…"), about, quit}));
  // Results stay while the CLI is not ready; the export entry does not.
  m.cli_state = CliState::Missing;
  m.update_state.value = UpdateState::Idle{};
  // Each export failure reason has its own label text.
  const std::pair<ExportFailure, const char*> failures[] = {
      {ExportFailure::TimedOut, "Export failed: timed out"},
      {ExportFailure::NoAnswer, "Export failed: Velmora did not answer"},
      {ExportFailure::NoFile, "Export failed: no file"}};
  for (const auto& [failure, text] : failures) {
    m.logs_state.value = LogsState::Failed{failure};
    // With the CLI Missing the failure label stays, but Export logs is not offered.
    EXPECT_EQ(model::menu(m), (std::vector<MenuItem>{label("Velmora removed"),
                                                     item("Install", MenuCommand::Install),
                                                     separator(), label(text), about, quit}));
  }
  // The path is kept as given in the label, even when it contains "Saved to" itself.
  m.logs_state.value = LogsState::Saved{"/a path/with Saved to in it"};
  // Index 3 is the entry after the dial line, Install and the separator.
  EXPECT_EQ(model::menu(m)[3], label("Saved to /a path/with Saved to in it"));
  // While exporting with the CLI gone there is neither the entry nor a result.
  m.logs_state.value = LogsState::Exporting{};
  // Five entries: the dial line, Install, the separator, About and Quit.
  EXPECT_EQ(model::menu(m).size(), 5u);
}

TEST(MenuLog, PiecesAndOmissions) {
  // Built by hand to hit each rule of menu_log.
  const std::vector<MenuItem> items = {
      label("Saved to /home/u/x.zip"),
      label("saved to lower case stays"),
      label("Saved"),
      separator(),
      submenu("Notifications", {check("All", MenuCommand::NotifyFull, false),
                                check("Needs you", MenuCommand::NotifyYou, false)}),
      submenu("Two",
              {item("Plain", MenuCommand::About), check("First", MenuCommand::NotifyFull, true),
               check("Second", MenuCommand::NotifyYou, true)}),
      check("Unchecked", MenuCommand::SoundOn, false),
      item("Quit", MenuCommand::Quit),
      separator()};
  // Only a label starting with "Saved to " (case-sensitive) becomes "Saved", and separators are
  // dropped. A submenu with no checked check is left out. Otherwise a submenu logs only its first
  // checked check and skips plain items. A top-level check logs its label, with no mark when
  // unchecked.
  EXPECT_EQ(model::menu_log(items),
            "Saved | saved to lower case stays | Saved | Two: First | Unchecked | Quit");
  // An empty list gives an empty string.
  EXPECT_EQ(model::menu_log({}), "");
}

// One About case: the status and CLI version to put in a default Model, and the credits expected,
// nullopt for none.
struct CreditsCase {
  const char* name;
  std::optional<DialStatus> status;
  std::optional<std::string> cli_version;
  std::optional<std::string> credits;
};

class AboutCredits : public ::testing::TestWithParam<CreditsCase> {};

TEST_P(AboutCredits, DeviceThenVelmora) {
  Model m;
  m.status = GetParam().status;
  m.cli_version = GetParam().cli_version;
  // The firmware version counts only with the device attached. The parts are joined by " · " with
  // the device first, and with neither part there are no credits.
  EXPECT_EQ(model::about_credits(m), GetParam().credits);
}

// A status with only attached and fw set.
DialStatus with_fw(bool is_attached, std::optional<std::string> fw) {
  DialStatus s;
  s.attached = is_attached;
  s.fw = std::move(fw);
  return s;
}

INSTANTIATE_TEST_SUITE_P(Pairs, AboutCredits,
                         ::testing::Values(CreditsCase{.name = "both",
                                                       .status = with_fw(true, "2.1.0"),
                                                       .cli_version = "0.5.1",
                                                       .credits = "Device 2.1.0 · Velmora 0.5.1"},
                                           CreditsCase{.name = "detached_device",
                                                       .status = with_fw(false, "2.1.0"),
                                                       .cli_version = "0.5.1",
                                                       .credits = "Velmora 0.5.1"},
                                           CreditsCase{.name = "no_firmware",
                                                       .status = with_fw(true, std::nullopt),
                                                       .cli_version = "0.5.1",
                                                       .credits = "Velmora 0.5.1"},
                                           CreditsCase{.name = "device_only",
                                                       .status = with_fw(true, "2.1.0"),
                                                       .cli_version = std::nullopt,
                                                       .credits = "Device 2.1.0"},
                                           CreditsCase{.name = "no_status",
                                                       .status = std::nullopt,
                                                       .cli_version = std::nullopt,
                                                       .credits = std::nullopt},
                                           CreditsCase{.name = "neither",
                                                       .status = with_fw(false, "2.1.0"),
                                                       .cli_version = std::nullopt,
                                                       .credits = std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
