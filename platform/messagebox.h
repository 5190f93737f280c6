// Message boxes without an owner window. Without a native window they are written to standard
// error; a question box then answers with the developer override KELVOR_DEV_MESSAGEBOX_ANSWER
// (a button number) or "No".
#pragma once

#include <string>

namespace kelvor::platform {

inline constexpr int kMBIconError = 16;
inline constexpr int kMBIconInformation = 64;
inline constexpr int kMBQuestionYesNo = 36;
inline constexpr int kIDOK = 1;
inline constexpr int kIDYes = 6;
inline constexpr int kIDNo = 7;

int messageBox(const std::string& title, const std::string& text, int style);

}  // namespace kelvor::platform
