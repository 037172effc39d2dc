#include "runstate/state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace certpull {
namespace {

const std::string digestHex(64, 'a');

// An older version's state with one field's value replaced (or added), or
// left out when the value is empty.
std::string stateWith(const std::string& field, const std::string& value) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"last_run", "100"},     {"result", "\"failed\""},       {"last_success", "50"},
        {"reload_owed", "true"}, {"served_check_owed", "false"},
    };
    bool known = false;
    for (auto& [name, text] : fields) {
        if (name == field) text = value, known = true;
    }
    if (!known && !field.empty()) fields.emplace_back(field, value);
    std::string text = "{";
    for (const auto& [name, given] : fields) {
        if (given.empty()) continue;
        text += (text.size() > 1 ? ", \"" : "\"") + name + "\": " + given;
    }
    return text + "}";
}

TEST(State, ReadsWhatItWrites) {
    InstanceState state;
    state.lastRun = maxStateTime;
    state.result = StateResult::notServed;
    state.lastSuccess = 7;
    state.servedCheckOwed = true;
    state.settled = PairDigest::fromHex(digestHex);
    state.message = "127.0.0.1:443 presents CN=other";
    EXPECT_EQ(parseState(stateText(state)), state);
    EXPECT_EQ(parseState(stateText(InstanceState{})), InstanceState{});
}

// The state of an older version: no settled pair, no cause.
TEST(State, AnOlderStateReads) {
    const std::optional<InstanceState> state = parseState(stateWith("", ""));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->lastRun, 100);
    EXPECT_EQ(state->result, StateResult::failed);
    EXPECT_EQ(state->lastSuccess, 50);
    EXPECT_TRUE(state->reloadOwed);
    EXPECT_FALSE(state->settled);
    EXPECT_EQ(resultWord(state->result), "failed");
}

TEST(State, EveryFieldHasItsTypeAndRange) {
    struct Case {
        std::string field, value;
    };
    const Case refused[] = {
        {"last_run", "null"},
        {"last_run", "1e300"},
        {"last_run", "1.5"},
        {"last_run", "-1"},
        {"last_run", "253402300800"},
        {"last_run", "18446744073709551615"},
        {"last_run", "\"100\""},
        {"last_run", "0"},  // a run without a time
        {"last_success", "true"},
        {"result", "5"},
        {"result", "\"renewed \""},
        {"result", "\"\""},  // a time without a run
        {"reload_owed", "\"yes\""},
        {"reload_owed", "1"},
        {"served_check_owed", "null"},
        {"settled_sha256", "5"},
        {"settled_sha256", "\"" + std::string(64, 'A') + "\""},
        {"settled_sha256", "\"" + std::string(63, 'a') + "\""},
        {"message", "[]"},
        {"message", "\"" + std::string(4 * maxStateMessage + 1, 'x') + "\""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.field + "=" + c.value.substr(0, 40));
        EXPECT_FALSE(parseState(stateWith(c.field, c.value)));
    }
    for (const char* missing :
         {"last_run", "result", "last_success", "reload_owed", "served_check_owed"}) {
        EXPECT_FALSE(parseState(stateWith(missing, ""))) << missing;
    }
    for (const char* text : {"", "[]", "null", "{", "{} {}", "\"state\""}) {
        EXPECT_FALSE(parseState(text)) << text;
    }
    // Fields this version does not know are left alone.
    EXPECT_TRUE(parseState(stateWith("later", "{\"x\": [1]}")));
}

}  // namespace
}  // namespace certpull
