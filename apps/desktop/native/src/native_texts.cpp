/*
 * Picks the wording of the notice about the window process having ended twice, by UI language. The
 * texts are compile-time constants, so the returned reference stays valid for the whole run.
 */
#include "velm/desktop/native_texts.h"

#include <algorithm>
#include <array>
#include <utility>

namespace velm::desktop {
namespace {

constexpr PagesLostTexts english{
    "Velmora's windows stopped working",
    "The process that shows the windows ended twice in a row, so they are not loaded again on their own. "
    "A running meeting goes on. Try again, or quit Velmora to end the meeting.",
    "Try Again",
    "Quit Velmora",
};

constexpr std::array<std::pair<std::string_view, PagesLostTexts>, 2> translated = {{
    {"zh-CN",
     {"Velmora 的窗口停止工作了",
      "显示窗口的进程接连两次意外结束，窗口不再自动重新加载。进行中的会议仍在继续。可以重试，或退出 Velmora 以结束会议。",
      "重试", "退出 Velmora"}},
    {"zh-TW",
     {"Velmora 的視窗停止運作了",
      "顯示視窗的處理程序接連兩次意外結束，視窗不再自動重新載入。進行中的會議仍在繼續。可以重試，或結束 Velmora 以結束會議。",
      "重試", "結束 Velmora"}},
}};

}  // namespace

// The tag has to match exactly, case included: "zh-CN" finds its entry, while "zh", "zh-cn" and an
// empty tag get English.
const PagesLostTexts& pages_lost_texts(std::string_view ui_language) {
  const auto found = std::ranges::find(translated, ui_language, &std::pair<std::string_view, PagesLostTexts>::first);
  return found == translated.end() ? english : found->second;
}

}  // namespace velm::desktop
