/*
 * Parses INF text into named sections of key and value lines and answers lookups on them, matching
 * section names and keys without regard to case. Parse goes line by line: it cuts unquoted ';'
 * comments, trims, opens a section on a bracketed line, and splits each other line into an
 * optional key before '=' and comma-separated values. Only after every line is read does it put
 * the [Strings] texts into all other sections, so a string may be defined after its use. Lines,
 * Values and Value read the result, and each Parse replaces it.
 */
#include "inffile.h"

#include <cctype>

namespace {

// isspace also strips the '\r' of a CRLF line end.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Splits at commas outside quotes; a quoted value loses its quotes, and ""
// inside quotes is one ". `quoted` tells which values were quoted.
bool SplitValues(std::string_view text, std::vector<std::string>* values) {
  std::string current;
  // any marks that something besides a comma was seen: empty text gives no values, while "a,"
  // gives "a" and "".
  bool inQuotes = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // A doubled quote inside quotes is one literal quote, so "say ""hi""" reads as say "hi".
      if (inQuotes && i + 1 < text.size() && text[i + 1] == '"') {
        current.push_back('"');
        ++i;
      } else {
        inQuotes = !inQuotes;
      }
      any = true;
    } else if (c == ',' && !inQuotes) {
      values->push_back(Trim(current));
      current.clear();
    } else {
      current.push_back(c);
      any = true;
    }
  }
  if (inQuotes) return false;
  if (any || !values->empty()) values->push_back(Trim(current));
  return true;
}

// Cuts a ';' comment that is not inside quotes.
std::string_view CutComment(std::string_view line) {
  bool inQuotes = false;
  for (size_t i = 0; i < line.size(); ++i) {
    // A doubled quote toggles twice, which leaves the state as it was.
    if (line[i] == '"') inQuotes = !inQuotes;
    if (line[i] == ';' && !inQuotes) return line.substr(0, i);
  }
  return line;
}

// Puts the [Strings] texts in for %key%; %% is a %, and an unknown key
// (such as a directory id, %12%) stays as it is.
std::string Substitute(const std::string& value, const std::map<std::string, std::string>& strings) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    const size_t end = value.find('%', i + 1);
    // A lone '%' with no closing one is copied together with the rest of the value.
    if (end == std::string::npos) {
      out.append(value, i, std::string::npos);
      break;
    }
    const std::string key = value.substr(i + 1, end - i - 1);
    if (key.empty()) {
      // An empty key means "%%", which gives one '%'.
      out.push_back('%');
    } else {
      auto found = strings.find(InfLower(key));
      // Keys are looked up in lower case, as Parse stores them; an unknown key such as %12% is
      // copied whole, percent signs included.
      out += found != strings.end() ? found->second : value.substr(i, end - i + 1);
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string InfLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool InfFile::Parse(std::string_view text, std::string* error) {
  sections_.clear();
  std::string section;
  bool inSection = false;
  size_t number = 0;
  // <= lets the last line be read even without a final newline; a trailing newline adds one empty
  // line, which is skipped.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::string line = Trim(CutComment(raw));
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        *error = "line " + std::to_string(number) + ": " + line;
        return false;
      }
      section = InfLower(Trim(std::string_view(line).substr(1, line.size() - 2)));
      // Creates the section even when no lines follow, so HasSection finds it.
      sections_[section];
      inSection = true;
      continue;
    }
    if (!inSection) {
      *error = "line " + std::to_string(number) + " outside a section";
      return false;
    }
    InfLine parsed;
    std::string_view rest = line;
    const size_t eq = line.find('=');
    // '=' counts only before any quote, so a quoted '=' stays inside a value; with no quote find
    // returns npos, which is greater than any eq.
    if (eq != std::string::npos && line.find('"') > eq) {
      parsed.key = Trim(rest.substr(0, eq));
      rest = rest.substr(eq + 1);
    }
    if (!SplitValues(rest, &parsed.values)) {
      *error = "line " + std::to_string(number) + ": quotes not closed";
      return false;
    }
    sections_[section].push_back(parsed);
  }

  std::map<std::string, std::string> strings;
  for (const InfLine& l : Lines("Strings"))
    if (!l.key.empty() && !l.values.empty()) strings[InfLower(l.key)] = l.values[0];
  for (auto& [name, lines] : sections_) {
    // The [Strings] texts themselves are left as read.
    if (name == "strings") continue;
    for (InfLine& l : lines) {
      l.key = Substitute(l.key, strings);
      for (std::string& v : l.values) v = Substitute(v, strings);
    }
  }
  return true;
}

bool InfFile::HasSection(const std::string& name) const { return sections_.count(InfLower(name)) != 0; }

const std::vector<InfLine>& InfFile::Lines(const std::string& section) const {
  // A static empty vector, so the returned reference stays valid for an unknown section.
  static const std::vector<InfLine> none;
  auto found = sections_.find(InfLower(section));
  return found != sections_.end() ? found->second : none;
}

std::vector<std::string> InfFile::Values(const std::string& section, const std::string& key) const {
  for (const InfLine& l : Lines(section))
    if (InfLower(l.key) == InfLower(key)) return l.values;
  return {};
}

std::string InfFile::Value(const std::string& section, const std::string& key) const {
  std::vector<std::string> values = Values(section, key);
  return values.empty() ? std::string() : values[0];
}
