/*
 * Turns the jobs the app sends its update helper, and the replies the helper sends back, into
 * single-line JSON objects and reads them back. Each encode builds an object whose "type" member
 * names the variant alternative and dumps it compactly. decode_job and decode_reply parse one
 * line, read "type" first and then only the members that type needs, refusing with a text that
 * names the missing or mistyped key. Small readers (text, maybe_text, flag, count, object) share
 * that wording, and config and release each have a writer and a reader using the same keys, so
 * what one side writes the other reads back. Error kinds travel as fixed names from one table,
 * looked up both ways.
 */
#include "update/helper_messages.hpp"

#include <array>
#include <limits>
#include <utility>

#include "kit/json.hpp"
#include "kit/overloaded.hpp"
#include "velmora/config.hpp"

namespace velmora::update::helper {
namespace {

using Json = nlohmann::json;
// Either the value read or the text saying why the line was refused; the callers pass that text
// on, sometimes with a prefix such as "config: ".
template <class T>
using Read = std::expected<T, std::string>;

std::unexpected<std::string> refused(std::string why) { return std::unexpected(std::move(why)); }

// No indent means no line breaks, and line feeds inside strings are escaped, so the result is
// always one line. The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Null when the key is absent; the pointer stays valid only as long as `object` does.
const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A missing key and a wrong type give different texts, e.g. {"type":3} is refused with "\"type\"
// is not a string".
Read<std::string> text(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value) return refused(std::string("no \"") + key + "\"");
  if (!value->is_string()) return refused(std::string("\"") + key + "\" is not a string");
  return value->get<std::string>();
}

// A text or null.
Read<std::optional<std::string>> maybe_text(const Json& object, const char* key) {
  // The key must be present even when its value is null, so the writers here always emit null
  // explicitly (caFile, notes, pubDate).
  const Json* value = member(object, key);
  if (!value) return refused(std::string("no \"") + key + "\"");
  if (value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return refused(std::string("\"") + key + "\" is not a string or null");
  return std::optional(value->get<std::string>());
}

Read<bool> flag(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value) return refused(std::string("no \"") + key + "\"");
  if (!value->is_boolean()) return refused(std::string("\"") + key + "\" is not true or false");
  return value->get<bool>();
}

// Non-negative integers may be held as unsigned or as signed, so both are taken; -1 is refused,
// and so are 1.5 and strings holding digits.
Read<std::uint64_t> count(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value) return refused(std::string("no \"") + key + "\"");
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return refused(std::string("\"") + key + "\" is not a whole number of at least 0");
}

// Zero is refused, and so is 18446744073709551615, which reads as unsigned but does not fit the
// signed result.
Read<std::int64_t> limit_ms(const Json& object) {
  const auto value = count(object, "limitMs");
  if (!value) return std::unexpected(value.error());
  if (*value == 0 ||
      *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return refused("\"limitMs\" is out of range");
  }
  return static_cast<std::int64_t>(*value);
}

// Hands back a pointer into `parent`, so the object read must outlive its use.
Read<const Json*> object(const Json& parent, const char* key) {
  const Json* value = member(parent, key);
  if (!value) return refused(std::string("no \"") + key + "\"");
  if (!value->is_object()) return refused(std::string("\"") + key + "\" is not an object");
  return value;
}

// The keys here must match those that config_of reads, or a job written by the app is refused by
// the helper.
Json config_json(const updater::Config& config) {
  return Json{
      {"endpoint", config.endpoint},
      {"pubkey", config.pubkey},
      {"requireSignedVersion", config.require_signed_version},
      {"currentVersion", config.current_version},
      {"platform", config.platform},
      {"caFile", config.ca_file ? Json(*config.ca_file) : Json(nullptr)},
      {"maxManifestBytes", config.max_manifest_bytes},
      {"maxArchiveBytes", config.max_archive_bytes},
      {"maxUnpackBytes", config.unpack_limits.max_bytes},
      {"maxUnpackEntries", config.unpack_limits.max_entries},
  };
}

// Reads all ten members first and only then looks for errors.
Read<updater::Config> config_of(const Json& line) {
  const auto found = object(line, "config");
  if (!found) return std::unexpected(found.error());
  const Json& json = **found;
  updater::Config config;
  auto endpoint = text(json, "endpoint");
  auto pubkey = text(json, "pubkey");
  auto require = flag(json, "requireSignedVersion");
  auto current = text(json, "currentVersion");
  auto platform = text(json, "platform");
  auto ca_file = maybe_text(json, "caFile");
  auto manifest = count(json, "maxManifestBytes");
  auto archive = count(json, "maxArchiveBytes");
  auto bytes = count(json, "maxUnpackBytes");
  auto entries = count(json, "maxUnpackEntries");
  // The first error in this list's order is the one reported, e.g. with both "endpoint" and
  // "pubkey" missing the text is "config: no \"endpoint\"".
  for (const std::string* error :
       {endpoint ? nullptr : &endpoint.error(), pubkey ? nullptr : &pubkey.error(),
        require ? nullptr : &require.error(), current ? nullptr : &current.error(),
        platform ? nullptr : &platform.error(), ca_file ? nullptr : &ca_file.error(),
        manifest ? nullptr : &manifest.error(), archive ? nullptr : &archive.error(),
        bytes ? nullptr : &bytes.error(), entries ? nullptr : &entries.error()}) {
    if (error) return refused("config: " + *error);
  }
  config.endpoint = std::move(*endpoint);
  config.pubkey = std::move(*pubkey);
  config.require_signed_version = *require;
  config.current_version = std::move(*current);
  config.platform = std::move(*platform);
  config.ca_file = std::move(*ca_file);
  config.max_manifest_bytes = *manifest;
  config.max_archive_bytes = *archive;
  // The two unpack bounds travel as separate members and are joined again here.
  config.unpack_limits = {.max_bytes = *bytes, .max_entries = *entries};
  return config;
}

// "artifact" is always written, as null when there is none, because release_of refuses a release
// without the key.
Json release_json(const updater::Release& release) {
  Json json{
      {"version", release.version},
      {"notes", release.notes ? Json(*release.notes) : Json(nullptr)},
      {"pubDate", release.pub_date ? Json(*release.pub_date) : Json(nullptr)},
      {"artifact", nullptr},
  };
  if (release.artifact) {
    json["artifact"] =
        Json{{"url", release.artifact->url}, {"signature", release.artifact->signature}};
  }
  return json;
}

// Each step stops at its first error, with "release: " or "artifact: " in front of it.
Read<updater::Release> release_of(const Json& json) {
  if (!json.is_object()) return refused("\"release\" is not an object");
  auto version = text(json, "version");
  if (!version) return refused("release: " + version.error());
  auto notes = maybe_text(json, "notes");
  if (!notes) return refused("release: " + notes.error());
  auto pub_date = maybe_text(json, "pubDate");
  if (!pub_date) return refused("release: " + pub_date.error());
  const Json* artifact = member(json, "artifact");
  if (!artifact) return refused("release: no \"artifact\"");
  // The artifact stays empty here and is filled only when the member is an object.
  updater::Release release{std::move(*version), std::move(*notes), std::move(*pub_date), {}};
  // Null is a release with nothing to download; it is not an error.
  if (artifact->is_null()) return release;
  if (!artifact->is_object()) return refused("release: \"artifact\" is not an object or null");
  auto url = text(*artifact, "url");
  if (!url) return refused("artifact: " + url.error());
  auto signature = text(*artifact, "signature");
  if (!signature) return refused("artifact: " + signature.error());
  release.artifact = updater::Artifact{std::move(*url), std::move(*signature)};
  return release;
}

// Arrays, numbers and strings are refused as well as text that is not JSON.
Read<Json> line_object(std::string_view line) {
  auto value = kit::json::parse(line);
  if (!value) return refused("not one JSON value");
  if (!value->is_object()) return refused("not a JSON object");
  return std::move(*value);
}

// The names are the wire form of each kind, and the count in the type must match the number of
// entries listed.
constexpr std::array<std::pair<updater::ErrorKind, std::string_view>, 13> kind_names = {{
    {updater::ErrorKind::Settings, "settings"},
    {updater::ErrorKind::Network, "network"},
    {updater::ErrorKind::NotHttps, "notHttps"},
    {updater::ErrorKind::Timeout, "timeout"},
    {updater::ErrorKind::Http, "http"},
    {updater::ErrorKind::TooLarge, "tooLarge"},
    {updater::ErrorKind::Manifest, "manifest"},
    {updater::ErrorKind::NoPlatform, "noPlatform"},
    {updater::ErrorKind::SignatureDecode, "signatureDecode"},
    {updater::ErrorKind::SignatureInvalid, "signatureInvalid"},
    {updater::ErrorKind::SignedVersionMissing, "signedVersionMissing"},
    {updater::ErrorKind::SignedVersionMismatch, "signedVersionMismatch"},
    {updater::ErrorKind::Install, "install"},
}};

}  // namespace

// Compared by the app with the build named in the helper's "ready"; a difference ends the run as
// another build.
std::string_view build() { return config::version; }

// Looks through the table in order; a kind missing from it is sent as "unknown".
std::string_view kind_name(updater::ErrorKind kind) {
  for (const auto& [known, name] : kind_names) {
    if (known == kind) return name;
  }
  return "unknown";
}

// The inverse of kind_name; "unknown" is not in the table, so it gives nullopt.
std::optional<updater::ErrorKind> kind_of(std::string_view name) {
  for (const auto& [kind, known] : kind_names) {
    if (known == name) return kind;
  }
  return std::nullopt;
}

// Every job carries limitMs; a script job carries a URL and file instead of a config.
std::string encode(const Job& job) {
  return dump(std::visit(kit::Overloaded{
                             [](const Check& check) {
                               return Json{{"type", "check"},
                                           {"config", config_json(check.config)},
                                           {"limitMs", check.limit_ms}};
                             },
                             [](const Install& install) {
                               return Json{{"type", "install"},
                                           {"config", config_json(install.config)},
                                           {"release", release_json(install.release)},
                                           {"limitMs", install.limit_ms},
                                           {"bundle", install.bundle},
                                           {"executable", install.executable}};
                             },
                             [](const Script& script) {
                               return Json{{"type", "script"},
                                           {"url", script.url},
                                           {"caFile",
                                            script.ca_file ? Json(*script.ca_file) : Json(nullptr)},
                                           {"limitMs", script.limit_ms},
                                           {"file", script.file}};
                             },
                         },
                         job));
}

// A found reply with no release writes null, which decode_reply reads back as an empty Found.
std::string encode(const Reply& reply) {
  return dump(std::visit(
      kit::Overloaded{
          [](const Ready& ready) {
            return Json{{"type", "ready"}, {"version", ready.version}, {"build", ready.build}};
          },
          [](const Unpacking&) {
            return Json{{"type", "unpacking"}};
          },
          [](const Found& found) {
            return Json{{"type", "found"},
                        {"release", found.release ? release_json(*found.release) : Json(nullptr)}};
          },
          [](const Done&) {
            return Json{{"type", "done"}};
          },
          [](const Failed& failed) {
            return Json{{"type", "failed"},
                        {"kind", failed.kind},
                        {"detail", failed.detail},
                        {"timedOut", failed.timed_out}};
          },
      },
      reply));
}

// "type" and "limitMs" are read before the type is judged, so a line of unknown type with a bad
// limit is refused for its limit.
std::expected<Job, std::string> decode_job(std::string_view line) {
  const auto json = line_object(line);
  if (!json) return std::unexpected(json.error());
  const auto type = text(*json, "type");
  if (!type) return std::unexpected(type.error());
  const auto limit = limit_ms(*json);
  if (!limit) return std::unexpected(limit.error());
  // Script jobs need no config, so they are settled before config_of runs.
  if (*type == "script") {
    auto url = text(*json, "url");
    if (!url) return std::unexpected(url.error());
    auto ca_file = maybe_text(*json, "caFile");
    if (!ca_file) return std::unexpected(ca_file.error());
    auto file = text(*json, "file");
    if (!file) return std::unexpected(file.error());
    return Script{std::move(*url), std::move(*ca_file), *limit, std::move(*file)};
  }
  // Only check and install remain past this point, and both need a config.
  if (*type != "check" && *type != "install") return refused("unknown type \"" + *type + "\"");
  auto config = config_of(*json);
  if (!config) return std::unexpected(config.error());
  if (*type == "check") return Check{std::move(*config), *limit};
  // Install alone also needs a release, a bundle path and an executable name.
  const Json* release_json = member(*json, "release");
  if (!release_json) return refused("no \"release\"");
  auto release = release_of(*release_json);
  if (!release) return std::unexpected(release.error());
  auto bundle = text(*json, "bundle");
  if (!bundle) return std::unexpected(bundle.error());
  auto executable = text(*json, "executable");
  if (!executable) return std::unexpected(executable.error());
  return Install{std::move(*config), std::move(*release), *limit, std::move(*bundle),
                 std::move(*executable)};
}

// Replies carry no limit; only the members of their own type are read.
std::expected<Reply, std::string> decode_reply(std::string_view line) {
  const auto json = line_object(line);
  if (!json) return std::unexpected(json.error());
  const auto type = text(*json, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "ready") {
    const Json* number = member(*json, "version");
    if (!number) return refused("no \"version\"");
    // The range is checked before get<int> so that a value such as 3000000000 is refused instead
    // of narrowed; a number with a fraction fails is_number_integer.
    if (!number->is_number_integer() || *number < std::numeric_limits<int>::min() ||
        *number > std::numeric_limits<int>::max()) {
      return refused("\"version\" is not a whole number");
    }
    auto built = text(*json, "build");
    if (!built) return std::unexpected(built.error());
    return Ready{number->get<int>(), std::move(*built)};
  }
  if (*type == "unpacking") return Unpacking{};
  if (*type == "done") return Done{};
  if (*type == "found") {
    const Json* release = member(*json, "release");
    if (!release) return refused("no \"release\"");
    if (release->is_null()) return Found{};
    auto read = release_of(*release);
    if (!read) return std::unexpected(read.error());
    return Found{std::move(*read)};
  }
  // The kind stays text here; kind_of maps it to an ErrorKind where one is needed.
  if (*type == "failed") {
    auto kind = text(*json, "kind");
    if (!kind) return std::unexpected(kind.error());
    auto detail = text(*json, "detail");
    if (!detail) return std::unexpected(detail.error());
    auto timed_out = flag(*json, "timedOut");
    if (!timed_out) return std::unexpected(timed_out.error());
    return Failed{std::move(*kind), std::move(*detail), *timed_out};
  }
  return refused("unknown type \"" + *type + "\"");
}

}  // namespace velmora::update::helper
