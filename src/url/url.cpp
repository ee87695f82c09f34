/*
 * Parses URLs by the URL Standard's state machine over UTF-8 bytes and serialises them back.
 * prepare trims the input and drops tabs and newlines, copying only when it must. Parser then
 * steps through states, filling a Url's scheme, credentials, host, port, path, query and fragment.
 * run() advances p_ by one after each step, so a state that wants the current byte read again
 * under its new state moves p_ back by one. A state that consumes a run of bytes leaves p_ on the
 * run's last byte. special_ follows the scheme and decides whether '\\' counts as a slash.
 */
#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kit/text.hpp"
#include "url/url_detail.hpp"

// The parser works on UTF-8 bytes rather than decoded code points. That is exact: every
// code point the Standard looks at is ASCII, every non-ASCII code point is in every
// percent-encode set (so its UTF-8 bytes are encoded one by one), and ill-formed input
// is replaced by U+FFFD before parsing starts.

namespace velmora::url {
namespace {

using namespace detail;

// Where an authority, host or path segment ends; '\\' only in special URLs. Hosts also
// look at ':' and brackets.
constexpr ByteSet kSegmentStops = with(ByteSet{}, "/?#");
// Special schemes treat '\\' like '/'.
constexpr ByteSet kSegmentStopsSpecial = with(kSegmentStops, "\\");
// ':' ends a host before its port, and the brackets of an IPv6 literal are tracked by the Host
// state.
constexpr ByteSet kHostStops = with(kSegmentStops, ":[]");
constexpr ByteSet kHostStopsSpecial = with(kSegmentStopsSpecial, ":[]");

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// -1 never equals a parsed port (0 to 65535), so any explicit port of a scheme without a default
// is kept.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// Two code points: an ASCII letter and ':' or '|'.
bool is_drive_letter(std::string_view s) {
  // "C|" counts as a drive letter as well; its normalised form is "C:".
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }

// "C:", "C:/x" and "C:#f" start with a drive letter; "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The first segment of a path that is a list ("/a/b" gives "a"); empty when there is none.
std::string_view first_segment(std::string_view path) {
  // "/a/b" gives "a". With no second '/', npos - 1 is a huge length that substr clamps, so "/a"
  // gives "a".
  if (path.empty()) return {};
  return path.substr(1, path.find('/', 1) - 1);
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && equals_ignoring_case(s, "%2e"));
}

// The size check rejects most segments before any comparison; ".%2E" and "%2e%2E" count as double
// dots too.
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6 || (s[0] != '.' && s[0] != '%')) return false;
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// --- The state machine ------------------------------------------------------------

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The Standard's state machine, with `p_` as its pointer. A state may take a whole run of
// bytes at once; it then leaves `p_` on the run's last byte, as if it had been stepped
// through one by one.
class Parser {
 public:
  // `base` may be null; it is only read, and must outlive run().
  Parser(std::string_view input, const Url* base)
      : in_(input), n_(static_cast<std::ptrdiff_t>(input.size())), base_(base) {}

  std::optional<Url> run();

 private:
  // Positions below 0 or at or past the end read as kEof, so states can look ahead or behind
  // without bounds checks.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < n_ ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]) : kEof;
  }
  // A start past the end gives an empty view instead of an out-of-range substr.
  std::string_view rest(std::ptrdiff_t from) const {
    return in_.substr(static_cast<std::size_t>(std::min(from, n_)));
  }
  std::string_view slice(std::ptrdiff_t from, std::ptrdiff_t to) const {
    return in_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  }
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }
  bool ends_segment(int c) const { return c == kEof || is_slash(c) || c == '?' || c == '#'; }
  // The first position from `from` on whose byte is in `stops`, or the end.
  std::ptrdiff_t find_stop(std::ptrdiff_t from, const ByteSet& stops) const {
    while (from < n_ && !stops.has[static_cast<unsigned char>(in_[static_cast<std::size_t>(from)])])
      ++from;
    return from;
  }
  std::ptrdiff_t segment_end(std::ptrdiff_t from) const {
    return find_stop(from, special_ ? kSegmentStopsSpecial : kSegmentStops);
  }

  // Every scheme change goes through here, so special_ never disagrees with url_.scheme.
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = is_special_scheme(url_.scheme);
  }
  void shorten_path();
  bool step(int c);  // one run of the state machine; false is failure

  std::string_view in_;
  std::ptrdiff_t n_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::ptrdiff_t p_ = 0;
  std::string buffer_;  // the path segment being read
  bool special_ = false;
};

// Cuts the path at its last '/': "/a/b" becomes "/a" and "/a" becomes "". A file path whose only
// segment is a normalised drive letter, such as "/C:", is kept.
void Parser::shorten_path() {
  std::string& path = url_.path;
  if (path.empty()) return;
  if (url_.scheme == "file" && path.find('/', 1) == std::string::npos &&
      is_normalized_drive_letter(first_segment(path)))
    return;
  path.resize(path.rfind('/'));
}

// The byte at n_ reads as kEof, and the loop ends only after a step made with p_ at or past n_, so
// states get a kEof step in which to flush buffer_ into the path.
std::optional<Url> Parser::run() {
  for (;;) {
    if (!step(at(p_))) return std::nullopt;
    if (p_ >= n_) break;
    ++p_;
  }
  return std::move(url_);
}

bool Parser::step(int c) {
  switch (state_) {
    // A first byte that is not a letter is read again by NoScheme.
    case State::SchemeStart:
      if (is_alpha(c)) {
        state_ = State::Scheme;
      } else {
        state_ = State::NoScheme;
        --p_;
      }
      return true;

    case State::Scheme: {
      // The scheme always begins the input.
      std::ptrdiff_t end = p_;
      while (is_alpha(at(end)) || is_digit(at(end)) || at(end) == '+' || at(end) == '-' ||
             at(end) == '.')
        ++end;
      if (at(end) != ':') {
        state_ = State::NoScheme;
        p_ = -1;
        return true;
      }
      // p_ rests on ':' so the next step reads the byte after it.
      p_ = end;
      std::string scheme(slice(0, end));
      for (char& ch : scheme) ch = lower(static_cast<unsigned char>(ch));
      set_scheme(std::move(scheme));
      if (url_.scheme == "file") {
        state_ = State::File;
      } else if (special_ && base_ && base_->scheme == url_.scheme) {
        state_ = State::SpecialRelativeOrAuthority;
      } else if (special_) {
        state_ = State::SpecialAuthoritySlashes;
      } else if (at(p_ + 1) == '/') {
        state_ = State::PathOrAuthority;
        ++p_;
      } else {
        // Anything else after a non-special scheme, as in "mailto:x", is an opaque path.
        url_.opaque_path = true;
        state_ = State::OpaquePath;
      }
      return true;
    }

    case State::NoScheme:
      // Input with no scheme needs a base. Against a base with an opaque path only a fragment such
      // as "#x" resolves, keeping the base's path and query.
      if (!base_ || (base_->opaque_path && c != '#')) return false;
      if (base_->opaque_path) {
        set_scheme(base_->scheme);
        url_.path = base_->path;
        url_.opaque_path = true;
        url_.query = base_->query;
        url_.fragment.emplace();
        state_ = State::Fragment;
      } else {
        state_ = base_->scheme == "file" ? State::File : State::Relative;
        --p_;
      }
      return true;

    case State::SpecialRelativeOrAuthority:
      // A second '/' is consumed here so that IgnoreSlashes starts after "//".
      if (c == '/' && at(p_ + 1) == '/') {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state_ = State::Relative;
        --p_;
      }
      return true;

    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --p_;
      }
      return true;

    case State::Relative:
      set_scheme(base_->scheme);
      if (is_slash(c)) {
        state_ = State::RelativeSlash;
      } else {
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
        url_.path = base_->path;
        url_.query = base_->query;
        if (c == '?') {
          url_.query.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          url_.query.reset();
          shorten_path();
          state_ = State::Path;
          --p_;
        }
      }
      return true;

    case State::RelativeSlash:
      if (special_ && (c == '/' || c == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::Authority;
      } else {
        // A single slash against a base keeps the base's credentials, host and port but starts a
        // new path.
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
        state_ = State::Path;
        --p_;
      }
      return true;

    case State::SpecialAuthoritySlashes:
      // One "//" is consumed if present, otherwise the byte is read again; IgnoreSlashes then
      // skips any further '/' or '\\'.
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && at(p_ + 1) == '/')
        ++p_;
      else
        --p_;
      return true;

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --p_;
      }
      return true;

    case State::Authority: {
      // Everything before the authority's last '@' is credentials; the first ':' in them
      // divides user name from password, and every other '@' or ':' is encoded.
      const std::ptrdiff_t end = segment_end(p_);
      const std::string_view authority = slice(p_, end);
      const std::size_t last_at = authority.rfind('@');
      if (last_at == std::string_view::npos) {
        --p_;
      } else {
        const std::string_view userinfo = authority.substr(0, last_at);
        const std::size_t colon = userinfo.find(':');
        percent_encode(url_.username, userinfo.substr(0, colon), kUserinfo);
        if (colon != std::string_view::npos)
          percent_encode(url_.password, userinfo.substr(colon + 1), kUserinfo);
        if (last_at + 1 == authority.size()) return false;
        p_ += static_cast<std::ptrdiff_t>(last_at);
      }
      state_ = State::Host;
      return true;
    }

    case State::Host: {
      // A ':' inside brackets does not end the host, so "[::1]:8080" gives host "[::1]" and then
      // port 8080.
      std::ptrdiff_t end = p_;
      bool inside_brackets = false;
      for (;; ++end) {
        end = find_stop(end, special_ ? kHostStopsSpecial : kHostStops);
        const int d = at(end);
        if (d == '[')
          inside_brackets = true;
        else if (d == ']')
          inside_brackets = false;
        else if (d != ':' || !inside_brackets)
          break;
      }
      const std::string_view text = slice(p_, end);
      if (at(end) == ':') {
        if (text.empty()) return false;
        state_ = State::Port;
        p_ = end;
      } else {
        if (special_ && text.empty()) return false;
        state_ = State::PathStart;
        // p_ stops just before the stop byte so that PathStart reads it.
        p_ = end - 1;
      }
      // A host that parse_host rejects leaves none here, and returning false ends the whole parse.
      url_.host = parse_host(text, !special_);
      return url_.host.has_value();
    }

    case State::Port: {
      std::ptrdiff_t end = p_;
      unsigned port = 0;
      for (; is_digit(at(end)); ++end) {
        port = port * 10 + static_cast<unsigned>(at(end) - '0');
        if (port > 65535) return false;
      }
      if (!ends_segment(at(end))) return false;
      if (end > p_) {
        if (static_cast<int>(port) == default_port(url_.scheme))
          url_.port.reset();
        else
          url_.port = static_cast<std::uint16_t>(port);
      }
      state_ = State::PathStart;
      p_ = end - 1;
      return true;
    }

    case State::File:
      set_scheme("file");
      url_.host.emplace();
      if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
      } else if (base_ && base_->scheme == "file") {
        url_.host = base_->host;
        url_.path = base_->path;
        url_.query = base_->query;
        if (c == '?') {
          url_.query.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          url_.query.reset();
          // Against a file base, input that begins with its own drive letter replaces the base's
          // path instead of shortening it.
          if (!starts_with_drive_letter(rest(p_)))
            shorten_path();
          else
            url_.path.clear();
          state_ = State::Path;
          --p_;
        }
      } else {
        state_ = State::Path;
        --p_;
      }
      return true;

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::FileHost;
        return true;
      }
      // "file:/x" against a file base inherits the base's host. If the base path starts with a
      // drive such as "/C:", that drive is kept ahead of the new path unless the input brings its
      // own drive letter.
      if (base_ && base_->scheme == "file") {
        url_.host = base_->host;
        const std::string_view first = first_segment(base_->path);
        if (!starts_with_drive_letter(rest(p_)) && is_normalized_drive_letter(first)) {
          url_.path += '/';
          url_.path += first;
        }
      }
      state_ = State::Path;
      --p_;
      return true;

    case State::FileHost: {
      const std::ptrdiff_t end = segment_end(p_);  // file is special: '\\' ends it too
      const std::string_view text = slice(p_, end);
      p_ = end - 1;
      if (is_drive_letter(text)) {
        // A drive letter after "file://" is the path's first segment, not a host.
        buffer_.assign(text);
        state_ = State::Path;
        return true;
      }
      state_ = State::PathStart;
      if (text.empty()) {
        url_.host.emplace();
        return true;
      }
      url_.host = parse_host(text, false);
      if (url_.host == "localhost") url_.host->clear();
      return url_.host.has_value();
    }

    case State::PathStart:
      // Special schemes swallow one leading slash here; a non-special URL at kEof keeps an empty
      // path.
      if (special_) {
        state_ = State::Path;
        if (c != '/' && c != '\\') --p_;
      } else if (c == '?') {
        url_.query.emplace();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment.emplace();
        state_ = State::Fragment;
      } else if (c != kEof) {
        state_ = State::Path;
        if (c != '/') --p_;
      }
      return true;

    case State::Path:
      // ".." removes the last segment and "." adds nothing; when either ends the input a trailing
      // '/' is added. "/a/b/.." gives "/a/", and "/a/../b" gives "/b". A first file segment "C|"
      // is stored as "C:".
      if (ends_segment(c)) {
        const bool slash = is_slash(c);
        if (is_double_dot(buffer_)) {
          shorten_path();
          if (!slash) url_.path += '/';
        } else if (is_single_dot(buffer_)) {
          if (!slash) url_.path += '/';
        } else {
          if (url_.scheme == "file" && url_.path.empty() && is_drive_letter(buffer_))
            buffer_[1] = ':';
          url_.path += '/';
          url_.path += buffer_;
        }
        buffer_.clear();
        if (c == '?') {
          url_.query.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        }
      } else {
        // The rest of the segment is taken in one run, percent-encoded with the path set into
        // buffer_.
        const std::ptrdiff_t end = segment_end(p_);
        percent_encode(buffer_, slice(p_, end), kPath);
        p_ = end - 1;
      }
      return true;

    case State::OpaquePath:
      if (c == '?') {
        url_.query.emplace();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment.emplace();
        state_ = State::Fragment;
      } else if (c != kEof) {
        // An opaque path runs up to '?' or '#', with only C0 controls encoded.
        std::ptrdiff_t end = p_;
        while (end < n_ && at(end) != '?' && at(end) != '#') ++end;
        percent_encode(url_.path, slice(p_, end), kC0Control);
        p_ = end - 1;
      }
      return true;

    case State::Query:
      if (c == '#') {
        url_.fragment.emplace();
        state_ = State::Fragment;
      } else if (c != kEof) {
        // The percent-encode set depends on special_. p_ is moved by the count percent_encode
        // returns, minus one, so the next step reads the byte after the consumed run.
        p_ += static_cast<std::ptrdiff_t>(
                  percent_encode(*url_.query, rest(p_), special_ ? kSpecialQuery : kQuery, '#')) -
              1;
      }
      return true;

    case State::Fragment:
      if (c != kEof) {
        // The fragment takes everything that remains, including any further '#'.
        percent_encode(*url_.fragment, rest(p_), kFragment);
        p_ = n_ - 1;
      }
      return true;
  }
  return false;
}

// True when no byte is a C0 control or outside ASCII, eight bytes at a time: the usual
// URL then needs no copy before parsing.
bool printable_ascii(std::string_view s) {
  // Input flagged here only loses the fast path and is copied by prepare instead.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x = 0;
    std::memcpy(&x, s.data() + i, 8);
    // High bit set in a byte of the first term when that byte is below 0x20.
    if ((((x - kOnes * 0x20) & ~x) | x) & kHighs) return false;
  }
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b >= 0x80) return false;
  }
  return true;
}

// Leading and trailing C0 controls and spaces go, then every tab and newline.
std::string_view prepare(std::string_view input, std::string& storage) {
  // Bytes up to 0x20 go from both ends, so controls and spaces are trimmed while inner spaces
  // stay.
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  input = input.substr(begin, end - begin);
  // The fast path returns a view of the caller's input without any copy. Otherwise storage
  // receives the cleaned bytes, and the returned view is only valid while storage lives.
  if (printable_ascii(input)) return input;
  storage.reserve(input.size());
  kit::append_lossy(storage, input, kit::Drop::tab_newline);
  return storage;
}

}  // namespace

std::optional<Url> parse(std::string_view input, const Url* base) {
  // storage lives until run() returns; the parsed Url holds its own strings.
  std::string storage;
  return Parser(prepare(input, storage), base).run();
}

std::optional<Url> parse(std::string_view input, std::string_view base) {
  // The base is parsed with no base of its own, and a base that fails makes the whole parse fail.
  const auto base_url = parse(base);
  if (!base_url) return std::nullopt;
  return parse(input, &*base_url);
}

bool Url::special() const { return is_special_scheme(scheme); }

// The 16 extra bytes reserved cover separators and the port's digits.
std::string Url::href() const {
  std::string out;
  out.reserve(scheme.size() + username.size() + password.size() + path.size() + 16 +
              (host ? host->size() : 0) + (query ? query->size() : 0) +
              (fragment ? fragment->size() : 0));
  out += scheme;
  out += ':';
  if (host) {
    out += "//";
    // Credentials are written only when one of them is non-empty; the ':' appears only with a
    // password.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.starts_with("//")) {
    // Keeps an empty first segment from reading as an authority.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    const auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "file" || !special()) return "null";
  return scheme + "://" + host_and_port();
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::hostname() const { return host.value_or(""); }

std::string Url::host_and_port() const {
  if (!host) return "";
  return port ? *host + ":" + std::to_string(*port) : *host;
}

std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }

std::string Url::pathname() const { return path; }

// An empty query gives "" just like no query, although href still writes its '?'; hash treats an
// empty fragment the same way.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

}  // namespace velmora::url
