// A reader of Windows setup information (INF) files: sections of lines,
// each "key = value, value, ..." or a bare list of values, ';' comments,
// quoted values and %key% texts from [Strings] put in.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

struct InfLine {
  std::string key;  // empty for a line without '='
  std::vector<std::string> values;
};

class InfFile {
 public:
  // Returns false with the line that does not parse.
  bool Parse(std::string_view text, std::string* error);

  // Section and key names are compared without regard to case.
  bool HasSection(const std::string& name) const;
  const std::vector<InfLine>& Lines(const std::string& section) const;
  // The values of the first line with this key in the section, or none.
  std::vector<std::string> Values(const std::string& section, const std::string& key) const;
  std::string Value(const std::string& section, const std::string& key) const;

 private:
  std::map<std::string, std::vector<InfLine>> sections_;  // by lower-case name
};

// Lower case (ASCII).
std::string InfLower(std::string text);
