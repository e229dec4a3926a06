/*
 * Both functions just open a log span and return null, so callers must test the pointer before
 * they use it.
 */
#include "volumes/dissenter.hpp"

#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::volumes::dissenter");

namespace quorveld::volumes::dissenter {

std::unique_ptr<Dissenter> default_dissenter() {
  auto span = QV_INFO_SPAN("default");
  return no_dissenter();
}

std::unique_ptr<Dissenter> no_dissenter() {
  auto span = QV_INFO_SPAN("no_dissenter");
  return nullptr;
}

}  // namespace quorveld::volumes::dissenter
