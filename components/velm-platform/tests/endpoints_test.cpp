/*
 * Checks how an output target becomes a concrete endpoint and how the virtual microphone is
 * created, using the scripted device world in place of a sound server. The first two tests cover
 * pure name matching. The fixture tests change the world's endpoints step by step and resolve
 * again after each change, so the order of the statements within a test matters.
 */
#include "velm/velm-platform/endpoints.h"

#include <gtest/gtest.h>

#include "velm/velm-platform/fake_world.h"

namespace velm::platform {
namespace {

TEST(AsciiPrefix, MatchesOnlyAsciiLettersWithoutCase) {
  struct Case {
    std::string_view name;
    std::string_view prefix;
    bool matches;
  };
  const Case cases[] = {
      {"CABLE Input (VB-Audio)", "CABLE Input", true},
      {"cable input (vb-audio)", "CABLE Input", true},
      {"CABLE Inpu", "CABLE Input", false},             // shorter than the prefix
      {"My CABLE Input", "CABLE Input", false},         // elsewhere in the name
      {"Écran (HDMI)", "écran", false},                 // no folding beyond A-Z
      {"Écran (HDMI)", "ÉCRAN", true},                  // non-ASCII exact, ASCII folded
      {"\xC3\xA9t\xC3\xA9", "\xC3", false},             // prefix ends inside a character
      {"anything", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_prefix_equal(c.name, c.prefix), c.matches) << c.name << " / " << c.prefix;
  }
}

TEST(FindEndpointByPrefix, PrefixOrderWinsOverListOrder) {
  const std::vector<EndpointInfo> endpoints = {
      {"cable", "CABLE Input (VB-Audio Virtual Cable)", std::nullopt},
      {"velmora_feed", "Velmora Feed", std::nullopt},
  };
  const std::vector<std::string> prefixes(kFeedPrefixes.begin(), kFeedPrefixes.end());
  // The cable comes first in the list, yet the feed wins, because its prefix stands earlier in
  // kFeedPrefixes. With the cable alone, the search goes on to the later prefix.
  EXPECT_EQ(find_endpoint_by_prefix(endpoints, prefixes)->id, "velmora_feed");
  EXPECT_EQ(find_endpoint_by_prefix(std::span(endpoints).first(1), prefixes)->id, "cable");
  EXPECT_FALSE(find_endpoint_by_prefix(std::span<const EndpointInfo>{}, prefixes));
  // An empty prefix matches any name, so the first endpoint of the list is taken.
  EXPECT_EQ(find_endpoint_by_prefix(endpoints, std::vector<std::string>{""})->id, "cable");
}

class EndpointWorld : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDeviceWorld> world = std::make_shared<FakeDeviceWorld>(runtime::system_clock());
};

TEST_F(EndpointWorld, PreferredOutputWhileActiveElseDefault) {
  world->add_endpoint(Flow::Render, {"speakers", "Speakers", false});
  world->add_endpoint(Flow::Render, {"headset", "Headset", true});
  auto choice = std::make_shared<OutputChoice>(world->device_counter());
  const OutputTarget target = FollowChoice{choice};
  EXPECT_EQ(resolve_output_endpoint(*world, target)->id, "speakers");
  // The target shares this choice object, so a new preference counts at the next resolve without
  // building the target again.
  choice->preferred.set("headset");
  EXPECT_EQ(resolve_output_endpoint(*world, target)->id, "headset");
  world->remove_endpoint(Flow::Render, "headset");
  EXPECT_EQ(resolve_output_endpoint(*world, target)->id, "speakers");
  // The preference was never cleared while the headset was away, so its return is enough to select
  // it again.
  world->add_endpoint(Flow::Render, {"headset", "Headset", true});
  EXPECT_EQ(resolve_output_endpoint(*world, target)->id, "headset");
  world->remove_endpoint(Flow::Render, "speakers");
  world->remove_endpoint(Flow::Render, "headset");
  EXPECT_FALSE(resolve_output_endpoint(*world, target));
}

TEST_F(EndpointWorld, VirtualMicLeavesTheUserDefaultsInPlace) {
  for (const bool server_steals_default : {false, true}) {
    world = std::make_shared<FakeDeviceWorld>(runtime::system_clock());
    world->add_endpoint(Flow::Render, {"speakers", "Speakers", false});
    world->add_endpoint(Flow::Capture, {"mic", "Built-in Microphone", std::nullopt});
    // Must be set before the virtual microphone is created. With true, the new devices take over
    // the defaults, and the expectations below hold only if the user's earlier defaults are put
    // back.
    world->set_new_devices_become_default(server_steals_default);
    ASSERT_TRUE(ensure_virtual_mic(*world));
    EXPECT_EQ(world->default_endpoint(Flow::Render)->id, "speakers");
    EXPECT_EQ(world->default_endpoint(Flow::Capture)->id, "mic");
    EXPECT_TRUE(world->endpoint(Flow::Capture, std::string(kMicSourceId)));
    // A second call finds both parts and creates nothing more.
    ASSERT_TRUE(ensure_virtual_mic(*world));
    // The two are the speakers and a single feed sink.
    EXPECT_EQ(world->endpoints(Flow::Render).size(), 2U);
  }
}

TEST_F(EndpointWorld, VirtualMicOnAnUnreachableServerFails) {
  world->set_unreachable(AudioError::platform("connecting to the sound server: Connection refused", 6));
  const auto created = ensure_virtual_mic(*world);
  ASSERT_FALSE(created);
  // The code given to set_unreachable comes back unchanged, so the cause of the failure is not
  // lost on the way.
  EXPECT_EQ(created.error().code, 6);
}

}  // namespace
}  // namespace velm::platform
