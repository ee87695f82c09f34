/*
 * Drives terminal tabs through AppleScript: each MacTabs query or selection checks its
 * preconditions, packs a handler name and arguments into a job, and blocks while the one script
 * thread compiles that terminal's script text once, runs the handler and converts the reply. Jobs
 * feeds that thread through a shared Queue under one mutex. When the last Sender goes, the thread
 * drains what is queued and stops; a thread that stopped or never started marks the receiver gone,
 * so later sends are refused. Error numbers raised inside the scripts come back as ErrorNumber
 * answers and map to TabFailure values, and TabApp::Ghostty calls first pass ghostty_gate.
 */
#include "follow/tabs_macos.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

namespace velmora::follow {

namespace tabs_macos {

namespace {

// The terminals' objects are named by raw codes only, so the texts compile without the
// terminals' dictionaries and a script never launches a terminal (the running check comes
// first, outside any tell block).

constexpr std::string_view terminal_script =
    R"AS(-- Terminal raw codes: «class cwin» window, «property pvis» visible, «property pidx» index,
-- «property tcnt» selected tab, «class ttab» tab, «property ttty» tty.
property app_id : "com.apple.Terminal"

on selected_tty()
	if not (running of application id app_id) then return ""
	with timeout of 2 seconds
		tell application id app_id
			repeat with w in (every «class cwin» whose «property pvis» is true)
				return «property ttty» of «property tcnt» of w
			end repeat
		end tell
	end timeout
	return ""
end selected_tty

on select_tty(t, in_front)
	if not (running of application id app_id) then return false
	with timeout of 2 seconds
		tell application id app_id
			repeat with w in (every «class cwin» whose «property pvis» is true)
				set held to (every «class ttab» of w whose «property ttty» is t)
				if (count of held) > 0 then
					set «property tcnt» of w to item 1 of held
					if in_front then set «property pidx» of w to 1
					return true
				end if
			end repeat
		end tell
	end timeout
	return false
end select_tty

on focus_tty(t)
	return select_tty(t, true)
end focus_tty
)AS";

// In selected_tty the answer is the tty of the current session of the current window once at least
// one visible window exists. select_tty walks the visible windows and their tabs for a session
// whose tty equals t. It selects the tab first, then the session, and raises the window only when
// in_front is true.
constexpr std::string_view iterm2_script =
    R"AS(-- iTerm2 raw codes: «class cwin» window, «property pvis» visible, «property Crwn» current window, «property Wcsn» current session,
-- «class Trmt» tab, «class Trms» session, «property Stty» tty, «event Itrmslct» select.
property app_id : "com.googlecode.iterm2"

on selected_tty()
	if not (running of application id app_id) then return ""
	with timeout of 2 seconds
		tell application id app_id
			if (count of (every «class cwin» whose «property pvis» is true)) is 0 then return ""
			return «property Stty» of «property Wcsn» of «property Crwn»
		end tell
	end timeout
end selected_tty

on select_tty(t, in_front)
	if not (running of application id app_id) then return false
	with timeout of 2 seconds
		tell application id app_id
			repeat with w in (every «class cwin» whose «property pvis» is true)
				repeat with k in (every «class Trmt» of w)
					set held to (every «class Trms» of k whose «property Stty» is t)
					if (count of held) > 0 then
						«event Itrmslct» k
						«event Itrmslct» (item 1 of held)
						if in_front then «event Itrmslct» w
						return true
					end if
				end repeat
			end repeat
		end tell
	end timeout
	return false
end select_tty

on focus_tty(t)
	return select_tty(t, true)
end focus_tty
)AS";

// In selected_tty an error -1728 while reaching the focused terminal answers empty, and any other
// error is raised again. When reading the tty fails with -1728 or -10000 but the terminal still
// exists, error 1001 is raised, which failure_of maps to NoTty; a terminal that is gone answers
// empty. select_tty answers false unless in_front, because its only action is selecting the tab.
// It scans every window, not only visible ones.
constexpr std::string_view ghostty_script =
    R"AS(-- Ghostty raw codes: «class Gwnd» window, «property GFWn» front window, «property GWsT» selected tab, «class Gtab» tab,
-- «property GTfT» focused terminal, «class Gtrm» terminal, «property Gtty» tty, «event GhstSlTb» select tab.
property app_id : "com.mitchellh.ghostty"

on selected_tty()
	if not (running of application id app_id) then return ""
	with timeout of 2 seconds
		tell application id app_id
			try
				set k to «property GTfT» of «property GWsT» of «property GFWn»
			on error number n
				if n is -1728 then return ""
				error number n
			end try
			if k is missing value then return ""
			try
				return «property Gtty» of k
			on error number n
				if n is not -1728 and n is not -10000 then error number n
				if exists k then error number 1001
				return ""
			end try
		end tell
	end timeout
end selected_tty

on select_tty(t, in_front)
	if not (running of application id app_id) then return false
	if not in_front then return false
	with timeout of 2 seconds
		tell application id app_id
			repeat with w in (every «class Gwnd»)
				set ks to (every «class Gtab» of w)
				repeat with i from 1 to (count of ks)
					set k to item i of ks
					try
						set held to (every «class Gtrm» of k whose «property Gtty» is t)
					on error number n
						if n is not -1728 and n is not -10000 then error number n
						if exists k then error number 1001
						set held to {}
					end try
					if (count of held) > 0 then
						«event GhstSlTb» k
						return true
					end if
				end repeat
			end repeat
		end tell
	end timeout
	return false
end select_tty

on focus_tty(t)
	return select_tty(t, true)
end focus_tty
)AS";

void on_script_thread(const std::shared_ptr<Jobs::Queue>& queue,
                      std::shared_ptr<platform::AppleScript> engine);

}  // namespace

// State shared by the Sender and the script thread, read and written only under mutex.
// senders_gone lets the thread stop once jobs is empty, and receiver_gone makes send refuse new
// jobs.
struct Jobs::Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool senders_gone = false;
  bool receiver_gone = false;
};

// All copies of Jobs share one Sender through shared_ptr, so its destructor runs only when the
// last copy goes, and senders_gone is set exactly then. Copying is deleted so no second Sender
// could set the flag early.
struct Jobs::Sender {
  explicit Sender(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
  ~Sender() {
    {
      std::lock_guard lock(queue->mutex);
      queue->senders_gone = true;
    }
    // Notified after the lock is released; one wake is enough because only the script thread waits
    // on this condition.
    queue->wake.notify_one();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  std::shared_ptr<Queue> queue;
};

namespace {

// The script thread's loop takes jobs in sending order and runs each outside the lock. The wait
// ends with jobs still empty only when senders_gone is set, so jobs already queued run before the
// thread stops.
void on_script_thread(const std::shared_ptr<Jobs::Queue>& queue,
                      std::shared_ptr<platform::AppleScript> engine) {
  Cache cache{std::move(engine), {}};
  for (;;) {
    Job job;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return !queue->jobs.empty() || queue->senders_gone; });
      if (queue->jobs.empty()) {
        // Set under the same lock that saw the queue empty, so a send that comes later sees
        // receiver_gone and refuses, rather than queuing a job no thread will run.
        queue->receiver_gone = true;
        break;
      }
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    // Runs without the lock, so other callers can keep queuing jobs while this script executes.
    job(cache);
  }
  // Releases the compiled scripts explicitly on this thread before cache, and the engine it holds,
  // is destroyed.
  cache.scripts.clear();
}

}  // namespace

// Creates the queue and hands one reference to the thread body and another to the Sender. When
// start_thread reports failure, receiver_gone is set at once, so every send returns false instead
// of queuing jobs no thread would run.
Jobs Jobs::start(std::shared_ptr<platform::AppleScript> engine,
                 const kit::ThreadStarter& start_thread) {
  auto queue = std::make_shared<Queue>();
  // mutable lets the body move engine out of the capture into the thread's Cache.
  const bool started = start_thread("tabs", [queue, engine = std::move(engine)]() mutable {
    on_script_thread(queue, std::move(engine));
  });
  if (!started) {
    std::lock_guard lock(queue->mutex);
    queue->receiver_gone = true;
  }
  return Jobs(std::make_shared<Sender>(std::move(queue)));
}

// Queues job behind every earlier one. When the receiver is gone, job is destroyed here unrun and
// false is returned. The notification comes after unlocking.
bool Jobs::send(Job job) const {
  auto& queue = *sender_->queue;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.receiver_gone) return false;
    queue.jobs.push_back(std::move(job));
  }
  queue.wake.notify_one();
  return true;
}

const Jobs& jobs() {
  // Never destroyed: the detached script thread serves it until the process ends.
  static const Jobs& process_jobs = *new Jobs(Jobs::start(platform::system_applescript()));
  return process_jobs;
}

// The job owns the promise and sets either the converted result or the script's error number,
// while the caller blocks on the future. If the job is destroyed without running, the promise is
// broken and get throws future_error.
std::optional<Answer> call(const Jobs& jobs, std::string_view text, std::string_view handler,
                           std::vector<Arg> args, Conversion conversion) {
  std::promise<Answer> reply;
  auto answer = reply.get_future();
  Job job = [text = std::string(text), handler = std::string(handler), args = std::move(args),
             conversion, reply = std::move(reply)](Cache& cache) mutable {
    auto result = run(cache, text, handler, args);
    if (!result) {
      reply.set_value(ErrorNumber{result.error()});
      return;
    }
    Answer value = conversion(**result);
    // The descriptor is released on the script thread before the reply wakes the caller.
    result->reset();
    reply.set_value(std::move(value));
  };
  // A refused send never waits: the job and its promise are already gone.
  if (!jobs.send(std::move(job))) return std::nullopt;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The job was discarded without a reply.
    return std::nullopt;
  }
}

// Converts each Arg in order: Text becomes its string and Flag its boolean. The handler name and
// the list become the two parameters of one event.
platform::AppleEvent handler_call(std::string_view handler, const std::vector<Arg>& args) {
  std::vector<platform::EventValue> list;
  list.reserve(args.size());
  for (const auto& arg : args) {
    if (const auto* t = std::get_if<Arg::Text>(&arg.value)) {
      list.emplace_back(t->text);
    } else {
      list.emplace_back(std::get<Arg::Flag>(arg.value).flag);
    }
  }
  platform::AppleEvent event;
  event.event_class = platform::four_cc("ascr");
  event.event_id = platform::four_cc("psbr");
  event.to_current_process = true;
  event.return_id = -1;
  event.transaction_id = 0;
  event.params.push_back({platform::four_cc("snam"), std::string(handler)});
  event.params.push_back({platform::four_cc("----"), std::move(list)});
  return event;
}

// Finds text by exact content with a linear scan of the cache. A miss creates and compiles a new
// script and stores it only after a successful compile, so later calls with the same text reuse
// it. A failed create and an empty result both give general_error, while compile and execute
// failures keep their own number.
std::expected<std::unique_ptr<platform::Descriptor>, std::int64_t> run(
    Cache& cache, std::string_view text, std::string_view handler, const std::vector<Arg>& args) {
  auto cached = std::find_if(cache.scripts.begin(), cache.scripts.end(),
                             [&](const auto& entry) { return entry.first == text; });
  platform::Script* script = nullptr;
  if (cached != cache.scripts.end()) {
    script = cached->second.get();
  } else {
    auto made = cache.engine->create(text);
    if (!made) return std::unexpected(general_error);
    // A script that does not compile is not kept, so the next call tries again.
    if (auto compiled = made->compile(); !compiled) {
      return std::unexpected(error_number(compiled.error()));
    }
    // The key is copied because text only views the job's string, which ends with the job.
    cache.scripts.emplace_back(std::string(text), std::move(made));
    script = cache.scripts.back().second.get();
  }
  auto result = script->execute(handler_call(handler, args));
  if (!result) return std::unexpected(error_number(result.error()));
  if (!*result) return std::unexpected(general_error);
  return std::move(*result);
}

// A failure without details, or without a number, becomes general_error.
std::int64_t error_number(const platform::ScriptFailure& failure) {
  if (!failure || !failure->number) return general_error;
  return *failure->number;
}

TabFailure failure_of(std::int64_t number) {
  switch (number) {
    case not_allowed_error:
      return TabFailure::NotAllowed;
    case no_tty_error:
      return TabFailure::NoTty;
    default:
      return TabFailure::Failed;
  }
}

// The descriptor's boolean becomes a bool answer.
Answer flag(const platform::Descriptor& descriptor) { return descriptor.boolean_value(); }

Answer text(const platform::Descriptor& descriptor) {
  // An absent string becomes empty text, which MacTabs::selected_tty treats as no tty.
  return descriptor.string_value().value_or(std::string());
}

std::string_view source(TabApp app) {
  switch (app) {
    case TabApp::Terminal:
      return terminal_script;
    case TabApp::ITerm2:
      return iterm2_script;
    case TabApp::Ghostty:
      return ghostty_script;
  }
  // Reached only for a value outside the listed enumerators; it answers with the Terminal script.
  return terminal_script;
}

// Only the first running instance's bundle is read. Nothing running, or no known bundle location,
// gives Undetermined; an unreadable Info.plist counts as No. An Info.plist with an
// OSAScriptingDefinition key gives Yes.
Scripting declares_scripting(platform::Workspace& workspace, platform::PropertyLists& lists,
                             std::string_view bundle_identifier) {
  const auto running = workspace.running_applications(bundle_identifier);
  if (running.empty()) return Scripting::Undetermined;
  const auto& bundle = running.front().bundle_url;
  if (!bundle) return Scripting::Undetermined;
  const auto info = lists.read(*bundle / "Contents" / "Info.plist");
  if (!info) return Scripting::No;
  return info->contains("OSAScriptingDefinition") ? Scripting::Yes : Scripting::No;
}

}  // namespace tabs_macos

MacTabs::MacTabs(Source source, DeclaresScripting declares_scripting,
                 std::shared_ptr<platform::Workspace> workspace, tabs_macos::Jobs jobs)
    : source_(source),
      declares_scripting_(std::move(declares_scripting)),
      workspace_(std::move(workspace)),
      jobs_(std::move(jobs)) {}

// True when the workspace lists at least one running application with the terminal's bundle id.
bool MacTabs::running(TabApp app) {
  return !workspace_->running_applications(tabs::bundle_id(app)).empty();
}

// Only Yes is remembered: after it, ghostty_checked_ skips the bundle check for the life of this
// object. Undetermined gives Failed and No gives NoScripting, and both are checked again on the
// next call. Two callers may both run the check before either stores true; both then pass.
std::optional<TabFailure> MacTabs::ghostty_gate() {
  if (ghostty_checked_.load()) return std::nullopt;
  switch (declares_scripting_(tabs::bundle_id(TabApp::Ghostty))) {
    case tabs_macos::Scripting::Undetermined:
      return TabFailure::Failed;
    case tabs_macos::Scripting::No:
      return TabFailure::NoScripting;
    case tabs_macos::Scripting::Yes:
      break;
  }
  ghostty_checked_.store(true);
  return std::nullopt;
}

// Empty text from the script means no tty and gives an empty optional, not an error. A missing
// answer leaves number at general_error, which maps to Failed. An ErrorNumber of 1001 maps to
// NoTty.
TtyResult MacTabs::selected_tty(TabApp app) {
  if (app == TabApp::Ghostty) {
    if (const auto refused = ghostty_gate()) return std::unexpected(*refused);
  }
  const auto answer = tabs_macos::call(jobs_, source_(app), "selected_tty", {}, tabs_macos::text);
  std::int64_t number = tabs_macos::general_error;
  if (answer) {
    if (const auto* tty = std::get_if<std::string>(&*answer)) {
      if (tty->empty()) return std::nullopt;
      return *tty;
    }
    if (const auto* error = std::get_if<tabs_macos::ErrorNumber>(&*answer)) number = error->value;
  }
  return std::unexpected(tabs_macos::failure_of(number));
}

// tty is checked by tabs::tty_ok before the gate and before any script runs. Whether flag is
// present decides the arity: (tty, flag) for the scripts' select_tty(t, in_front), (tty) for
// focus_tty(t). A bool reply is returned as it is, and false means no matching tab was found.
SelectResult MacTabs::select(TabApp app, std::string_view handler, std::string_view tty,
                             std::optional<bool> flag) {
  if (!tabs::tty_ok(tty)) return std::unexpected(TabFailure::Failed);
  if (app == TabApp::Ghostty) {
    if (const auto refused = ghostty_gate()) return std::unexpected(*refused);
  }
  const tabs_macos::Arg text{tabs_macos::Arg::Text{std::string(tty)}};
  auto args = flag ? std::vector<tabs_macos::Arg>{text, {tabs_macos::Arg::Flag{*flag}}}
                   : std::vector<tabs_macos::Arg>{text};
  const auto answer =
      tabs_macos::call(jobs_, source_(app), handler, std::move(args), tabs_macos::flag);
  if (!answer) return std::unexpected(TabFailure::Failed);
  if (const auto* found = std::get_if<bool>(&*answer)) return *found;
  if (const auto* error = std::get_if<tabs_macos::ErrorNumber>(&*answer)) {
    return std::unexpected(tabs_macos::failure_of(error->value));
  }
  return std::unexpected(TabFailure::Failed);
}

SelectResult MacTabs::select_tty(TabApp app, std::string_view tty, bool in_front) {
  return select(app, "select_tty", tty, in_front);
}

// No flag is passed; each script's focus_tty calls its select_tty with in_front true.
SelectResult MacTabs::focus_tty(TabApp app, std::string_view tty) {
  return select(app, "focus_tty", tty, std::nullopt);
}

namespace tabs {

// The system workspace serves both the running checks and the scripting check, and every MacTabs
// made here shares the process-wide script thread from jobs().
std::shared_ptr<TabScripts> system() {
  auto workspace = platform::system_workspace();
  auto lists = platform::system_property_lists();
  return std::make_shared<MacTabs>(
      tabs_macos::source,
      [workspace, lists](std::string_view bundle) {
        return tabs_macos::declares_scripting(*workspace, *lists, bundle);
      },
      workspace, tabs_macos::jobs());
}

}  // namespace tabs

}  // namespace velmora::follow
