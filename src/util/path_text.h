#pragma once

#include <string>
#include <string_view>

namespace certpull {

// The directory a target file needs, as text.
// Absolute path: every non-empty piece but the last, each behind a "/", or "/"
// when there is none; doubled slashes collapse, "." and ".." stay as written.
// Relative path: the same pieces joined by "/" without the leading one, so the
// directory is the file's parent under the working directory ("ssl/site.key"
// gives "ssl"). A bare file name gives ".", the working directory itself,
// which exists already, so nothing is created for it.
// The last piece never belongs to the directory, even when it is empty.
std::string directoryOf(std::string_view path);

}  // namespace certpull
