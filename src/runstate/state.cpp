/*
 * Reads and writes an instance's run state as a JSON object. stateText writes every field, storing
 * the result as its word and the never result as an empty word. parseState checks each field's
 * type and range and gives nothing on any mismatch. readState and writeState wrap these around the
 * file, and readState turns anything unreadable into the default never-run state.
 */
#include "runstate/state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "install/write_stage.h"
#include "runstate/installed_files.h"
#include "texts/runner_messages.h"

namespace certpull {
namespace {

// Far above any state this program writes.
constexpr std::size_t maxStateBytes = 64 * 1024;
constexpr mode_t stateMode = 0644;

// These are every result except never. parseState matches a stored word against this list, and
// never is stored as the empty word that resultWord gives it.
constexpr StateResult results[] = {StateResult::renewed, StateResult::unchanged,
                                   StateResult::failed, StateResult::notServed};

// Accepts only an integer from 0 to maxStateTime; a fraction, a string or a missing field gives
// nothing. The library keeps non-negative integers as unsigned, so that branch compares before
// casting, which keeps a value above the int64 range from wrapping to a negative number.
std::optional<std::int64_t> timeField(const nlohmann::json& json, const char* name) {
    const auto field = json.find(name);
    if (field == json.end() || !field->is_number_integer()) return std::nullopt;
    if (field->is_number_unsigned()) {
        const auto value = field->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(maxStateTime)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    const auto value = field->get<std::int64_t>();
    if (value < 0 || value > maxStateTime) return std::nullopt;
    return value;
}

// Accepts only a JSON true or false; a 0 or 1 reads as nothing.
std::optional<bool> flagField(const nlohmann::json& json, const char* name) {
    const auto field = json.find(name);
    if (field == json.end() || !field->is_boolean()) return std::nullopt;
    return field->get<bool>();
}

}  // namespace

std::string_view resultWord(StateResult result) {
    switch (result) {
        case StateResult::renewed: return runner::texts::renewed;
        case StateResult::unchanged: return runner::texts::unchanged;
        case StateResult::failed: return runner::texts::failed;
        case StateResult::notServed: return runner::texts::notServed;
        case StateResult::never: break;
    }
    return {};
}

std::optional<InstanceState> parseState(std::string_view text) {
    // Without exceptions, a parse error gives a discarded value, which is not an object and so is
    // refused below.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    InstanceState state;
    const std::optional<std::int64_t> lastRun = timeField(json, "last_run");
    const std::optional<std::int64_t> lastSuccess = timeField(json, "last_success");
    const std::optional<bool> reloadOwed = flagField(json, "reload_owed");
    const std::optional<bool> servedCheckOwed = flagField(json, "served_check_owed");
    const auto result = json.find("result");
    if (!lastRun || !lastSuccess || !reloadOwed || !servedCheckOwed || result == json.end() ||
        !result->is_string()) {
        return std::nullopt;
    }
    const auto& word = result->get_ref<const std::string&>();
    // An empty word keeps never. A non-empty word must equal a known word, or the whole state is
    // refused.
    if (!word.empty()) {
        state.result = StateResult::never;
        for (const StateResult known : results) {
            if (word == resultWord(known)) state.result = known;
        }
        if (state.result == StateResult::never) return std::nullopt;
    }
    // A run that never was has no time, and a time has its run.
    if ((state.result == StateResult::never) != (*lastRun == 0)) return std::nullopt;
    state.lastRun = *lastRun;
    state.lastSuccess = *lastSuccess;
    state.reloadOwed = *reloadOwed;
    state.servedCheckOwed = *servedCheckOwed;
    // Older states hold neither of these.
    if (const auto settled = json.find("settled_sha256"); settled != json.end()) {
        // The digest must read back as 64 lower-case hex digits; anything else refuses the whole
        // state.
        if (!settled->is_string()) return std::nullopt;
        state.settled = PairDigest::fromHex(settled->get_ref<const std::string&>());
        if (!state.settled) return std::nullopt;
    }
    if (const auto message = json.find("message"); message != json.end()) {
        // A cause longer than the writer can produce refuses the state.
        if (!message->is_string() ||
            message->get_ref<const std::string&>().size() > 4 * maxStateMessage)
            return std::nullopt;
        state.message = message->get<std::string>();
    }
    return state;
}

std::string stateText(const InstanceState& state) {
    // ordered_json keeps the keys in the file in the order listed here.
    nlohmann::ordered_json json = {
        {"last_run", state.lastRun},
        {"result", resultWord(state.result)},
        {"last_success", state.lastSuccess},
        {"reload_owed", state.reloadOwed},
        {"served_check_owed", state.servedCheckOwed},
    };
    if (state.settled) json["settled_sha256"] = state.settled->hex();
    if (!state.message.empty()) {
        // A cut that falls inside a multi-byte character leaves stray bytes, which the dump below
        // replaces.
        json["message"] = std::string_view(state.message).substr(0, maxStateMessage);
    }
    // A cause that is not UTF-8 keeps its readable part.
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

InstanceState readState(const std::string& path) {
    std::string text;
    // The callback answers false once the text passes 64 KiB. A failed read gives the never-run
    // state.
    if (!readChecked(path, [&](std::string_view piece) {
            text += piece;
            return text.size() <= maxStateBytes;
        })) {
        return {};
    }
    return parseState(text).value_or(InstanceState{});
}

Status writeState(const std::string& path, const InstanceState& state, Durability durability) {
    return replaceFile(path, stateText(state), stateMode, {.durability = durability});
}

}  // namespace certpull
