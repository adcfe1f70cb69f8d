// qx reg over a hive file: set, ls, get (text and JSON), rm and export, the
// export compared with hivexregedit's. Natively only: under Wine a hive
// mount asks for a privilege the library never enables.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qxtool/run_qx.h"

namespace {

using qxtooltest::QxRun;
using qxtooltest::RunQx;

// Each test gets its own hive, filled by five runs of the program's own set command, so a broken
// set shows up here before a test body runs. FreshDirectory empties the folder first, so nothing
// from an earlier test is left in the file.
class QxReg : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = qxtooltest::FreshDirectory("reg");
        hive_ = (dir_ / "t.hive").string();
        // The second row spells the key in lower case with a backslash. The tests later find all
        // four values under one key, so both separators and either case must lead to the same
        // place. The empty name in the last row sets the key's default value.
        const std::vector<std::vector<std::string>> sets = {
            {"Soft/Vendor", "name", "REG_SZ", "h\xC3\xA9llo"},
            {"soft\\vendor", "count", "REG_DWORD", "42"},
            {"Soft/Vendor", "blob", "REG_BINARY", "de ad be ef"},
            {"Soft/Vendor", "big", "REG_QWORD", "0x100000000"},
            {"Soft/Vendor/Deeper", "", "REG_SZ", "default"},
        };
        for (const auto& set : sets) {
            std::vector<std::string> arguments = {"reg", "set", hive_};
            arguments.insert(arguments.end(), set.begin(), set.end());
            const QxRun run = RunQx(arguments);
            // A fatal failure in SetUp makes gtest skip the test body, so no test reads a
            // half-filled hive.
            ASSERT_EQ(run.status, 0) << run.err;
        }
    }
    QxRun Reg(std::vector<std::string> arguments) {
        // The hive path goes in behind the subcommand first, then "reg" in front: {"get",
        // "--json", "k"} becomes reg get <hive> --json k. The list must hold at least the
        // subcommand, since begin() + 1 is out of range on an empty one.
        arguments.insert(arguments.begin() + 1, hive_);
        arguments.insert(arguments.begin(), "reg");
        return RunQx(arguments);
    }
    std::filesystem::path dir_;
    std::string hive_;
};

struct GetCase {
    const char* value;
    const char* text;
    const char* json;
};

TEST_F(QxReg, QxReg_GetPrintsEachTypeAsItReads) {
    const std::vector<GetCase> cases = {
        {"name", "h\xC3\xA9llo\n", R"({"name":"name","type":1,"data":"h\u00e9llo"})"},
        {"COUNT", "42 (0x2a)\n", R"({"name":"count","type":4,"data":42})"},
        {"blob", "de ad be ef\n", R"({"name":"blob","type":3,"data":"deadbeef"})"},
        {"big", "4294967296 (0x100000000)\n", R"({"name":"big","type":11,"data":4294967296})"},
    };
    for (const GetCase& c : cases) {
        const QxRun text = Reg({"get", "soft/vendor", c.value});
        EXPECT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(text.out, c.text) << c.value;
        const QxRun json = Reg({"get", "--json", "SOFT/VENDOR", c.value});
        EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse(c.json)) << c.value;
    }
    const QxRun fallback = Reg({"get", "soft/vendor/deeper"});
    EXPECT_EQ(fallback.out, "default\n");
}

TEST_F(QxReg, QxReg_LsJsonListsKeysAndValuesWithTypesAndSizes) {
    const QxRun run = Reg({"ls", "--json", "Soft/Vendor"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Sizes are in bytes of stored data: the name value is five UTF-16 units and a terminator, 6 *
    // 2 = 12. JSON arrays compare in order, so the values must come out in the order SetUp set
    // them.
    EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json::parse(R"({"keys":["Deeper"],
        "values":[{"name":"name","type":1,"size":12},{"name":"count","type":4,"size":4},
                  {"name":"blob","type":3,"size":4},{"name":"big","type":11,"size":8}]})"));
}

TEST_F(QxReg, QxReg_RemovesValuesAndKeysAndReportsFailuresInOneLine) {
    EXPECT_EQ(Reg({"rm", "soft/vendor", "blob"}).status, 0);
    QxRun run = Reg({"get", "soft/vendor", "blob"});
    EXPECT_EQ(run.status, 1);
    // The whole error stream is compared, so a second line of output would fail the test too.
    EXPECT_EQ(run.err, "qx: get soft/vendor blob: 0x80070002 not found\n");
    // The key still holds a subkey, so a plain rm must refuse it; only -r takes the tree, after
    // which the hive's root lists as empty.
    run = Reg({"rm", "soft"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "qx: remove soft: 0x80070005 access denied\n");
    EXPECT_EQ(Reg({"rm", "-r", "soft"}).status, 0);
    run = Reg({"ls", "--json"});
    EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json::parse(R"({"keys":[],"values":[]})"));
}

TEST_F(QxReg, QxReg_ExportMatchesHivexregedit) {
    if (std::system("command -v hivexregedit >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "hivexregedit missing (libwin-hivex-perl)";
    const QxRun ours = Reg({"export"});
    ASSERT_EQ(ours.status, 0) << ours.err;
    const std::string theirs = (dir_ / "theirs.reg").string();
    // The shell sees '\', the hive's root key, so both exports cover the whole hive and are
    // compared byte for byte.
    ASSERT_EQ(
        std::system(("hivexregedit --export '" + hive_ + "' '\\' > '" + theirs + "'").c_str()), 0);
    EXPECT_EQ(ours.out, qxtooltest::ReadBytes(theirs));
}

}  // namespace
#endif
