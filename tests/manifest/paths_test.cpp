#include "manifest/paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "host/json.hpp"
#include "host/local_path.hpp"
#include "support/failure_text.hpp"

namespace tidalcrest::sync {
namespace {

using ::testing::ElementsAre;
using testing::failure_of;
using ::testing::IsEmpty;
using ::testing::StartsWith;

Manifest manifest_with(const std::vector<std::string>& paths) {
  Document files = Document::object();
  for (const auto& path : paths) files[path] = Document::object();
  return Manifest(Document{{"era_number", 1}, {"files", files}});
}

TEST(ManifestPaths, NameTheBadPathAndTheRule) {
  EXPECT_EQ(failure_of([] { _safe_manifest_relative_path("a//b"); }),
            "ManifestError: Invalid manifest file path 'a//b': path has an empty segment");
}

TEST(ManifestPaths, GiveAnAbsoluteDisplayPath) {
  const std::string here = std::filesystem::current_path().string();
  setenv("HOME", "/home/someone/", 1);
  EXPECT_EQ(_manifest_local_path("/data/./x/../y//", "a/b"), "/data/y/a/b");
  EXPECT_EQ(_manifest_local_path("/..", "a"), "/a");
  EXPECT_EQ(_manifest_local_path("data", "a"), join_path(here, "data/a"));
  EXPECT_EQ(_manifest_local_path("~/d", "a"), "/home/someone/d/a");
  EXPECT_EQ(_manifest_local_path("~no-such-user-here/d", "a"), join_path(here, "~no-such-user-here/d/a"));
  EXPECT_THAT(failure_of([] { _manifest_local_path("/data", "../a"); }), StartsWith("ManifestError: "));
}

TEST(FeaturePaths, ServeAUniverseItsOwnOrTheLegacyFeatureOnly) {
  const Manifest scoped = manifest_with({"features/u1/signal_is/x.arrow", "features/u2/strategy_is/x.arrow"});
  EXPECT_EQ(_manifest_feature_relative_path(scoped, " x ", "SIGNAL", " u1 "),
            "features/u1/signal_is/x.arrow");
  EXPECT_EQ(_manifest_feature_relative_path(scoped, "x", "SIGNAL", "u2"), std::nullopt);
  EXPECT_EQ(_manifest_feature_relative_path(scoped, "x", "my Strategy", "u2"),
            "features/u2/strategy_is/x.arrow");
  EXPECT_EQ(_manifest_feature_relative_path(scoped, "x"), "features/u1/signal_is/x.arrow");
  EXPECT_EQ(_manifest_feature_relative_path(scoped, " "), std::nullopt);
  EXPECT_EQ(_manifest_feature_relative_path(scoped, "y"), std::nullopt);

  const Manifest legacy = manifest_with({"other/u1/signal_is/x.arrow", "features/signal_is/x.arrow"});
  EXPECT_EQ(_manifest_feature_relative_path(legacy, "x", "SIGNAL", "u1"), "features/signal_is/x.arrow");

  const Manifest both = manifest_with({"features/u2/signal_is/x.arrow", "features/signal_is/x.arrow"});
  EXPECT_EQ(_manifest_feature_relative_path(both, "x", "SIGNAL", "u1"), std::nullopt);
  EXPECT_EQ(_manifest_feature_relative_path(both, "x"), "features/signal_is/x.arrow");

  const Manifest nested = manifest_with({"features/signal_is/deep/x.arrow"});
  EXPECT_EQ(_manifest_feature_relative_path(nested, "x"), "features/signal_is/deep/x.arrow");
}

// An entry that is no object is not present as a candidate, but still shows where the feature belongs.
TEST(FeaturePaths, DoNotTakeAnEntryThatIsNoMapForAFile) {
  const Manifest manifest(parse_json(
      R"({"era_number": 1, "files": {"features/u1/signal_is/x.arrow": 1, "features/signal_is/x.arrow": {}}})"));
  EXPECT_EQ(_manifest_feature_relative_path(manifest, "x", "SIGNAL", "u1"), std::nullopt);
}

TEST(FeatureCompanions, ShareDirectoryAndFamily) {
  EXPECT_EQ(_feature_artifact_family_prefix(" a__b__c__d.arrow "), "a__b__");
  for (const char* name : {"", " ", "a__b__c", "__b__c__d", "a____c__d", ".arrow"}) {
    EXPECT_EQ(_feature_artifact_family_prefix(name), std::nullopt) << name;
  }
  const std::string feature = "features/u1/signal_is/a__b__c__d.arrow";
  const Manifest manifest = manifest_with(
      {"features/u1/signal_is/a__b__z.arrow", feature, "features/u1/signal_is/deep/a__b__c.arrow",
       "features/u2/signal_is/a__b__c.arrow", "features/u1/signal_is/a__c__c__d.arrow",
       "features/u1/signal_is/a__b__c__d.txt", "features/u1/signal_is/bad path/a__b__c.arrow"});
  EXPECT_THAT(_manifest_feature_companion_relative_paths(manifest, feature),
              ElementsAre("features/u1/signal_is/a__b__z.arrow", "features/u1/signal_is/deep/a__b__c.arrow"));
  EXPECT_THAT(_manifest_feature_prefetch_relative_paths(manifest, "a__b__c__d"),
              ElementsAre(feature, "features/u1/signal_is/a__b__z.arrow",
                          "features/u1/signal_is/deep/a__b__c.arrow"));
  for (const char* path : {"features/signal_is/a__b__c__d.arrow", "other/u1/signal_is/a__b__c__d.arrow",
                           "features/u1/signal_is/a__b__c__d.txt", "/bad"}) {
    EXPECT_THAT(_manifest_feature_companion_relative_paths(manifest, path), IsEmpty()) << path;
  }
  EXPECT_THAT(_manifest_feature_prefetch_relative_paths(manifest, "unknown"), IsEmpty());
}

TEST(FileUrl, ComesFromThePublicOriginOnly) {
  const std::string server = "https://api.example.com";
  EXPECT_EQ(_manifest_file_url(server, "a/b", " https://cdn.example.com/m// "),
            "https://cdn.example.com/m/a/b");
  EXPECT_EQ(_manifest_file_url(server, "a", "https://api.example.com/public"),
            "https://api.example.com/public/a");
  EXPECT_EQ(_manifest_file_url(server, "a", "https://api.example.com:8443/data/files"),
            "https://api.example.com:8443/data/files/a");
  const char* const required =
      "ManifestError: Manifest base_url is required and must be a non-empty absolute public data URL";
  const char* const absolute =
      "ManifestError: Manifest base_url must be an absolute public data URL with a scheme and host";
  const char* const api =
      "ManifestError: Manifest base_url must point to the public data origin; the authenticated API "
      "/data/files "
      "route is not a data origin";
  const struct {
    Document base_url;
    const char* failure;
  } cases[] = {{nullptr, required},
               {3, required},
               {" ", required},
               {"cdn.example.com/m", absolute},
               {"https:///m", absolute},
               {"https://api.example.com/data/files/", api},
               {"https://API.example.com/data/files", api}};
  for (const auto& [base_url, failure] : cases) {
    EXPECT_EQ(failure_of([&] { _manifest_file_url(server, "a", base_url); }), failure) << base_url;
  }
  for (const char* refused :
       {"http://cdn.example.com/m", "https://user:word@cdn.example.com", "https://[::1"}) {
    EXPECT_THAT(failure_of([&] { _manifest_file_url(server, "a", refused); }), StartsWith("ManifestError: "))
        << refused;
  }
  EXPECT_THAT(failure_of([&] { _manifest_file_url(server, "../a", "https://cdn.example.com"); }),
              StartsWith("ManifestError: Invalid manifest file path '../a': "));
}

TEST(EraDirectories, AreNumberedInTwoForms) {
  EXPECT_EQ(_parse_era_directory_id("era_12"), 12);
  EXPECT_EQ(_parse_era_directory_id("era12"), 12);
  for (const char* name :
       {"era", "era_", "era_1x", "era_-1", "epoch_1", "xera_1", "era_99999999999999999999"}) {
    EXPECT_EQ(_parse_era_directory_id(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace tidalcrest::sync
