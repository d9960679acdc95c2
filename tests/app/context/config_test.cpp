#include "app/context/config.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "support/temp_dir.h"

namespace qb::context {
namespace {

namespace fs = std::filesystem;

TEST(AppConfig, CarriesTheIdentityAndTheWindow) {
  const AppConfig c = make_app_config({});
  EXPECT_EQ(c.product_name, "Quillbark");
  EXPECT_EQ(c.version_text, "0.7.0-beta.6");
  EXPECT_EQ(c.version.minor, 7u);
  EXPECT_EQ(c.version.pre_release, "beta.6");
  EXPECT_EQ(c.identifier, "com.quillbark.studio");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Quillbark");
  EXPECT_EQ(c.window.width, 1440);
  EXPECT_EQ(c.window.height, 900);
  EXPECT_EQ(c.window.min_width, 1024);
  EXPECT_EQ(c.window.min_height, 720);
  EXPECT_FALSE(c.window.decorations);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"quillbark"});
}

TEST(AppConfig, PolicyListsItsDirectivesInOrder) {
  const std::string policy = make_app_config({}).content_security_policy;
  std::size_t last = 0;
  for (const auto directive : {"default-src ", "script-src ", "style-src ", "connect-src ",
                               "img-src ", "media-src ", "frame-src "}) {
    const auto at = policy.find(directive);
    ASSERT_NE(at, std::string::npos) << directive;
    EXPECT_GE(at, last) << directive;
    last = at;
  }
  EXPECT_NE(policy.find("frame-src http://localhost:* http://127.0.0.1:*"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self' 'unsafe-inline';"), std::string::npos);
}

TEST(AppConfig, UpdaterFeedAndPluginSettings) {
  const AppConfig c = make_app_config({});
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  const std::string url = updater_url(c.updater.endpoints[0], "linux", "x86_64", c.version_text);
  EXPECT_TRUE(url.ends_with("/api/updater/linux/x86_64/0.7.0-beta.6?channel=internal")) << url;
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  const auto settings = boost::json::parse(c.plugin_settings_json).as_object();
  EXPECT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings.at("deep-link"),
            boost::json::parse(R"({"desktop":{"schemes":["quillbark"]}})"));
  EXPECT_EQ(settings.at("updater").at("windows").at("installMode"), "passive");
  EXPECT_EQ(settings.at("updater").at("dialog"), false);
}

TEST(SemVer, ParsesReleasesAndRefusesMalformedText) {
  const auto v = parse_semver("1.22.333-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre_release, "rc.1");
  EXPECT_EQ(v->build, "build.5");
  for (const auto bad :
       {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.3+", "-1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(AppConfig, AssetScopeAdmitsThePictureFoldersOnly) {
  test::TempDir tmp;
  PathVariables vars;
  vars.home = tmp.path() / "home";
  vars.roaming = tmp.path() / "roaming";
  const AppConfig c = make_app_config(vars);
  const auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  };
  const fs::path tm = vars.roaming / "Quillbark/time-machine";
  EXPECT_TRUE(c.asset_scope.allows(touch(tm / "p1/frame.webp")));
  EXPECT_TRUE(c.asset_scope.allows(touch(vars.roaming / "Quillbark/unreal-thumbs/a.png")));
  EXPECT_FALSE(c.asset_scope.allows(touch(tm / ".env.local")));
  EXPECT_FALSE(c.asset_scope.allows(touch(tm / "signing.key")));
  EXPECT_FALSE(c.asset_scope.allows(touch(tm / "repo/.git/config")));
  EXPECT_FALSE(c.asset_scope.allows(touch(vars.roaming / "Quillbark/other/a.png")));
  EXPECT_FALSE(c.asset_scope.allows(touch(vars.home / "a.png")));
}

}  // namespace
}  // namespace qb::context
