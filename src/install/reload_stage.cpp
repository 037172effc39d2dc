/*
 * Runs each " && "-separated command in order into one output buffer, stopping at the first
 * failure, whose run error, prefixed, becomes the result's error.
 */
#include "install/reload_stage.h"

#include "install/command.h"
#include "install/program_run.h"

namespace certpull {
namespace {

constexpr std::string_view failurePrefix = "重启nginx命令执行失败 error:";

}  // namespace

ReloadResult reload(std::string_view cmd) {
    ReloadResult result;
    for (const std::string_view text : splitCommands(cmd)) {
        if (auto run = runProgram(command(text), result.output); !run) {
            result.error = std::string(failurePrefix) + run.error();
            return result;
        }
    }
    return result;
}

}  // namespace certpull
