#pragma once

// What the unit tests share: file helpers, placeholder substitution, guards
// that put the environment, the working directory and the umask back, and a
// fixture with a fresh temporary tree.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

extern char** environ;

namespace certpull::test {

namespace fs = std::filesystem;

// Counts down this thread's allocations; the one that reaches zero throws
// std::bad_alloc as if memory had run out. Zero leaves every allocation alone.
extern thread_local long allocationsUntilFailure;

// Sets the counter through a call into another file. Under the sanitizers
// GCC 12 gave a caller of the served check a null address for the counter
// once the check had returned (UBSan: store to null pointer); a call of its
// own finds the address afresh.
void setAllocationsUntilFailure(long n);

// What `run` gives, with the `n`th allocation on this thread failing.
template <class Run>
auto withAllocationFailing(long n, Run run) {
    setAllocationsUntilFailure(n);
    auto result = run();
    setAllocationsUntilFailure(0);
    return result;
}

// The message, or "" on success, so a table can compare both alike.
inline std::string errorOf(const Status& status) {
    return status ? std::string() : status.error();
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes content, making missing directories; mode, when given, is set exactly.
inline void makeFile(const fs::path& path, const std::string& content,
                     std::optional<fs::perms> mode = std::nullopt) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    if (mode) fs::permissions(path, *mode);
}

// Every placeholder in text replaced by value ("{root}" by the test's tree).
inline std::string substitute(std::string text, const std::string& placeholder,
                              const std::string& value) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

// Sets or (with nullopt) unsets environment variables for one scope and puts
// back what was there.
class EnvironmentGuard {
  public:
    using Values = std::map<std::string, std::optional<std::string>>;

    EnvironmentGuard(const std::string& name, const std::optional<std::string>& value)
        : EnvironmentGuard(Values{{name, value}}) {}
    explicit EnvironmentGuard(const Values& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
            set(name, value);
        }
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;
    ~EnvironmentGuard() {
        for (const auto& [name, value] : saved_) set(name, value);
    }

  private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    Values saved_;
};

// Replaces the whole environment with exactly these entries for one scope,
// for what setenv cannot make, such as a name given twice.
class WholeEnvironmentGuard {
  public:
    explicit WholeEnvironmentGuard(std::vector<std::string> entries)
        : entries_(std::move(entries)) {
        for (std::string& entry : entries_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
        saved_ = std::exchange(environ, pointers_.data());
    }
    WholeEnvironmentGuard(const WholeEnvironmentGuard&) = delete;
    WholeEnvironmentGuard& operator=(const WholeEnvironmentGuard&) = delete;
    ~WholeEnvironmentGuard() { environ = saved_; }

  private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
    char** saved_ = nullptr;
};

// Changes the working directory for one scope.
class WorkingDirectoryGuard {
  public:
    explicit WorkingDirectoryGuard(const fs::path& to) : old_(fs::current_path()) {
        fs::current_path(to);
    }
    WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
    WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;
    ~WorkingDirectoryGuard() { fs::current_path(old_); }

  private:
    fs::path old_;
};

// Each test gets a fresh temporary tree, root_, as its working directory,
// under umask 022; the directory, the working directory and the umask are
// put back afterwards. A fixture that builds on it starts its SetUp with
// ASSERT_NO_FATAL_FAILURE(TempTreeTest::SetUp()).
class TempTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedMask_ = ::umask(022);
        savedCwd_ = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "certpull-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::current_path(root_);
    }
    void TearDown() override {
        fs::current_path(savedCwd_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        ::umask(savedMask_);
    }

    std::string root_;

  private:
    fs::path savedCwd_;
    mode_t savedMask_ = 0;
};

// Bytes a text conversion or an added newline would change.
inline constexpr char fileBytes[] = "-----BEGIN KEY-----\r\n\0\xff tail";
inline const std::string fileContent(fileBytes, sizeof fileBytes - 1);

// Hidden entries anywhere below `root`: what a left-over temporary file would be.
inline std::vector<std::string> hiddenEntries(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().starts_with('.')) found.push_back(entry.path());
    }
    return found;
}

// For cases that need root's rights (giving files away, mounting).
#define CERTPULL_REQUIRE_ROOT()                                       \
    do {                                                              \
        if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root"; \
    } while (false)

}  // namespace certpull::test
