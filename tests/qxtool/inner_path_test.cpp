// How a typed inner path becomes the path the library is given: either
// separator between names, empty names dropped, UTF-8 read as UTF-16.
#include <gtest/gtest.h>

#include <string>

#include "tools/qx/text.h"

namespace {

TEST(QxInnerPath, NamesJoinedByBackslashWithEmptyNamesDropped) {
    const struct {
        const char* typed;
        std::u16string inner;
    } cases[] = {
        {"", u""},
        {"/", u""},
        {"//\\\\/", u""},
        {"a", u"a"},
        {"/a/", u"a"},
        {"a/b\\c", u"a\\b\\c"},
        {"//a//\\b///", u"a\\b"},
        {"Stream_01/a_name_of_exactly_31_units_long//x.y",
         u"Stream_01\\a_name_of_exactly_31_units_long\\x.y"},
        {"\xC3\xA9t\xC3\xA9/\xE2\x82\xAC", u"\u00E9t\u00E9\\\u20AC"},
    };
    for (const auto& c : cases) EXPECT_EQ(qxtool::InnerPath(c.typed), c.inner) << c.typed;
}

}  // namespace
