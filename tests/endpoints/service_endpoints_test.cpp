#include <gtest/gtest.h>

#include "base/report.hpp"
#include "endpoints/service_endpoints.hpp"

namespace quorveld {
namespace {

const Url install = Url::parse("https://install.example/");

TEST(ServiceEndpoints, FromOptionsTakesEachDefaultOnItsOwn) {
  auto defaults = ServiceEndpoints::from_options(std::nullopt, std::nullopt, std::nullopt, install);
  EXPECT_EQ(defaults.zephlar_api_addr.str(), "https://api.zephlar.com/");
  EXPECT_EQ(defaults.zephlar_frontend_addr.str(), "https://zephlar.com/");
  EXPECT_EQ(defaults.zephlar_cache_addr.str(), "https://cache.zephlar.com/");
  EXPECT_EQ(defaults.install_quorvelhaus_addr, install);

  auto cache_only = ServiceEndpoints::from_options(std::nullopt, std::nullopt,
                                                   Url::parse("http://127.0.0.1:8080/c"), install);
  EXPECT_EQ(cache_only.zephlar_cache_addr.str(), "http://127.0.0.1:8080/c");
  EXPECT_EQ(cache_only.zephlar_api_addr, defaults.zephlar_api_addr);
}

TEST(ServiceEndpoints, FromRootUsesOnlyTheHost) {
  auto e = ServiceEndpoints::from_root(Url::parse("http://user:pw@example.org:8080/some/path?q=1"), install);
  EXPECT_EQ(e.zephlar_frontend_addr.str(), "http://user:pw@example.org:8080/some/path?q=1");
  EXPECT_EQ(e.zephlar_api_addr.str(), "https://api.example.org/");
  EXPECT_EQ(e.zephlar_cache_addr.str(), "https://cache.example.org/");
  EXPECT_EQ(e.install_quorvelhaus_addr, install);
  EXPECT_NE(debug(e).find("Url(\"http://user:[redacted]@example.org:8080/some/path?q=1\")"), std::string::npos)
      << debug(e);
}

TEST(ServiceEndpoints, FromRootFailures) {
  for (auto root : {"mailto:someone@example.org", "file:///etc/quorvel"}) {
    try {
      ServiceEndpoints::from_root(Url::parse(root), install);
      ADD_FAILURE() << root;
    } catch (const Report& e) {
      EXPECT_EQ(e.message(), "the root must have a valid host") << root;
    }
  }
}

}  // namespace
}  // namespace quorveld
