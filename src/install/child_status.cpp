#include "install/child_status.h"

#include <sys/wait.h>

#include <cctype>
#include <cstring>
#include <string>

namespace certpull {
namespace {

std::string signalText(int signal) {
    // sigdescr_np gives strsignal's untranslated description but no made-up
    // text: for real-time and unknown numbers, where strsignal would say
    // "Real-time signal N" or "Unknown signal N", it has none and the number
    // stands alone.
    const char* description = ::sigdescr_np(signal);
    if (description == nullptr || *description == '\0') return "signal " + std::to_string(signal);
    std::string text = std::string("signal: ") + description;
    const std::size_t first = std::strlen("signal: ");
    text[first] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[first])));
    return text;
}

}  // namespace

Status childStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        if (WEXITSTATUS(waitStatus) == 0) return {};
        return fail("exit status " + std::to_string(WEXITSTATUS(waitStatus)));
    }
    std::string text = signalText(WTERMSIG(waitStatus));
    if (WCOREDUMP(waitStatus)) text += " (core dumped)";
    return fail(std::move(text));
}

}  // namespace certpull
