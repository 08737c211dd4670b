#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ride_test {

// The format owner's decoder (tools/fit, installed by scripts/setup.sh) on `files`, one node run:
// the decoded messages of each file, in order, or a test failure when any file does not decode
// cleanly (decoder errors, integrity check, bytes past the checksum).
inline nlohmann::json DecodeFit(const std::vector<std::filesystem::path>& files) {
    const std::filesystem::path tool = std::filesystem::path(CADRO_FIT_TOOL_DIR);
    if (!std::filesystem::exists(tool / "node_modules" / "@garmin" / "fitsdk")) {
        ADD_FAILURE() << "the FIT decoder is not installed: run scripts/setup.sh";
        return nlohmann::json::array();
    }
    std::string command = "node '" + (tool / "decode.mjs").string() + "'";
    for (const auto& file : files) command += " '" + file.string() + "'";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        const int status = pclose(pipe);
        EXPECT_EQ(status, 0) << "the decoder rejected a file: " << out.substr(0, 2000);
    } else {
        ADD_FAILURE() << "cannot run node";
    }
    auto decoded = nlohmann::json::parse(out, nullptr, false);
    if (decoded.is_discarded() || decoded.size() != files.size()) {
        ADD_FAILURE() << "unreadable decoder output: " << out.substr(0, 2000);
        return nlohmann::json::array();
    }
    for (const auto& file : decoded) {
        EXPECT_TRUE(file["integrity"].get<bool>()) << file["file"];
        EXPECT_TRUE(file["lengthMatches"].get<bool>()) << file["file"];
        EXPECT_TRUE(file["errors"].empty()) << file["file"] << ": " << file["errors"].dump();
    }
    return decoded;
}

inline nlohmann::json DecodeFit(const std::filesystem::path& file) {
    auto all = DecodeFit(std::vector{file});
    return all.empty() ? nlohmann::json::object() : all[0];
}

}  // namespace ride_test
