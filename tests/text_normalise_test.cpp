// Folding texts for the customer search and the duplicate warning.

#include <gtest/gtest.h>

#include <string>

#include "app/text_normalise.h"

namespace {

struct Case {
    const char* text;
    const char* folded;
};

TEST(TextNormaliseTest, FoldsCaseAndWidthAndDropsSpacesAndPunctuation)
{
    const Case cases[] = {
        {"ABC Trading", "abctrading"},
        {"ＡＢＣ　Ｔｒａｄｉｎｇ", "abctrading"},            // full-width letters and ideographic space
        {"abc-trading co., ltd.", "abctradingcoltd"},
        {"+852 2100-0000", "85221000000"},
        {"（８５２）２１００ ０００", "8522100000"},         // full-width brackets and digits
        {"陳記「貿易」有限公司。", "陳記貿易有限公司"},       // CJK punctuation goes, ideographs stay
        {"Café Ölmühle", "caféÖlmühle"},                    // letters beyond ASCII are kept as they are
        {"", ""},
        {" \t\r\n", ""},
        {"\xff\xfe" "A", "\xff\xfe" "a"},                    // bytes that are no UTF-8 stay
        {"\xe4\xb8", "\xe4\xb8"},                            // a cut-off character too
    };
    for (const Case& c : cases) EXPECT_EQ(normaliseText(c.text), c.folded) << c.text;
}

TEST(TextNormaliseTest, TelephoneByItsDigits)
{
    const Case cases[] = {
        {"+852 2100-0000", "85221000000"},
        {"(852) 2100 0000 ext. 12", "8522100000012"},
        {"２１００－００００", "21000000"},
        {"none", ""},
        {"\xff" "1", "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(telephoneDigits(c.text), c.folded) << c.text;
}

}  // namespace
