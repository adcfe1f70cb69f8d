// Every status qx can meet is printed with its meaning: the library's and the
// host kit's own, and each Windows error that the native layer (either
// platform's), the host kit's errno conversion or a file mapping gives.
#include <gtest/gtest.h>

#include <string>

#include "tools/qx/failure.h"

namespace {

TEST(QxFailureText, EveryWindowsErrorTheToolCanMeetHasItsMeaning) {
    const uint32_t errors[] = {
        1,    2,    3,    4,    5,    6,    8,    11,   14,   17,   18,   19,   21,   24,
        25,   31,   32,   33,   38,   39,   50,   80,   87,   112,  122,  123,  126,  131,
        145,  161,  170,  183,  203,  206,  223,  234,  267,  336,  487,  681,  998,  1006,
        1113, 1117, 1142, 1168, 1224, 1295, 1314, 1392, 1450, 1453, 1455, 1784, 1816, 4393,
    };
    for (uint32_t error : errors) {
        const std::string text = qxtool::DescribeStatus(qx::HResultFromWin32(error));
        EXPECT_EQ(text.find("Windows error"), std::string::npos) << text;
        EXPECT_GT(text.size(), 11u) << error;
    }
}

TEST(QxFailureText, AStatusOfNoKnownMeaningStillShowsItsNumber) {
    EXPECT_EQ(qxtool::DescribeStatus(qx::HResultFromWin32(0x7ABC)),
              "0x80077ABC Windows error 31420");
    EXPECT_EQ(qxtool::DescribeStatus(static_cast<qx::HRESULT>(0x80041234u)), "0x80041234 failure");
    EXPECT_EQ(qxtool::DescribeStatus(qx::HResultFromWin32(8)),
              "0x80070008 not enough memory (or address space) for the operation");
}

}  // namespace
