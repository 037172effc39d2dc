/*
 * Decides whether a resolved program may be started: the path is walked in check mode, and the
 * walk's errors become causes; then the final file's owner and its group and other write bits are
 * tested. Every refusal reads "exec: <quoted name>: <cause>"; a missing file passes, leaving the
 * report to the start.
 */
#include "install/program_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "install/path_walk.h"
#include "util/result.h"
#include "util/text.h"

namespace certpull {
namespace {

// The walk's reason without its "open <path>: ", which names the path the
// caller already has.
std::string causeOf(const std::string& reason, const std::string& path) {
    const std::string opening = "open " + path + ": ";
    // For path "/usr/sbin/x", reason "open /usr/sbin/x: denied" gives "denied"; any other reason
    // passes whole.
    return reason.starts_with(opening) ? reason.substr(opening.size()) : reason;
}

std::string octal(unsigned mode) {
    char buffer[8];
    // Keeps permission and special bits only, as four digits: mode 0100664 gives "0664".
    std::snprintf(buffer, sizeof buffer, "%04o", mode & 07777);
    return buffer;
}

}  // namespace

Status trustedProgram(const std::string& name, const std::string& path) {
    const auto refused = [&](const std::string& cause) {
        return fail("exec: " + quote(name) + ": " + cause);
    };
    Result<WalkedPath, WriteError> walked = walkPath(path, Levels::check);
    if (!walked) return refused(causeOf(walked.error().reason, path));
    // A program that is not there is the start's to tell.
    if (!walked->existing || !walked->missing.empty()) return {};
    const struct statx& info = *walked->existing;
    const std::string text =
        (walked->directoryText == "/" ? "/" : walked->directoryText + "/") + walked->name;
    if (info.stx_uid != 0 && info.stx_uid != ::geteuid()) {
        return refused("program " + text + " is owned by uid " + std::to_string(info.stx_uid));
    }
    if ((info.stx_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // When both bits are set, others is named.
        return refused("program " + text + " is writable by " +
                       ((info.stx_mode & S_IWOTH) != 0 ? "others" : "group") + " (mode " +
                       octal(info.stx_mode) + ")");
    }
    return {};
}

}  // namespace certpull
