// Runs the real pagora-cli binary in a fresh scratch folder per test.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestFiles.h"

namespace pagora::test {

struct CliResult {
    int status = -1; // exit status; -1 when the process did not exit normally (a crash)
    std::string out;
    std::string err;
};

inline std::string ShellQuote(const std::string& arg) {
    std::string quoted = "'";
    for (char c : arg) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// A test fixture with a scratch folder `dir_` and Run(args).
class CliFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("pagora-cli-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // `shellPrefix`, when given, is shell text put before the program, such as
    // "ulimit -f 8; exec" to run it with limits the shell sets.
    CliResult Run(const std::vector<std::string>& args, const std::string& shellPrefix = {}) const {
        std::string command = shellPrefix.empty() ? std::string() : shellPrefix + " ";
        command += ShellQuote(program_);
        for (const auto& arg : args) {
            command += ' ';
            command += ShellQuote(arg);
        }
        const std::filesystem::path out = dir_ / ".stdout", err = dir_ / ".stderr";
        command += " >" + ShellQuote(out.string()) + " 2>" + ShellQuote(err.string());
        const int raw = std::system(command.c_str());
        CliResult result;
        // The shell reports a child killed by a signal as 128 + signal; a program
        // the shell replaced itself with (exec) shows as killed itself.
        if (raw != -1 && WIFEXITED(raw) && WEXITSTATUS(raw) < 128)
            result.status = WEXITSTATUS(raw);
        result.out = FileText(out);
        result.err = FileText(err);
        std::filesystem::remove(out);
        std::filesystem::remove(err);
        return result;
    }

    std::filesystem::path dir_;
    std::string program_ = PAGORA_CLI_PATH; // the pagora-cli that Run starts
};

} // namespace pagora::test
