#pragma once
// Making outside text safe to log, show or put into an error message.
//
// Text that reaches us from outside (URLs from settings files, proxy addresses,
// server messages, file names) may carry credentials and control characters.
// Anything of that kind goes through one of these helpers before it is logged,
// shown in a progress text or embedded in an error message:
//  - credentials in a URL never appear in the clear;
//  - a CR, LF or other control character cannot start a forged log line.

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::log_safety {

// Every "scheme://userinfo@" in the text with its userinfo masked: "user:password"
// keeps the user name and shows "***" for the password; a lone token (no ':') is
// masked with mask_text. The query of each such URL keeps its names but shows "***"
// for every value (a part without '=' is masked whole). A text without credentials
// or queries comes back unchanged.
//   "http://bob:s3cret@proxy:8080"            -> "http://bob:***@proxy:8080"
//   "https://ghp_abcdef123@host/x"            -> "https://gh*********23@host/x"
//   "https://idx/simple?token=s3cret&page=2"  -> "https://idx/simple?token=***&page=***"
std::string mask_url_credentials(std::string_view text);

// Control characters (C0, DEL, C1 when encoded as UTF-8, and the Unicode line and
// paragraph separators) written as visible escapes: "\r", "\n", "\t", "\x1b", "\u2028".
// Other text, including well-formed non-ASCII, is kept as it is.
std::string escape_control(std::string_view text);

// A path for a log line: its UTF-8 text with control characters escaped (a file name
// from a repository, an archive or a link's target may hold a line break).
std::string path_text(const std::filesystem::path& path);

// What every logged or shown value from outside passes through:
// credentials masked, control characters escaped.
std::string outside_text(std::string_view text);

// `text` with every occurrence of the secret that `url` carries masked: the
// password of "user:password@" (or a lone token), whether or not the URL has a
// scheme and wherever it shows up in the text. For texts that quote a URL that
// mask_url_credentials cannot parse, e.g. a malformed proxy address with a blank
// in its password, as an HTTP client's error message quotes it.
//   ("bad proxy 'http://bob:s3 cret@h:1'", "http://bob:s3 cret@h:1") -> "bad proxy 'http://bob:***@h:1'"
std::string mask_credentials_of(std::string_view text, std::string_view url);

// At most max_bytes of a value for a log line or a message, cut at a character
// boundary, with "…(N bytes)" telling the full size when cut.
std::string shortened(std::string_view text, std::size_t max_bytes);

}  // namespace korvane::log_safety
