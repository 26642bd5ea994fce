// A waveform's revision: its whole content as a save wrote it, in one
// canonical text (the same content always gives the same text and so the
// same SHA-256), read back for showing and comparing two revisions.
//
//   dMaxPower=200.000000          one "name=value" line per parameter, in a
//   correction=100.000000         fixed order
//   ...
//   row=1|SPT|20.000000||150.000000   label|command|first|condition|second
//
// Texts escape "\" "|" and line ends as "\\" "\p" "\n" "\r".
#pragma once

#include "wavemodel.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetra {

// `maxPower` and `correction` belong to the revision: they shape the levels
// the card gets as much as the rows do.
std::string RevisionText(const WaveProgram& wave, double maxPower, double correction);

struct RevisionContent {
    std::vector<std::pair<std::string, std::string>> parameters; // name, value as text
    std::vector<std::array<std::string, 5>> rows;                 // label, command, first, condition, second
};
// False for a text that is not a revision; what was read stays.
bool ParseRevisionText(std::string_view text, RevisionContent& content);

// Side by side: one line per parameter of either revision and one per row
// index of either, with each cell marked when it differs.
struct RevisionCompareLine {
    std::string name;                  // parameter name, or the row number from 1
    std::array<std::string, 5> left{}; // a parameter uses cell 0 only
    std::array<std::string, 5> right{};
    std::array<bool, 5> changed{};
    bool isRow = false;
    bool onlyLeft = false;
    bool onlyRight = false;
};
std::vector<RevisionCompareLine> CompareRevisions(const RevisionContent& left, const RevisionContent& right);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);

// A text cell of a "|"-separated row: \ | and line ends written as \\ \p \n \r;
// reading refuses any other escape.
std::string EscapeRowText(std::string_view text);
bool UnescapeRowText(std::string_view text, std::string& out);

} // namespace lumetra
