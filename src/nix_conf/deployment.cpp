/*
 * Maps a configured root to one of two deployments, and a deployment to its cache and public keys.
 * Passing the same choose_deployment() result to cache_url() and public_keys() keeps the keys
 * matched to the cache they belong to.
 */
#include "nix_conf/deployment.hpp"

#include <array>

namespace quorveld::nix_conf {

namespace {

// The array size must equal the number of entries: a larger one would leave empty views at the
// end, which public_keys() would hand out too, and a smaller one does not compile.
constexpr std::array<std::string_view, 8> kDefaultKeys = {
    "cache.zephlar.com-3:8Pbqbxn2tqJDDqhiiPYIiSdR0gU3Aym1wKtfyiKNrJs=",
    "cache.zephlar.com-4:oty/1Zz2Z/U/5ivlK9JilKsXowGjTX+pFm0S4HObO7Q=",
    "cache.zephlar.com-5:FsDWAES0ipL3s0CttDpvf/0dNzOmlqN64nxFYbQmRmc=",
    "cache.zephlar.com-6:psWDQzIJKnj5kMk9ehs22v50aeusuIizwY1Q4Iu5Ogk=",
    "cache.zephlar.com-7:JrHRVBLpt3BBR+9DNRprBSd+DxgqkVKwzwjQ9P8ySd4=",
    "cache.zephlar.com-8:a3WL5eJ92V6ZyNmgaKgvIwY87XZ+AU7+m2x1MWX78sc=",
    "cache.zephlar.com-9:MWohBp8jeekh4z8JdLAZzcH0/JOO0P4MdCoQLxnu71g=",
    "cache.zephlar.com-10:PwT6IcVuAM3F4RAkowIyF22Eg08E06wIghqsYBdCmuo=",
};

constexpr std::array<std::string_view, 10> kAlternativeKeys = {
    "cache.zephlar.dev-1:GxvaG5XEIk3IGHRbzERcEi1RAbcVS8x02VzYL/5Xm3E=",
    "cache.zephlar.dev-2:FeY+VLSoAjnWFpcjv4vgVkkmYTsVLvKzfZ6k4GzZHY8=",
    "cache.zephlar.dev-3:G3qf7W+oVjYl6GESs9P4V6Ei0/+dOCtgbkfCzKuv7AU=",
    "cache.zephlar.dev-4:FITJUYAAqVd5QLKTEaW+kZ54cjXKbORpd5el8xKxLG4=",
    "cache.zephlar.dev-5:vmThgmGr5KpUpB+4urHOIRfb6jQHMrTpXkdyrsq3cMU=",
    "cache.zephlar.dev-6:TvqvafgpQskUj+ps2FC7fHh42KK9MRtr+dttTbVfat4=",
    "cache.zephlar.dev-7:L3k7DsFqutuJVPYCh4djkkgSb+duibN1udQIwooxr/k=",
    "cache.zephlar.dev-8:IALC5LSALD/dUtWDgFRDwv/in5rXzUvf1iPLcA4/N3g=",
    "cache.zephlar.dev-9:ydP1r2pe2nciMDEYlLorm7JzCCb6uexLGyjuLPwdapE=",
    "cache.zephlar.dev-10:uUKWDbBLtW9AT1usfiWfhfD/yOX22ubj8OedM70Gpvs=",
};

}  // namespace

// No root, or one without an authority, gives Default. So does a subdomain of the alternative
// host, since the whole host is compared.
Deployment choose_deployment(const std::optional<Url>& root) noexcept {
  if (root && root->has_authority() && root->host() == kAlternativeServiceHost)
    return Deployment::Alternative;
  return Deployment::Default;
}

std::string_view cache_url(Deployment deployment) noexcept {
  return deployment == Deployment::Alternative ? kAlternativeCacheUrl : kDefaultCacheUrl;
}

// The span views a constant array with static storage, so callers may keep it for the whole run.
std::span<const std::string_view> public_keys(Deployment deployment) noexcept {
  if (deployment == Deployment::Alternative) return kAlternativeKeys;
  return kDefaultKeys;
}

}  // namespace quorveld::nix_conf
