// The host parser: IPv4 and IPv6 addresses, opaque hosts, and domains through UTS #46.

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "kit/text.hpp"
#include "url/url.hpp"
#include "url/url_detail.hpp"

namespace velmora::url {
namespace detail {
namespace {

// Decodes each '%' that has two hex digits after it into one byte and copies every other byte as
// is, so a stray '%' stays literal: "a%41%4" gives "aA%4".
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

constexpr std::array<bool, 256> forbidden_host_table() {
  std::array<bool, 256> table{};
  // The explicit length 17 keeps the leading NUL, which the literal alone would end at.
  for (unsigned char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) table[c] = true;
  return table;
}

// Domains forbid all the host bytes plus the C0 controls, '%' and DEL.
constexpr std::array<bool, 256> forbidden_domain_table() {
  auto table = forbidden_host_table();
  for (std::size_t c = 0; c <= 0x1F; ++c) table[c] = true;
  table['%'] = true;
  table[0x7F] = true;
  return table;
}

constexpr auto kForbiddenHost = forbidden_host_table();
constexpr auto kForbiddenDomain = forbidden_domain_table();

// --- IPv4 -------------------------------------------------------------------------

constexpr std::uint64_t kOverflow = std::uint64_t{1} << 32;

// The value saturates at 2^32: every limit it is compared with is at most that.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part fails. "0x" alone leaves no digits and reads as 0; a single "0" stays decimal;
  // "08" reads as octal and fails on the '8'.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit = 0;
    if (radix == 16 && is_hex(c))
      digit = static_cast<unsigned>(hex_value(c));
    else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix)
      digit = static_cast<unsigned>(c - '0');
    else
      return std::nullopt;
    value = value * radix + digit;
    // The value is at most 2^32 before this step and the radix at most 16, so the product fits in
    // 64 bits.
    if (value > kOverflow) value = kOverflow;
  }
  return value;
}

// Strips one trailing dot and looks at the last label; rfind's npos plus one is 0, so a dotless
// string is its own last label.
bool ends_in_number(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == '.') s.remove_suffix(1);
  const std::string_view last = s.substr(s.rfind('.') + 1);
  // An all-digit label such as "09" counts even though it fails as octal, so such a host goes to
  // the IPv4 parser and fails there instead of passing as a domain.
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_digit(c);
  return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  // A lone "." keeps its dot, so its first part is empty and fails.
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = s.find('.');
    // The check runs before the fifth part is parsed, so more than four parts fail.
    if (count == 4) return std::nullopt;
    const auto number = parse_ipv4_number(s.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills the bytes left over: with three parts it must be below 2^16, with four
  // below 256, and with one below 2^32, which a saturated value never is.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  // Each earlier number takes one high byte: "127.1" gives 127 << 24 plus 1, serialised as
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

// --- IPv6 -------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };

  // A leading colon must be "::". compress records the piece where the zero run will be inserted.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece, so "12345" stops before the '5', which is neither ':' nor
    // the end, and fails below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A dot means the digits just read began an embedded IPv4 address: rewind over them. It needs
    // two free pieces, hence piece at most 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        // Each number is one to three decimal digits up to 255, with no leading zero: "0" is
        // allowed but "01" fails.
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers fill one 16-bit piece, the first as the high byte.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon may not end the input.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces parsed after compress to the end: "1::2" parses as [1,2,0,…] with piece 2 and
  // compress 1, and one swap of indexes 7 and 1 gives [1,0,0,0,0,0,0,2].
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting best at 1 means only runs of two or more zero pieces qualify, and the strict
  // comparison keeps the first of equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    // After the "::", the rest of the compressed run is skipped.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // At index 0 both colons are written here; elsewhere the previous piece already wrote one.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xF;
      // Hex without leading zeros; shift 0 makes a zero piece print "0". [1,0,0,0,0,0,0,1]
      // serialises as "[1::1]".
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- Hosts ------------------------------------------------------------------------

const UIDNA* uts46() {
  // Created once and never closed: immutable, shared by every thread.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // ToUnicode serves only to_ascii_beyond_icu below: it must process as ToASCII does.
    UIDNA* made =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                        &status);
    // A failed open yields nullptr, which icu_call treats as failure on every call.
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// ICU always checks hyphens and DNS lengths; with beStrict false the Standard does neither.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

using IdnaCall = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*,
                             UErrorCode*);

// One UTS #46 call over UTF-8, with a larger buffer when the first is too small. Nothing when
// ICU fails or reports an error the Standard does not make; the status says why ICU failed.
std::optional<std::string> icu_call(IdnaCall call, std::string_view domain, UErrorCode& status) {
  const UIDNA* idna = uts46();
  // ICU counts in int32_t.
  if (idna == nullptr || domain.size() > std::numeric_limits<std::int32_t>::max() / 2)
    return std::nullopt;
  // The first buffer is the input size plus 16; on overflow ICU returns the length it needs, and
  // the second attempt uses exactly that.
  std::string out(domain.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = call(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    // Errors in kIgnoredIdnaErrors do not fail the call; any other error does.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// RFC 3492 Punycode, in 32-bit arithmetic; nothing on overflow.
std::optional<std::string> punycode(const std::vector<char32_t>& input) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  constexpr std::uint32_t maxint = std::numeric_limits<std::uint32_t>::max();
  // Code point counts are held in 32 bits, so a label that long cannot be counted.
  if (input.size() >= maxint) return std::nullopt;
  // Bias adaptation after each encoded code point: the first delta is divided by damp, later ones
  // are halved.
  const auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    for (; delta > ((base - tmin) * tmax) / 2; k += base) delta /= base - tmin;
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  const auto digit = [](std::uint32_t d) {
    // Digit values 0 to 25 map to 'a' to 'z' and 26 to 35 to '0' to '9': 27 gives '1'.
    return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26);
  };
  std::string out;
  // The ASCII code points are copied first, in order, followed by a '-' only when there was at
  // least one.
  for (const char32_t c : input)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) out.push_back('-');
  std::uint32_t n = 0x80, delta = 0, bias = 72, handled = basic;
  while (handled < input.size()) {
    std::uint32_t m = maxint;
    for (const char32_t c : input)
      if (c >= n && c < m) m = c;
    // Checks that delta + (m - n) * (handled + 1) stays within 32 bits before adding it.
    if (m - n > (maxint - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : input) {
      // delta wrapping to 0 is the overflow case.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      // Writes delta as a variable-length integer whose threshold t depends on the current bias.
      for (std::uint32_t k = base;; k += base) {
        const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (base - t)));
        q = (q - t) / (base - t);
      }
      out.push_back(digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// ICU's Punycode encoder refuses a label of more than 1,000 code points, a limit the Standard
// does not have. ICU's ToUnicode runs the same mapping and checks as its ToASCII; the labels it
// leaves non-ASCII are then encoded here.
std::optional<std::string> to_ascii_beyond_icu(std::string_view domain) {
  UErrorCode status = U_ZERO_ERROR;
  // The ToUnicode output has gone through the same mapping and checks as ToASCII; a failure here
  // fails the domain.
  const auto unicode = icu_call(uidna_nameToUnicodeUTF8, domain, status);
  if (!unicode) return std::nullopt;
  std::string out;
  std::string_view rest = *unicode;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    std::vector<char32_t> points;
    bool ascii = true;
    for (int32_t i = 0; i < static_cast<int32_t>(label.size());) {
      UChar32 c;
      U8_NEXT(label.data(), i, static_cast<int32_t>(label.size()), c);
      // A negative value from U8_NEXT means an ill-formed UTF-8 sequence.
      if (c < 0) return std::nullopt;
      ascii = ascii && c < 0x80;
      points.push_back(static_cast<char32_t>(c));
    }
    // ASCII labels are copied unchanged; every other label becomes "xn--" followed by its
    // Punycode.
    if (ascii) {
      out.append(label);
    } else {
      const auto encoded = punycode(points);
      if (!encoded) return std::nullopt;
      out.append("xn--").append(*encoded);
    }
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    rest.remove_prefix(dot + 1);
  }
  return out;
}

std::optional<std::string> icu_to_ascii(std::string_view domain) {
  UErrorCode status = U_ZERO_ERROR;
  auto ascii = icu_call(uidna_nameToASCII_UTF8, domain, status);
  // Only ICU's input-too-long failure falls back to the local encoder; every other failure stays a
  // failure.
  if (!ascii && status == U_INPUT_TOO_LONG_ERROR) return to_ascii_beyond_icu(domain);
  return ascii;
}

bool has_punycode_label(std::string_view domain) {
  // Tests the start of each label, including an empty last one; near the end substr yields fewer
  // than four bytes, which never match.
  for (std::size_t start = 0; start <= domain.size();) {
    if (equals_ignoring_case(domain.substr(start, 4), "xn--")) return true;
    const std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  // Checks the raw bytes; '%' is allowed, so escapes already in the input pass through unchanged.
  for (char c : input)
    if (kForbiddenHost[static_cast<unsigned char>(c)]) return std::nullopt;
  std::string out;
  // Encodes bytes below 0x20 and above 0x7E.
  percent_encode(out, input, kC0Control);
  return out;
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    // Bracketed input must also end with ']'; the content between the brackets is parsed as IPv6.
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (opaque) return parse_opaque_host(input);
  // Input without '%' is passed on without a decoded copy.
  auto ascii = input.find('%') == std::string_view::npos ? domain_to_ascii(input)
                                                         : domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace detail

using namespace detail;

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result(domain);
  bool plain = true;
  // Lowers ASCII while scanning and stops at the first non-ASCII byte; in that case the partly
  // lowered copy is replaced by ICU's result.
  for (char& c : result) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
    c = lower(static_cast<unsigned char>(c));
  }
  // The Standard's own shortcut: UTS #46 on ASCII without punycode labels only lowers
  // the case.
  if (!plain || has_punycode_label(result)) {
    std::string decoded;
    kit::append_lossy(decoded, domain);
    // ICU gets the text decoded by kit::append_lossy, not the raw input.
    auto ascii = icu_to_ascii(decoded);
    if (!ascii) return std::nullopt;
    result = std::move(*ascii);
  }
  // An empty result fails, whether the input was empty or ICU produced nothing.
  if (result.empty()) return std::nullopt;
  // Forbidden bytes are checked on the converted result, so they fail the domain whether they came
  // from the input or from the mapping.
  for (char c : result)
    if (kForbiddenDomain[static_cast<unsigned char>(c)]) return std::nullopt;
  return result;
}

}  // namespace velmora::url
