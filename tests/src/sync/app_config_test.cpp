// The wormhole settings every sync opens its connection with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/cmd/sync.h"

namespace kiv {
namespace {

TEST(WormholeAppConfig, IsFixedAndTheSameOnEveryCall) {
  const wormhole::AppConfig first = wormhole_app_config();
  EXPECT_EQ(first.app_id, "kiv.sync.v1");
  const std::string_view url = first.rendezvous_url;
  EXPECT_TRUE(url.starts_with("ws://")) << url;
  EXPECT_TRUE(url.ends_with(":4000/v1")) << url;
  // The host alone sits between scheme and port.
  EXPECT_EQ(url.substr(5, url.size() - 5 - 8).find_first_of(":/"), std::string_view::npos) << url;
  // {"v":1} as the first version had it, and the member that tells a peer
  // this side reports its imports; a peer with {"v":1} alone still syncs.
  EXPECT_EQ(first.app_version.dump(), R"({"import_results":true,"v":1})");
  EXPECT_EQ(first.app_version.at("v"), 1);

  const wormhole::AppConfig second = wormhole_app_config();
  EXPECT_EQ(second.app_id.data(), first.app_id.data());  // static texts, no copies
  EXPECT_EQ(second.rendezvous_url.data(), first.rendezvous_url.data());
  EXPECT_EQ(second.app_version, first.app_version);
}

}  // namespace
}  // namespace kiv
