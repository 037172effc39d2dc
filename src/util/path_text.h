#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace certpull {

// Path texts taken apart as text alone: nothing is looked up on disk.

// Every piece between slashes, empty ones dropped ("a//b/" gives "a", "b").
std::vector<std::string_view> pathPieces(std::string_view path);

// The text after the last slash; all of path when it has none.
std::string_view lastPiece(std::string_view path);

// The text before the last slash, or "/" when that slash is the first
// character or there is none.
std::string beforeLastPiece(std::string_view path);

// The directory that holds path, trailing slashes ignored: "/a/b/" and
// "/a/b" give "/a", "/a" and "/" give "/".
std::string parentOf(std::string_view path);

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
