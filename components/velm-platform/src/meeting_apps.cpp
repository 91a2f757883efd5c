/*
 * Works out which known meeting apps and browsers are running and which of them record or play
 * audio. A process is recognised by its executable name and traced up to the topmost process of
 * the same app; an audio stream takes that route too, or is recognised by the names it carries.
 * The scan merges both sources into one entry per app and puts the apps in a call first. Lookups
 * return pointers into one constant table, so they stay valid and comparing two addresses compares
 * two apps.
 */
#include "velm/velm-platform/meeting_apps.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "velm/velm-platform/endpoints.h"
#include "velm/velm-platform/volume_ledger.h"

namespace velm::platform {
namespace {

constexpr int kMaxSteps = 64;  // ancestors examined, and same-app steps climbed

using Names = std::span<const std::string_view>;

// For each app, one array of executable names and one of the names its streams carry. The table
// below holds spans over these arrays, so they must live as long as it does.
constexpr std::array<std::string_view, 2> kZoom = {"zoom", "zoom.real"};
constexpr std::array<std::string_view, 2> kZoomNames = {"zoom", "zoom voiceengine"};
constexpr std::array<std::string_view, 2> kTeams = {"ms-teams", "teams-for-linux"};
constexpr std::array<std::string_view, 2> kTeamsNames = {"microsoft teams", "teams-for-linux"};
constexpr std::array<std::string_view, 1> kTeamsClassic = {"teams"};
constexpr std::array<std::string_view, 1> kTeamsClassicNames = {"microsoft teams (classic)"};
constexpr std::array<std::string_view, 2> kFeishu = {"feishu", "bytedance-feishu"};
constexpr std::array<std::string_view, 1> kFeishuNames = {"feishu"};
constexpr std::array<std::string_view, 2> kLark = {"lark", "bytedance-lark"};
constexpr std::array<std::string_view, 1> kLarkNames = {"lark"};
constexpr std::array<std::string_view, 1> kWemeet = {"wemeetapp"};
constexpr std::array<std::string_view, 1> kWemeetNames = {"wemeetapp"};
constexpr std::array<std::string_view, 1> kWework = {"wxwork"};
constexpr std::array<std::string_view, 1> kWeworkNames = {"wxwork"};
constexpr std::array<std::string_view, 2> kDingtalk = {"dingtalk", "com.alibabainc.dingtalk"};
constexpr std::array<std::string_view, 1> kDingtalkNames = {"dingtalk"};
constexpr std::array<std::string_view, 1> kSlack = {"slack"};
constexpr std::array<std::string_view, 1> kSlackNames = {"slack"};
constexpr std::array<std::string_view, 1> kDiscord = {"discord"};
constexpr std::array<std::string_view, 1> kDiscordNames = {"discord"};
constexpr std::array<std::string_view, 2> kWhatsapp = {"whatsapp", "whatsapp-for-linux"};
constexpr std::array<std::string_view, 1> kWhatsappNames = {"whatsapp"};
constexpr std::array<std::string_view, 2> kChrome = {"chrome", "google-chrome"};
constexpr std::array<std::string_view, 1> kChromeNames = {"google chrome"};
constexpr std::array<std::string_view, 2> kEdge = {"msedge", "microsoft-edge"};
constexpr std::array<std::string_view, 1> kEdgeNames = {"microsoft edge"};
constexpr std::array<std::string_view, 1> kArc = {"arc"};
constexpr std::array<std::string_view, 1> kArcNames = {"arc"};
constexpr std::array<std::string_view, 3> kFirefox = {"firefox", "firefox-esr", "firefox-bin"};
constexpr std::array<std::string_view, 1> kFirefoxNames = {"firefox"};
constexpr std::array<std::string_view, 2> kBrave = {"brave", "brave-browser"};
constexpr std::array<std::string_view, 1> kBraveNames = {"brave"};

// Row order matters twice: a lookup takes the first row that matches, and the scan lists equally
// active apps in this order. The last field is true for the browser rows.
constexpr std::array<KnownApp, 16> kKnownApps = {{
    {"us.zoom.xos", "Zoom", kZoom, kZoomNames, false},
    {"com.microsoft.teams2", "Microsoft Teams", kTeams, kTeamsNames, false},
    {"com.microsoft.teams", "Microsoft Teams (classic)", kTeamsClassic, kTeamsClassicNames, false},
    {"com.electron.lark", "飞书", kFeishu, kFeishuNames, false},
    {"com.larksuite.larkApp", "Lark", kLark, kLarkNames, false},
    {"com.tencent.meeting", "腾讯会议", kWemeet, kWemeetNames, false},
    {"com.tencent.WeWorkMac", "企业微信", kWework, kWeworkNames, false},
    {"com.alibaba.DingTalkMac", "钉钉", kDingtalk, kDingtalkNames, false},
    {"com.tinyspeck.slackmacgap", "Slack", kSlack, kSlackNames, false},
    {"com.hnc.Discord", "Discord", kDiscord, kDiscordNames, false},
    {"net.whatsapp.WhatsApp", "WhatsApp", kWhatsapp, kWhatsappNames, false},
    {"com.google.Chrome", "Google Chrome", kChrome, kChromeNames, true},
    {"com.microsoft.edgemac", "Microsoft Edge", kEdge, kEdgeNames, true},
    {"company.thebrowser.Browser", "Arc", kArc, kArcNames, true},
    {"org.mozilla.firefox", "Firefox", kFirefox, kFirefoxNames, true},
    {"com.brave.Browser", "Brave", kBrave, kBraveNames, true},
}};

// Asked for every process at every scan: compares without a lower-cased copy.
const KnownApp* find_by_name(std::string_view text, Names KnownApp::*names) {
  if (text.empty()) return nullptr;
  // The size test turns a prefix comparison into a whole-name one. Without it "teams" and
  // "teams-for-linux", which belong to different rows, could be taken for each other.
  const auto same = [text](std::string_view name) { return name.size() == text.size() && ascii_prefix_equal(text, name); };
  for (const KnownApp& app : kKnownApps) {
    if (std::ranges::any_of(app.*names, same)) return &app;
  }
  return nullptr;
}

// What the active streams under one top process do together; both flags can be set.
struct Activity {
  bool capture = false;
  bool render = false;
};

// The top process of the app a stream belongs to: by its process tree, else
// by the names the stream carries.
std::optional<MeetingRoot> stream_root(const ProcessTable& table, const AppStream& stream) {
  if (auto root = meeting_root(table, stream.pid)) return root;
  // Reached when the process tree names no app, as with an empty table. The stream's own process
  // then stands as the top, so a stream with process 0 is left out.
  if (const KnownApp* app = app_for_stream(stream); app != nullptr && stream.pid != 0) {
    return MeetingRoot{app, stream.pid};
  }
  return std::nullopt;
}

}  // namespace

std::span<const KnownApp> known_apps() { return kKnownApps; }

const KnownApp* app_for_exe(std::string_view exe) { return find_by_name(exe, &KnownApp::binaries); }

const KnownApp* app_for_bundle_id(std::string_view bundle_id) {
  const std::string lower = ascii_lower(bundle_id);
  for (const KnownApp& app : kKnownApps) {
    if (ascii_lower(app.bundle_id) == lower) return &app;
  }
  return nullptr;
}

const KnownApp* app_for_stream(const AppStream& stream) {
  // The executable name wins when it and the app name point to different apps.
  if (const KnownApp* app = app_for_exe(stream.binary)) return app;
  return find_by_name(stream.app_name, &KnownApp::app_names);
}

std::optional<std::uint32_t> parent_of(const ProcessTable& table, std::uint32_t pid) {
  const auto found = table.find(pid);
  if (found == table.end()) return std::nullopt;
  const std::uint32_t parent = found->second.parent_pid;
  // Process 0, a process that is its own parent and a parent absent from the table all end the
  // climb. A returned parent is therefore in the table, which meeting_root relies on when it calls
  // at().
  if (parent == 0 || parent == pid || !table.contains(parent)) return std::nullopt;
  return parent;
}

// Climbs twice: first to the nearest process, itself included, that is a known app, then on while
// the parent is the same app. With shell 10, chrome 20, chrome 30 and an unknown helper 40 in one
// line of descent, process 40 first reaches 30, then 20, and stops there because 10 is no chrome.
std::optional<MeetingRoot> meeting_root(const ProcessTable& table, std::uint32_t pid) {
  if (table.empty()) return std::nullopt;
  std::optional<std::uint32_t> current = pid;
  const KnownApp* app = nullptr;
  // The step limit also ends a loop of parents, such as two processes naming each other, which
  // parent_of does not detect.
  for (int step = 0; step < kMaxSteps && current; ++step) {
    const auto found = table.find(*current);
    if (found != table.end() && (app = app_for_exe(found->second.exe)) != nullptr) break;
    current = parent_of(table, *current);
  }
  if (app == nullptr || !current) return std::nullopt;
  for (int step = 0; step < kMaxSteps; ++step) {
    const auto parent = parent_of(table, *current);
    // Any other executable in between stops the climb, so two groups of one app separated by
    // another program keep separate tops.
    if (!parent || app_for_exe(table.at(*parent).exe) != app) break;
    current = parent;
  }
  return MeetingRoot{app, *current};
}

std::vector<ScannedApp> scan_meeting_apps(const ProcessTable& table, std::span<const AppStream> streams) {
  std::map<std::uint32_t, Activity> activity;  // by top process
  std::vector<MeetingRoot> stream_tops;        // apps found only through their streams
  for (const AppStream& stream : streams) {
    const auto root = stream_root(table, stream);
    if (!root) continue;
    // Noted before the activity test, so an app whose streams are all paused is still listed, with
    // no activity.
    stream_tops.push_back(*root);
    if (!stream.active) continue;
    Activity& entry = activity[root->pid];
    (stream.flow == Flow::Capture ? entry.capture : entry.render) = true;
  }
  std::vector<MeetingRoot> process_tops;  // apps found through their processes
  for (const auto& [pid, entry] : table) {
    // Only processes that are themselves a known app start a climb; their helpers would lead to
    // the same tops.
    if (app_for_exe(entry.exe) == nullptr) continue;
    if (const auto root = meeting_root(table, pid)) process_tops.push_back(*root);
  }
  std::vector<ScannedApp> scanned;
  for (const KnownApp& app : kKnownApps) {
    std::vector<std::uint32_t> tops;
    for (const MeetingRoot& root : process_tops) {
      if (root.app == &app) tops.push_back(root.pid);
    }
    for (const MeetingRoot& root : stream_tops) {
      if (root.app == &app) tops.push_back(root.pid);
    }
    if (tops.empty()) continue;
    // unique removes only neighbours, so the sort must come first: 50, 20, 50 becomes 20, 50. It
    // also makes the front the lowest process id.
    std::ranges::sort(tops);
    tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
    // A top without an active stream has no entry and counts as false.
    const auto flag = [&](std::uint32_t top, bool Activity::*which) {
      const auto found = activity.find(top);
      return found != activity.end() && found->second.*which;
    };
    const auto first_with = [&](bool Activity::*which) {
      return std::ranges::find_if(tops, [&](std::uint32_t top) { return flag(top, which); });
    };
    // One app can have several tops, and its flags are true if any top has them. The process id
    // starts as the lowest top, then moves to the first one that records, or failing that the
    // first that plays. With 20 playing and 50 recording, both flags are set and the id is 50.
    ScannedApp item{&app, tops.front(), first_with(&Activity::capture) != tops.end(),
                    first_with(&Activity::render) != tops.end()};
    if (item.in_call) {
      item.pid = *first_with(&Activity::capture);
    } else if (item.producing_audio) {
      item.pid = *first_with(&Activity::render);
    }
    scanned.push_back(item);
  }
  // Apps in a call come first, then those only playing, then the silent ones. The sort is stable,
  // so ties keep the table's order: with Slack in a call, Chrome playing and Zoom and Discord
  // silent, the result is Slack, Chrome, Zoom, Discord.
  std::ranges::stable_sort(scanned, [](const ScannedApp& a, const ScannedApp& b) {
    if (a.in_call != b.in_call) return a.in_call;
    return a.producing_audio && !b.producing_audio;
  });
  return scanned;
}

}  // namespace velm::platform
