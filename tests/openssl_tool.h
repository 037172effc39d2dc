#pragma once

// Certificates for the runner's checks, made and converted by Debian's
// openssl tool, so that what the checks read is judged by another reader.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support.h"

extern char** environ;

namespace certpull::test {

// Starts openssl with args, its output to the null device; the child's pid.
inline pid_t startOpenssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int started = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? pid : -1;
}

// Runs openssl with args to its end; whether it succeeded.
inline bool runOpenssl(std::vector<std::string> args) {
    const pid_t pid = startOpenssl(std::move(args));
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A self-signed P-256 certificate for subject ("/O=Example/CN=one.test"),
// valid for days: <stem>.key and <stem>.pem.
inline void makeCertificate(const std::string& stem, const std::string& subject, int days = 30) {
    ASSERT_TRUE(runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-subj", subject, "-days", std::to_string(days), "-keyout",
                            stem + ".key", "-out", stem + ".pem"}))
        << stem;
}

// The certificate in pemPath in DER, as openssl converts it.
inline std::string derOf(const std::string& pemPath) {
    const std::string out = pemPath + ".der";
    EXPECT_TRUE(runOpenssl({"x509", "-in", pemPath, "-outform", "DER", "-out", out}));
    return readFile(out);
}

// A fresh tree holding certificates made by openssl: leaf.pem (with
// leaf.key, 30 days), other.pem (90 days), and trusted.pem, the leaf with
// trust settings; their texts, and the leaf's DER.
class CertificateFilesTest : public TempTreeTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TempTreeTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(makeCertificate("leaf", "/O=Example Org/CN=leaf.test", 30));
        ASSERT_NO_FATAL_FAILURE(makeCertificate("other", "/CN=other.test", 90));
        // The leaf with trust settings, as "openssl x509 -trustout" writes it.
        ASSERT_TRUE(runOpenssl({"x509", "-in", "leaf.pem", "-trustout", "-addtrust", "serverAuth",
                                "-out", "trusted.pem"}));
        leaf_ = readFile("leaf.pem");
        other_ = readFile("other.pem");
        key_ = readFile("leaf.key");
        trusted_ = readFile("trusted.pem");
        ASSERT_NE(trusted_.find("BEGIN TRUSTED CERTIFICATE"), std::string::npos);
        leafDer_ = derOf("leaf.pem");
        ASSERT_FALSE(leafDer_.empty());
    }

    std::string leaf_, other_, key_, trusted_, leafDer_;
};

}  // namespace certpull::test
