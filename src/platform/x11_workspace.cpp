#include "platform/x11_workspace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "kit/fd.hpp"
#include "kit/named_thread.hpp"
#include "kit/thread.hpp"
#include "platform/app_id.hpp"

namespace velmora::platform {

namespace {

namespace fs = std::filesystem;
using Handler = std::function<void(const Activation&)>;
using Clock = std::chrono::steady_clock;

// Reads are bounded: an application's texts are short, and a desktop has far fewer windows.
constexpr std::uint32_t text_longs = 256;  // 1 KiB
constexpr std::uint32_t window_longs = 8192;

struct Free {
  void operator()(void* memory) const { std::free(memory); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

enum Atom : std::size_t {
  ActiveWindow,
  ClientList,
  SupportingWmCheck,
  WmPid,
  GtkApplicationId,
  KdeDesktopFile,
  Utf8String,
  AtomCount
};
constexpr std::array<std::string_view, AtomCount> atom_names = {
    "_NET_ACTIVE_WINDOW", "_NET_CLIENT_LIST",    "_NET_SUPPORTING_WM_CHECK",
    "_NET_WM_PID",        "_GTK_APPLICATION_ID", "_KDE_NET_WM_DESKTOP_FILE",
    "UTF8_STRING"};

// What is heard of each kind of window: the root's properties, a listed window's own, the end
// of the window manager's check window.
constexpr std::uint32_t property_changes = XCB_EVENT_MASK_PROPERTY_CHANGE;
constexpr std::uint32_t structure_changes = XCB_EVENT_MASK_STRUCTURE_NOTIFY;

// One property as the server gave it, at most as long as asked for.
struct Property {
  xcb_atom_t type = XCB_NONE;
  std::uint8_t format = 0;
  std::string bytes;
  bool cut = false;  // longer than what was read
};

// What a window's application is asked for with: one request per property, sent together.
struct Asked {
  xcb_window_t window = XCB_NONE;
  xcb_get_property_cookie_t gtk{}, kde{}, wm_class{}, pid{};
  std::optional<xcb_res_query_client_ids_cookie_t> client{};
};

// The connection and everything its thread keeps; shared by the workspace and its thread, so that
// whichever lets go last closes it.
class Session {
 public:
  Session(X11Options options, std::shared_ptr<kit::Log> log)
      : display_(std::move(options.display)),
        dirs_(std::move(options.application_dirs)),
        proc_(std::move(options.proc)),
        log_(std::move(log)) {}
  ~Session() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The thread's body: the connection and its set-up, the first reading, then the changes until
  // asked to stop or the server goes.
  void follow(const std::stop_token& stop);
  // Waits at most `limit` for the thread to be past its connection (calls that a stop cannot
  // wake); whether it is.
  bool wait_connected(std::chrono::milliseconds limit) {
    std::unique_lock lock(connect_mutex_);
    return connected_cv_.wait_for(lock, limit, [this] { return !connecting_; });
  }

  std::optional<RunningApplication> front() const {
    std::lock_guard lock(state_mutex_);
    return front_;
  }
  std::vector<RunningApplication> running(std::string_view id) const;
  void add_handler(Handler handler) {
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(std::make_shared<const Handler>(std::move(handler)));
  }

 private:
  struct Changes {
    bool wm = false;
    bool clients = false;
    bool front = false;
    std::set<xcb_window_t> windows;  // listed windows whose application may have changed
    bool any() const { return wm || clients || front || !windows.empty(); }
  };

  // The connection, the atoms and the root's property changes; the reason when it fails.
  std::optional<std::string> connect();
  std::optional<std::string> set_up();
  void first_reading();
  void note(const xcb_generic_event_t& event, Changes& changes) const;
  void apply(const Changes& changes);
  // Carries out what is due by now; whether anything was.
  bool run_due(Clock::time_point now);
  std::optional<Clock::time_point> next_due() const;
  void read_wm(bool first);
  void read_clients();
  void read_front();
  void reread();
  void scan();
  void rescan_or_defer(const std::vector<xcb_window_t>& fresh);
  void set_front(const std::optional<RunningApplication>& app);
  void listen(xcb_window_t window, std::uint32_t mask);
  void server_gone();
  void post(const std::optional<RunningApplication>& app);
  bool stopping() const { return stop_ != nullptr && stop_->stop_requested(); }
  // Waits until the server sends something, a stop is asked for or the timeout (ms; -1: none)
  // ends; false when the wait itself failed.
  bool wait_for_input(int timeout);

  // The reply to a request, awaited without a call that a stop cannot wake: none when the
  // request failed (a window gone since it was named), the server went or the thread is asked to
  // stop.
  template <class Reply>
  Owned<Reply> await(unsigned int sequence);
  xcb_get_property_cookie_t ask(xcb_window_t window, xcb_atom_t property, std::uint32_t longs);
  std::optional<Property> answer(xcb_get_property_cookie_t cookie);
  std::optional<xcb_window_t> window_value(xcb_window_t window, Atom property);
  std::optional<std::string> text(const std::optional<Property>& value, std::string_view name);
  std::vector<RunningApplication> resolve(const std::vector<xcb_window_t>& windows);
  // Logs a kind of trouble the first time it is met.
  void once(const std::string& text);

  // Past the connection or not, as the owner waits for it (wait_connected).
  void connected() {
    {
      std::lock_guard lock(connect_mutex_);
      connecting_ = false;
    }
    connected_cv_.notify_all();
  }

  std::string display_;
  std::mutex connect_mutex_;
  std::condition_variable connected_cv_;
  bool connecting_ = true;
  // The thread's own, from the connection on.
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  std::vector<fs::path> dirs_;
  fs::path proc_;
  std::shared_ptr<kit::Log> log_;
  std::array<xcb_atom_t, AtomCount> atoms_{};
  bool client_ids_ = false;  // the server tells each client's process (X-Resource 1.2)

  const std::stop_token* stop_ = nullptr;
  int wake_ = -1;  // readable once a stop is asked for
  DesktopIndex index_;
  Clock::time_point scanned_at_;
  xcb_window_t wm_window_ = XCB_NONE;
  xcb_window_t active_ = XCB_NONE;
  std::map<xcb_window_t, RunningApplication> clients_;
  std::set<std::string, std::less<>> logged_;
  // What waits for its time: the end of a moment without an active window, the next reading of
  // the windows whose application may have changed, the next scan of the desktop entries (and the
  // windows read with entries that may have changed meanwhile).
  std::optional<Clock::time_point> none_since_;
  std::set<xcb_window_t> dirty_;
  std::optional<Clock::time_point> reread_at_;
  Clock::time_point reread_last_;
  std::set<xcb_window_t> unsure_;
  std::optional<Clock::time_point> rescan_at_;

  mutable std::mutex state_mutex_;
  std::optional<RunningApplication> front_;
  std::map<xcb_window_t, RunningApplication> running_;

  std::mutex handlers_mutex_;
  std::vector<std::shared_ptr<const Handler>> handlers_;
};

std::optional<std::string> Session::connect() {
  int screen_number = 0;
  connection_ = xcb_connect(display_.c_str(), &screen_number);
  if (const int error = xcb_connection_has_error(connection_)) {
    return "cannot connect to the X display \"" + display_ + "\" (error " + std::to_string(error) +
           ")";
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) return "the X display \"" + display_ + "\" has no such screen";
  root_ = screens.data->root;
  return set_up();
}

std::optional<std::string> Session::set_up() {
  std::array<xcb_intern_atom_cookie_t, AtomCount> cookies{};
  for (std::size_t i = 0; i < AtomCount; ++i) {
    cookies[i] = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(atom_names[i].size()),
                                 atom_names[i].data());
  }
  for (std::size_t i = 0; i < AtomCount; ++i) {
    Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookies[i], nullptr));
    if (!reply) return "the X server did not answer";
    atoms_[i] = reply->atom;
  }
  Owned<xcb_generic_error_t> refused(xcb_request_check(
      connection_, xcb_change_window_attributes_checked(connection_, root_, XCB_CW_EVENT_MASK,
                                                        &property_changes)));
  if (refused) return "the X server refused to report the root window's changes";

  if (const auto* extension = xcb_get_extension_data(connection_, &xcb_res_id);
      extension != nullptr && extension->present) {
    Owned<xcb_res_query_version_reply_t> version(xcb_res_query_version_reply(
        connection_, xcb_res_query_version(connection_, 1, 2), nullptr));
    client_ids_ = version && (version->server_major > 1 ||
                              (version->server_major == 1 && version->server_minor >= 2));
  }
  if (xcb_connection_has_error(connection_)) return "the connection to the X server failed";
  return std::nullopt;
}

void Session::follow(const std::stop_token& stop) {
  kit::name_this_thread("workspace");
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    connected();
    log_->line("workspace: no pipe to stop on: the front application is not followed");
    return;
  }
  const kit::Fd wake_read(pipe_ends[0]);
  const kit::Fd wake_write(pipe_ends[1]);
  std::stop_callback wake(stop, [&wake_write] {
    const char byte = 1;
    (void)!::write(wake_write.get(), &byte, 1);
  });
  stop_ = &stop;
  wake_ = wake_read.get();
  // Here rather than on the thread that makes the workspace: the app's start never waits on it.
  const auto failed = connect();
  connected();
  if (stop.stop_requested()) return;
  if (failed) {
    log_->line("workspace: " + *failed + ": no front application and no running one are reported");
    return;
  }
  log_->line(
      "workspace: the front application and the running ones come from the X11 window "
      "manager");
  first_reading();
  while (!stop.stop_requested()) {
    Changes changes;
    while (Owned<xcb_generic_event_t> event{xcb_poll_for_event(connection_)}) {
      note(*event, changes);
    }
    if (xcb_connection_has_error(connection_)) {
      server_gone();
      return;
    }
    if (changes.any()) apply(changes);
    // Also while changes keep coming: a flood never holds back what is due.
    const bool did = run_due(Clock::now());
    // Reading may have brought further events: look again before sleeping.
    if (changes.any() || did) continue;
    xcb_flush(connection_);
    int timeout = -1;
    if (const auto next = next_due()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
      timeout =
          static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
    }
    if (!wait_for_input(timeout)) {
      log_->line(std::string("workspace: cannot wait for the X server: ") + std::strerror(errno));
      return;
    }
  }
}

void Session::first_reading() {
  scan();
  read_wm(true);
  read_clients();
  read_front();
}

void Session::note(const xcb_generic_event_t& event, Changes& changes) const {
  switch (event.response_type & 0x7f) {
    case XCB_PROPERTY_NOTIFY: {
      const auto& notice = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (notice.window == root_) {
        if (notice.atom == atoms_[ActiveWindow]) changes.front = true;
        if (notice.atom == atoms_[ClientList]) changes.clients = true;
        if (notice.atom == atoms_[SupportingWmCheck]) changes.wm = true;
        return;
      }
      const bool names_app = notice.atom == XCB_ATOM_WM_CLASS ||
                             notice.atom == atoms_[GtkApplicationId] ||
                             notice.atom == atoms_[KdeDesktopFile];
      if (names_app && clients_.contains(notice.window)) changes.windows.insert(notice.window);
      return;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto& notice = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
      if (notice.window == wm_window_) changes.wm = true;
      return;
    }
    default:
      // Errors of requests whose answer was not awaited, and other events: nothing to do.
      return;
  }
}

void Session::apply(const Changes& changes) {
  if (changes.wm) read_wm(false);
  if (changes.wm || changes.clients) read_clients();
  if (changes.wm || changes.front) read_front();
  if (!changes.windows.empty()) {
    // A window that rewrites its id all the time is read again at a bounded pace, the last
    // rewrite included.
    dirty_.insert(changes.windows.begin(), changes.windows.end());
    if (!reread_at_) reread_at_ = std::max(Clock::now(), reread_last_ + reread_pause);
  }
}

bool Session::run_due(Clock::time_point now) {
  bool did = false;
  if (none_since_ && now >= *none_since_ + no_window_grace) {
    none_since_.reset();
    set_front(std::nullopt);
    did = true;
  }
  if (reread_at_ && now >= *reread_at_) {
    reread();
    did = true;
  }
  if (rescan_at_ && now >= *rescan_at_) {
    rescan_at_.reset();
    if (index_.stale()) {
      scan();
      dirty_.insert(unsure_.begin(), unsure_.end());
      if (!dirty_.empty() && !reread_at_) reread_at_ = now;
    }
    unsure_.clear();
    did = true;
  }
  return did;
}

std::optional<Clock::time_point> Session::next_due() const {
  std::optional<Clock::time_point> next;
  const auto consider = [&next](const std::optional<Clock::time_point>& time) {
    if (time && (!next || *time < *next)) next = time;
  };
  if (none_since_) consider(*none_since_ + no_window_grace);
  consider(reread_at_);
  consider(rescan_at_);
  return next;
}

void Session::read_wm(bool first) {
  // The manager names its check window on the root and on that window itself; a name left behind
  // by a manager that has gone names a window that is gone or says otherwise.
  xcb_window_t wm = XCB_NONE;
  if (const auto check = window_value(root_, SupportingWmCheck); check && *check != XCB_NONE) {
    // Its end is heard as the end of that window. Listened to before it is read: a window that
    // is gone by then reads as none.
    if (*check != wm_window_) {
      listen(*check, structure_changes | (clients_.contains(*check) ? property_changes : 0));
    }
    if (window_value(*check, SupportingWmCheck) == check) wm = *check;
  }
  const bool had = wm_window_ != XCB_NONE;
  wm_window_ = wm;
  if (wm == XCB_NONE && (first || had)) {
    log_->line(first ? "workspace: no window manager tells the active window (EWMH): no front "
                       "application until one does"
                     : "workspace: the window manager has gone: no front application until "
                       "another starts");
  } else if (wm != XCB_NONE && !first && !had) {
    log_->line("workspace: a window manager now tells the active window");
  }
}

void Session::read_clients() {
  std::vector<xcb_window_t> listed;
  if (wm_window_ != XCB_NONE) {
    const auto list = answer(ask(root_, atoms_[ClientList], window_longs));
    if (list && list->type == XCB_ATOM_WINDOW && list->format == 32) {
      listed.resize(list->bytes.size() / 4);
      std::memcpy(listed.data(), list->bytes.data(), listed.size() * 4);
      if (list->cut)
        once("workspace: the window manager lists over 8192 windows; the rest are not read");
    } else if (list) {
      once("workspace: the window manager's client list is no list of windows; not read");
    }
  }
  const std::set<xcb_window_t> now_listed(listed.begin(), listed.end());
  for (const auto& [window, app] : clients_) {
    if (!now_listed.contains(window)) listen(window, window == wm_window_ ? structure_changes : 0);
  }
  std::vector<xcb_window_t> fresh;
  for (const auto window : now_listed) {
    if (clients_.contains(window)) continue;
    // Before its properties are read: a change after the reading is heard.
    listen(window, property_changes | (window == wm_window_ ? structure_changes : 0));
    fresh.push_back(window);
  }
  if (!fresh.empty()) rescan_or_defer(fresh);
  std::map<xcb_window_t, RunningApplication> now;
  const auto apps = resolve(fresh);
  for (std::size_t i = 0; i < fresh.size(); ++i) now.emplace(fresh[i], apps[i]);
  for (const auto window : now_listed) {
    if (const auto known = clients_.find(window); known != clients_.end()) now.insert(*known);
  }
  clients_ = now;
  std::lock_guard lock(state_mutex_);
  running_ = std::move(now);
}

void Session::read_front() {
  xcb_window_t active = XCB_NONE;
  if (wm_window_ != XCB_NONE) {
    if (const auto named = window_value(root_, ActiveWindow)) active = *named;
  }
  active_ = active;
  if (active == XCB_NONE) {
    // Told once it has lasted: some managers name none for a moment between two windows.
    if (!none_since_) none_since_ = Clock::now();
    return;
  }
  none_since_.reset();
  const auto known = clients_.find(active);
  set_front(known != clients_.end() ? known->second : resolve({active}).front());
}

void Session::reread() {
  reread_at_.reset();
  reread_last_ = Clock::now();
  std::vector<xcb_window_t> windows;
  for (const auto window : dirty_) {
    if (clients_.contains(window)) windows.push_back(window);
  }
  dirty_.clear();
  if (windows.empty()) return;
  const auto apps = resolve(windows);
  bool changed = false;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    auto& known = clients_[windows[i]];
    if (known == apps[i]) continue;
    known = apps[i];
    changed = true;
  }
  if (!changed) return;
  {
    std::lock_guard lock(state_mutex_);
    running_ = clients_;
  }
  if (const auto active = clients_.find(active_); active != clients_.end() && !none_since_) {
    set_front(active->second);
  }
}

void Session::scan() {
  index_ = DesktopIndex::scan(dirs_, &index_);
  scanned_at_ = Clock::now();
  for (const auto& dir : index_.cut()) {
    once("workspace: the application folder " + dir.string() + " holds over " +
         std::to_string(entries_names_limit) + " names; the rest are not read");
  }
  // Once per kind, not per entry: a folder of such entries says no more than one does.
  if (!index_.cut_entries().empty()) {
    once("workspace: a desktop entry is over 64 KiB long; only its start is read");
  }
}

void Session::rescan_or_defer(const std::vector<xcb_window_t>& fresh) {
  if (Clock::now() - scanned_at_ >= rescan_pause) {
    if (index_.stale()) scan();
    return;
  }
  // Too soon after the last scan for a folder that keeps changing: these windows are read with
  // the entries as they are, and again after the next scan if the folders changed meanwhile.
  unsure_.insert(fresh.begin(), fresh.end());
  if (!rescan_at_) rescan_at_ = scanned_at_ + rescan_pause;
}

void Session::set_front(const std::optional<RunningApplication>& app) {
  {
    std::lock_guard lock(state_mutex_);
    if (front_ == app) return;
    front_ = app;
  }
  post(app);
}

void Session::listen(xcb_window_t window, std::uint32_t mask) {
  // Unchecked: a window gone meanwhile sends an error event, which is ignored.
  xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
}

void Session::server_gone() {
  log_->line("workspace: the connection to the X server has ended (error " +
             std::to_string(xcb_connection_has_error(connection_)) +
             "): no front application and no running one from now on");
  none_since_.reset();
  bool had_front = false;
  {
    std::lock_guard lock(state_mutex_);
    had_front = front_.has_value();
    front_.reset();
    running_.clear();
  }
  if (had_front) post(std::nullopt);
}

void Session::post(const std::optional<RunningApplication>& app) {
  // A reading cut short by a stop tells nothing.
  if (stopping()) return;
  Activation notice;
  notice.user_info.emplace();
  if (app) notice.user_info->emplace(std::string(application_key), *app);
  std::vector<std::shared_ptr<const Handler>> handlers;
  {
    std::lock_guard lock(handlers_mutex_);
    handlers = handlers_;
  }
  for (const auto& handler : handlers) (*handler)(notice);
}

std::vector<RunningApplication> Session::running(std::string_view id) const {
  std::vector<RunningApplication> found;
  std::lock_guard lock(state_mutex_);
  for (const auto& [window, app] : running_) {
    if (app.bundle_identifier != id) continue;
    // One per process, as the system lists running applications.
    const bool listed = std::any_of(found.begin(), found.end(), [&](const auto& other) {
      return other.process_identifier == app.process_identifier;
    });
    if (!listed) found.push_back(app);
  }
  return found;
}

template <class Reply>
Owned<Reply> Session::await(unsigned int sequence) {
  xcb_flush(connection_);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Reads what the server has sent, without waiting; an error or a lost connection ends it too.
    if (xcb_poll_for_reply(connection_, sequence, &reply, &error) != 0) {
      std::free(error);
      return Owned<Reply>(static_cast<Reply*>(reply));
    }
    if (stopping() || !wait_for_input(-1)) return nullptr;
  }
}

bool Session::wait_for_input(int timeout) {
  std::array<pollfd, 2> fds = {pollfd{xcb_get_file_descriptor(connection_), POLLIN, 0},
                               pollfd{wake_, POLLIN, 0}};
  return ::poll(fds.data(), fds.size(), timeout) >= 0 || errno == EINTR;
}

xcb_get_property_cookie_t Session::ask(xcb_window_t window, xcb_atom_t property,
                                       std::uint32_t longs) {
  return xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, longs);
}

std::optional<Property> Session::answer(xcb_get_property_cookie_t cookie) {
  const auto reply = await<xcb_get_property_reply_t>(cookie.sequence);
  if (!reply || reply->type == XCB_NONE) return std::nullopt;
  Property value;
  value.type = reply->type;
  value.format = reply->format;
  const int length = xcb_get_property_value_length(reply.get());
  if (length > 0) {
    value.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(length));
  }
  value.cut = reply->bytes_after > 0;
  return value;
}

std::optional<xcb_window_t> Session::window_value(xcb_window_t window, Atom property) {
  const auto value = answer(ask(window, atoms_[property], 1));
  if (!value || value->type != XCB_ATOM_WINDOW || value->format != 32 || value->bytes.size() < 4) {
    return std::nullopt;
  }
  xcb_window_t named = XCB_NONE;
  std::memcpy(&named, value->bytes.data(), sizeof named);
  return named;
}

std::optional<std::string> Session::text(const std::optional<Property>& value,
                                         std::string_view name) {
  if (!value) return std::nullopt;
  const bool text_type = value->type == XCB_ATOM_STRING || value->type == atoms_[Utf8String];
  if (!text_type || value->format != 8) {
    once("workspace: a window's " + std::string(name) + " is no text; not read");
    return std::nullopt;
  }
  if (value->cut) {
    once("workspace: a window's " + std::string(name) + " is over 1 KiB long; not read");
    return std::nullopt;
  }
  return value->bytes;
}

std::vector<RunningApplication> Session::resolve(const std::vector<xcb_window_t>& windows) {
  std::vector<Asked> asked;
  asked.reserve(windows.size());
  for (const auto window : windows) {
    Asked ask_for{window};
    ask_for.gtk = ask(window, atoms_[GtkApplicationId], text_longs);
    ask_for.kde = ask(window, atoms_[KdeDesktopFile], text_longs);
    ask_for.wm_class = ask(window, XCB_ATOM_WM_CLASS, text_longs);
    ask_for.pid = ask(window, atoms_[WmPid], 1);
    if (client_ids_) {
      const xcb_res_client_id_spec_t client{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      ask_for.client = xcb_res_query_client_ids(connection_, 1, &client);
    }
    asked.push_back(ask_for);
  }
  const FlatpakLookup flatpak = [this](int pid) {
    bool cut = false;
    auto id = flatpak_app_id(proc_, pid, &cut);
    if (cut)
      once("workspace: a sandbox's .flatpak-info is over 64 KiB long; only its start is read");
    return id;
  };
  std::vector<RunningApplication> apps;
  apps.reserve(asked.size());
  for (const auto& ask_for : asked) {
    WindowFacts facts;
    facts.gtk_application_id = text(answer(ask_for.gtk), "_GTK_APPLICATION_ID");
    if (auto value = text(answer(ask_for.kde), "_KDE_NET_WM_DESKTOP_FILE")) {
      facts.kde_desktop_file = value->substr(0, value->find('\0'));
    }
    if (auto value = text(answer(ask_for.wm_class), "WM_CLASS")) {
      // "instance\0class\0"
      const auto end = value->find('\0');
      facts.wm_instance = value->substr(0, end);
      if (end != std::string::npos) {
        const auto rest = value->substr(end + 1);
        facts.wm_class = rest.substr(0, rest.find('\0'));
      }
    }
    if (facts.gtk_application_id) {
      facts.gtk_application_id->erase(
          std::min(facts.gtk_application_id->find('\0'), facts.gtk_application_id->size()));
    }
    // The server knows which process a local client is, also through a sandbox's own process
    // numbering; _NET_WM_PID is what the client says, and serves only where the server cannot
    // tell.
    std::optional<std::uint32_t> server;
    if (ask_for.client) {
      if (const auto reply = await<xcb_res_query_client_ids_reply_t>(ask_for.client->sequence)) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
             xcb_res_client_id_value_next(&it)) {
          // Each id says which kind it is (its mask) and how many values follow.
          const auto& [kind, values] = *it.data;
          if ((kind.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 || values < 1) continue;
          server = *xcb_res_client_id_value_value(it.data);
        }
      }
    }
    std::optional<std::uint32_t> said;
    if (const auto value = answer(ask_for.pid); value && value->type == XCB_ATOM_CARDINAL &&
                                                value->format == 32 && value->bytes.size() >= 4) {
      said.emplace();
      std::memcpy(&*said, value->bytes.data(), sizeof *said);
    }
    facts.pid = window_process(server, said);
    RunningApplication app;
    if (auto id = application_id(facts, index_, flatpak); !id.empty()) {
      app.bundle_identifier = std::move(id);
    }
    app.process_identifier = facts.pid.value_or(-1);
    apps.push_back(std::move(app));
  }
  return apps;
}

void Session::once(const std::string& text) {
  if (logged_.insert(text).second) log_->line(text);
}

// How long the workspace's last owner waits for its thread to be past the connection.
constexpr auto connect_wait = std::chrono::milliseconds(500);

class X11Workspace final : public Workspace {
 public:
  explicit X11Workspace(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~X11Workspace() override {
    // A handler may drop the last owner on the thread itself, or the thread may still be in a
    // call that a stop cannot wake (connecting to a server that does not answer, for longer than
    // an end may wait): it then ends on its own, holding the session.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    if (thread_.get_id() == std::this_thread::get_id() || !session_->wait_connected(connect_wait)) {
      thread_.detach();
    }
  }
  X11Workspace(const X11Workspace&) = delete;
  X11Workspace& operator=(const X11Workspace&) = delete;

  bool start(std::shared_ptr<kit::Log>& log) {
    auto thread =
        kit::start_joined([](const std::stop_token& stop,
                             const std::shared_ptr<Session>& session) { session->follow(stop); },
                          session_);
    if (!thread) {
      log->line(
          "workspace: no thread to follow the X server: no front application and no running "
          "one are reported");
      return false;
    }
    thread_ = std::move(*thread);
    return true;
  }

  std::optional<RunningApplication> frontmost_application() override { return session_->front(); }
  void on_activation(std::function<void(const Activation&)> handler) override {
    session_->add_handler(std::move(handler));
  }
  std::vector<RunningApplication> running_applications(std::string_view bundle_id) override {
    return session_->running(bundle_id);
  }

 private:
  std::shared_ptr<Session> session_;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace

std::shared_ptr<Workspace> x11_workspace(X11Options options, std::shared_ptr<kit::Log> log) {
  auto session = std::make_shared<Session>(std::move(options), log);
  auto workspace = std::make_shared<X11Workspace>(std::move(session));
  workspace->start(log);
  return workspace;
}

}  // namespace velmora::platform
