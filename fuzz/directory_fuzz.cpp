// Deriving the directory a target path needs. Properties, from the rules:
// - absolute in, absolute out; relative in, relative out;
// - its pieces are the non-empty pieces before the path's last "/", in order,
//   and it has no empty piece ("/" and "." stand for none);
// - the last piece never counts: another last piece gives the same directory;
// - a file directly in the result has the result as its directory.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "util/path_text.h"

namespace {

using certpull::directoryOf;
using certpull::fuzz::require;

std::vector<std::string_view> nonEmptyPieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const std::string directory = directoryOf(path);
    const bool absolute = path.starts_with('/');
    require(directory.starts_with('/') == absolute, "absolute paths give absolute directories");

    const std::size_t lastSlash = path.rfind('/');
    const std::string_view parent = lastSlash == path.npos ? "" : path.substr(0, lastSlash);
    const std::vector<std::string_view> expected = nonEmptyPieces(parent);
    if (expected.empty()) {
        require(directory == (absolute ? "/" : "."),
                "no pieces: the root or the working directory");
    } else {
        require(directory.find("//") == std::string::npos && !directory.ends_with('/'),
                "no empty piece");
        require(nonEmptyPieces(directory) == expected, "the pieces before the last one, in order");
    }

    const std::string otherLast = std::string(path.substr(0, lastSlash + 1)) + "other-name";
    require(directoryOf(otherLast) == directory, "the last piece never counts");
    require(directoryOf(directory + "/file") == directory, "a file in the result lies in it");
    return 0;
}
