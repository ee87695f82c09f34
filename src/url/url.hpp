#pragma once

// URL parsing and serialisation by the WHATWG URL Standard (the basic URL parser without
// a state override), with UTS #46 domain-to-ASCII through ICU.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::url {

// A parsed URL. Every text is already in its serialised form: percent-encoded where the
// Standard encodes, the host serialised (IPv4 dotted, IPv6 in brackets).
struct Url {
  std::string scheme;  // lower case, without the ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;    // absent: no host; "": the empty host
  std::optional<std::uint16_t> port;  // absent: none or the scheme's default
  // Opaque path: the text itself. Otherwise the segments, each preceded by '/':
  // "" is no segment, "/" one empty segment, "/a/b" two.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool operator==(const Url&) const = default;

  bool special() const;
  std::string href() const;
  std::string origin() const;
  std::string protocol() const;
  std::string hostname() const;
  std::string host_and_port() const;  // the API's "host"
  std::string port_text() const;      // the API's "port"
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;
};

// The basic URL parser. Input is UTF-8; invalid sequences read as U+FFFD.
// nullopt is the Standard's failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// With a base given as text: failure when the base itself does not parse.
std::optional<Url> parse(std::string_view input, std::string_view base);

// The host parser's domain-to-ASCII (beStrict false): nullopt on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace velmora::url
