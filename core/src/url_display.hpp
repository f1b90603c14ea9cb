// The form in which every error text and diagnostic line shows a URL. Kept
// apart from URL parsing (urls) so that the error types can use it: it needs
// no error type itself.
#pragma once

#include <string>
#include <string_view>

namespace url_display {

// The URL without its user information ("user:password@"), everything else
// (the query included) as given. The authority is found as the HTTP engine
// finds it: for the special schemes (http, https, ws, wss, ftp, file) after
// the scheme's ":" and the "/" or "\" that follow it, and ended by "/", "\",
// "?" or "#"; for other schemes after "scheme://" and ended by "/", "?" or
// "#"; the user information ends at its last "@". Where the text has no
// scheme the engine knows, or the engine refuses it, everything before the
// last "@" ahead of the first "/", "?" or "#" goes (more than needed for odd
// forms, never less). Anything the engine would still send as credentials
// is shown in its WHATWG form without them.
std::string without_user_info(std::string_view url);

}  // namespace url_display
