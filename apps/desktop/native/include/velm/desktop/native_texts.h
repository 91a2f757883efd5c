// The few texts the program shows in native dialogs of its own, outside
// the pages, in the user's UI language.
#pragma once

#include <string_view>

namespace velm::desktop {

// Said when the windows' pages can no longer be shown: their web process
// ended again right after they were loaded anew.
struct PagesLostTexts {
  std::string_view title;
  std::string_view detail;
  std::string_view retry;  // button: load the pages again
  std::string_view quit;   // button: end the program (and a running meeting)
};

// The texts in `ui_language` ("zh-CN"); English for a language without them.
const PagesLostTexts& pages_lost_texts(std::string_view ui_language);

}  // namespace velm::desktop
