#pragma once
// Scores and their marks, shared by the retrieval and ranking kinds.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace velmora::components {

using core::Json;

// A stand-in embedding: element (c mod 4) counts the characters c of the text.
std::array<double, 4> mock_embed(std::string_view text);
// Vectors of any lengths (the shorter padded with zeros); 0 when either norm is 0.
double cosine_similarity(std::span<const double> a, std::span<const double> b);

// A number in a version text: shortest round-trip decimal, no exponent, no ".0".
std::string version_number(double v);
// A score as JSON; a non-finite score has no JSON number and is written as null.
Json score_json(double score);

// Positions 0..n-1 ordered by score, highest first; equal scores keep their order and
// NaN ranks below every number.
std::vector<std::size_t> rank_by_score(std::span<const double> scores);

// The item's "provenance" array (empty when missing or not an array) with entry appended.
Json::array_t provenance_with(const Json::object_t& item, Json entry);

// {"id", "content", "score"}
Json::object_t scored_document(const Json& id, const Json& content, double score);

}  // namespace velmora::components
