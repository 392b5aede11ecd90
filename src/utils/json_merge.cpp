/*
 * Builds a fresh object from copies of doc's and patch's members, recursing through merge wherever
 * both sides hold the same key.
 */
#include "utils/json_merge.hpp"

namespace velmarond {

Json merge(const Json& doc, const Json* patch) {
  if (patch == nullptr) return doc;
  if (!doc.isObject() || !patch->isObject()) return *patch;
  JsonObject out;
  for (const auto& [key, value] : doc.members())
    if (!patch->contains(key)) out.emplace_back(key, value);
  for (const auto& [key, value] : patch->members()) {
    const Json* old = doc.find(key);
    out.emplace_back(key, old ? merge(*old, &value) : value);
  }
  return Json(std::move(out));
}

}  // namespace velmarond
