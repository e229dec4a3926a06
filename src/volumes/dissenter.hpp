// The platform hook of the `init` command: an optional object that the command activates
// once, as its very first step. Linux has none.
#pragma once

#include <memory>
#include <string>

namespace quorveld::volumes::dissenter {

class Dissenter {
 public:
  virtual ~Dissenter() = default;
  virtual void activate() = 0;
  // The diagnostic text shown in log fields.
  virtual std::string debug_form() const = 0;
};

// The platform's default dissenter, null for none; on Linux no_dissenter().
std::unique_ptr<Dissenter> default_dissenter();
// No dissenter (null).
std::unique_ptr<Dissenter> no_dissenter();

}  // namespace quorveld::volumes::dissenter
