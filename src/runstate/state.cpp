#include "runstate/state.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "install/write_stage.h"
#include "runstate/installed_files.h"

namespace certpull {
namespace {

// Far above any state this program writes.
constexpr std::size_t maxStateBytes = 64 * 1024;
constexpr mode_t stateMode = 0644;

}  // namespace

InstanceState readState(const std::string& path) {
    std::string text;
    if (!readChecked(path, [&](std::string_view piece) {
            text += piece;
            return text.size() <= maxStateBytes;
        })) {
        return {};
    }
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return {};
    InstanceState state;
    state.lastRun = json.value("last_run", std::int64_t{0});
    state.result = json.value("result", std::string());
    state.lastSuccess = json.value("last_success", std::int64_t{0});
    state.reloadOwed = json.value("reload_owed", false);
    state.servedCheckOwed = json.value("served_check_owed", false);
    return state;
}

Status writeState(const std::string& path, const InstanceState& state) {
    const nlohmann::json json = {
        {"last_run", state.lastRun},
        {"result", state.result},
        {"last_success", state.lastSuccess},
        {"reload_owed", state.reloadOwed},
        {"served_check_owed", state.servedCheckOwed},
    };
    return replaceFile(path, json.dump(2) + "\n", stateMode);
}

}  // namespace certpull
