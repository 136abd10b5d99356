#pragma once
// The codes the texts explain, read from the texts themselves: the manual
// page's list under EXIT STATUS AND REPORT, and the entries of a text shipped
// beside a program (README.txt, ADDONTGL.TXT), in the order they stand.

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace documented_codes {

inline std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline std::vector<int> matches(const std::string& text, const std::regex& entry) {
  std::vector<int> codes;
  for (std::sregex_iterator found(text.begin(), text.end(), entry), end; found != end; ++found)
    codes.push_back(std::stoi((*found)[1]));
  return codes;
}

// Each ".TP" entry ".B CODE" of the section, up to the list of locations.
inline std::vector<int> inManual(const std::string& path) {
  const std::string page = contentsOf(path);
  const auto start = page.find(".SH EXIT STATUS AND REPORT");
  const auto end = page.find("\n.SH ", start + 1);
  if (start == std::string::npos) return {};
  return matches(page.substr(start, end - start), std::regex(R"(\n\.TP\n\.B ([0-9]+)\n)"));
}

// Each entry of a shipped text: a line that begins "  CODE  ", the code in
// three digits.
inline std::vector<int> inShippedText(const std::string& path) {
  return matches(contentsOf(path), std::regex(R"((?:^|\n)  ([0-9]{3})  )"));
}

// The codes not listed, the first few of them; "" when every one is.
inline std::string absent(const std::set<int>& codes, const std::vector<int>& listed) {
  std::string missing;
  int shown = 0;
  for (const int code : codes) {
    if (std::find(listed.begin(), listed.end(), code) != listed.end()) continue;
    missing += ++shown > 20 ? " ..." : " " + std::to_string(code);
    if (shown > 20) break;
  }
  return missing;
}

}  // namespace documented_codes
