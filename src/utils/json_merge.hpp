// The recursive JSON merge that configuration patches are applied with.
#pragma once

#include "json/json.hpp"

namespace velmarond {

// Merges patch into doc, giving a new value; neither input changes.
// - patch absent (nullptr): a copy of doc.
// - both objects: doc's members that patch lacks, in doc's order, then
//   patch's members in patch's order, each merged with doc's member of the
//   same key when there is one.
// - otherwise: a copy of patch (a JSON null sets the member to null, an
//   array replaces the whole array).
Json merge(const Json& doc, const Json* patch);
inline Json merge(const Json& doc, const Json& patch) { return merge(doc, &patch); }

}  // namespace velmarond
