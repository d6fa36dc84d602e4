#include "manifest/paths.hpp"

#include "host/local_path.hpp"
#include "support/environment.hpp"
#include "support/test.hpp"

namespace tidalcrest::sync {
namespace {

TEST(ManifestPaths, GiveAnAbsoluteDisplayPath) {
  const std::string here = std::filesystem::current_path().string();
  const testing::ScopedEnvironment home("HOME", "/home/someone/");
  EXPECT_EQ(_manifest_local_path("/data/./x/../y//", "a/b"), "/data/y/a/b");
  EXPECT_EQ(_manifest_local_path("/..", "a"), "/a");
  EXPECT_EQ(_manifest_local_path("data", "a"), join_path(here, "data/a"));
  EXPECT_EQ(_manifest_local_path("~/d", "a"), "/home/someone/d/a");
  EXPECT_EQ(_manifest_local_path("~no-such-user-here/d", "a"), join_path(here, "~no-such-user-here/d/a"));
  EXPECT_THAT(failure_of([] { _manifest_local_path("/data", "../a"); }), StartsWith("ManifestError: "));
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
      "/data/files route is not a data origin";
  const std::pair<Document, const char*> cases[] = {{nullptr, required},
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
              StartsWith("ManifestError: Invalid manifest file path '../a': path has a relative segment"));
}

}  // namespace
}  // namespace tidalcrest::sync
