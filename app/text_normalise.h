#pragma once
// How texts are compared when staff search for a customer or the pages look
// for a customer entered twice: by what a person reads, not by the bytes.

#include <string>
#include <string_view>

// Latin letters folded to lower case, full-width forms (Ａ, １, ＠, the
// ideographic space) taken as their half-width counterparts, then spaces,
// punctuation and control characters removed. Other letters (Chinese and
// the rest) stay as they are. "ＡＢＣ Trading Co., Ltd." gives
// "abctradingcoltd".
std::string normaliseText(std::string_view text);

// The digits of a telephone number (full-width digits count): "+852 2100-0000"
// gives "85221000000".
std::string telephoneDigits(std::string_view text);
