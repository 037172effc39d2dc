#include "install/reload_stage.h"

#include "install/command.h"
#include "install/program_run.h"

namespace certpull {
namespace {

constexpr std::string_view separator = " && ";
constexpr std::string_view failurePrefix = "重启nginx命令执行失败 error:";

}  // namespace

ReloadResult reload(std::string_view cmd) {
    ReloadResult result;
    for (;;) {
        const std::size_t end = cmd.find(separator);
        if (auto run = runProgram(command(cmd.substr(0, end)), result.output); !run) {
            result.error = std::string(failurePrefix) + run.error();
            return result;
        }
        if (end == std::string_view::npos) return result;
        cmd.remove_prefix(end + separator.size());
    }
}

}  // namespace certpull
